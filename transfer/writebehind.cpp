#include "transfer/writebehind.h"

#include "core/ownfilemodes.h"
#include "transfer/resumevalidator.h"

#include <QFile>

#include <chrono>
#include <thread>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <utility>

namespace
{
// Written data is handed to the disk in steps of this size while the
// download goes on, so that the sync before the install finds little left.
constexpr qint64 writebackStep = 8 * 1024 * 1024;
// The worker is woken for this much queued, or for the end of the file: a
// small file costs one hand-over, not one per received block.
constexpr qint64 handOverStep = 64 * 1024;
// Queued by all writers together.
std::atomic<qint64> totalQueued{0};
// Steps a writer takes before the next one gets a turn.
constexpr int stepsPerTurn = 16;
} // namespace

// The threads that serve the writers, in the order their work came. Made on
// first use and kept for the life of the process: a writer may be destroyed
// as late as the statics are.
class WriteBehind::Pool
{
public:
    static Pool &instance()
    {
        static Pool *pool = new Pool;
        return *pool;
    }

    void post(WriteBehind *writer)
    {
        {
            std::unique_lock<std::mutex> lock(mutex);
            ready.push_back(writer);
            waiting.store(!ready.empty());
        }
        // A thread that looks out for work finds it without being woken.
        if (!lookingOut.load())
            available.notify_one();
    }

private:
    Pool()
    {
        // Writing is mostly waiting for the disk; a few threads keep it busy.
        const int count = qBound(2, int(std::thread::hardware_concurrency()), 8);
        for (int i = 0; i < count; ++i)
            std::thread([this] { run(); }).detach();
    }

    // Out of line: GCC 12, inlining it into the thread's start, takes the
    // pool's atomics for an empty region (-Wstringop-overflow).
    [[gnu::noinline]] void run()
    {
        for (;;)
            take()->serve();
    }

    WriteBehind *take()
    {
        // Waking a sleeping thread costs the poster, the event loop, a system
        // call and on a virtual machine an interrupt of another core: for a
        // short while after its work one idle thread keeps looking instead,
        // and a download of many small files hands it the next one for free.
        if (!lookingOut.exchange(true)) {
            const auto until = std::chrono::steady_clock::now() + lookOut;
            while (std::chrono::steady_clock::now() < until) {
                if (waiting.load()) {
                    std::unique_lock<std::mutex> lock(mutex);
                    if (!ready.empty()) {
                        lookingOut.store(false);
                        return popLocked();
                    }
                }
                std::this_thread::yield();
            }
            lookingOut.store(false);
        }
        std::unique_lock<std::mutex> lock(mutex);
        available.wait(lock, [this] { return !ready.empty(); });
        return popLocked();
    }

    // With the mutex held; a post that came while a thread looked out and
    // found no sleeper woken is passed on to one.
    WriteBehind *popLocked()
    {
        WriteBehind *writer = ready.front();
        ready.pop_front();
        waiting.store(!ready.empty());
        if (!ready.empty())
            available.notify_one();
        return writer;
    }

    static constexpr std::chrono::microseconds lookOut{500};
    std::mutex mutex;
    std::condition_variable available;
    std::deque<WriteBehind *> ready;
    // The queue is not empty, for a look without the mutex.
    std::atomic<bool> waiting{false};
    // One idle thread looks out for work before it sleeps.
    std::atomic<bool> lookingOut{false};
};

WriteBehind::WriteBehind(std::function<void()> wake, qint64 limit)
    : wake(std::move(wake)), limit(limit)
{
}

WriteBehind::~WriteBehind()
{
    std::unique_lock<std::mutex> lock(mutex);
    queue.clear();
    setQueued(0);
    stopping = true;
    idle.wait(lock, [this] { return !scheduled; });
    closeOwned();
}

void WriteBehind::setQueued(qint64 bytes)
{
    totalQueued.fetch_add(bytes - queued);
    queued = bytes;
}

void WriteBehind::schedule(std::unique_lock<std::mutex> &lock)
{
    if (scheduled || stopping || !hasWork())
        return;
    scheduled = true;
    // Handed over without the lock: the thread that takes the writer does not
    // first wait for the caller to let go of it.
    lock.unlock();
    Pool::instance().post(this);
}

void WriteBehind::serve()
{
    std::unique_lock<std::mutex> lock(mutex);
    for (int steps = 0; steps < stepsPerTurn && !stopping && hasWork(); ++steps)
        step(lock);
    if (!stopping && hasWork()) {
        // Still scheduled: to the back of the line.
        lock.unlock();
        Pool::instance().post(this);
        return;
    }
    scheduled = false;
    idle.notify_all();
}

void WriteBehind::begin(int descriptor, qint64 existing)
{
    drop();
    std::unique_lock<std::mutex> lock(mutex);
    startFile();
    fd = descriptor;
    prefixToHash = existing;
    schedule(lock);
}

void WriteBehind::beginCreate(const QString &path)
{
    drop();
    std::unique_lock<std::mutex> lock(mutex);
    startFile();
    // Created with the first hand-over.
    toCreate = path;
}

void WriteBehind::storeValidator(const QByteArray &value)
{
    std::unique_lock<std::mutex> lock(mutex);
    validator = value;
    validatorGiven = true;
    // Not created yet: create() stores it.
    if (ownsFd && fd >= 0)
        ResumeValidator::store(fd, validator);
}

void WriteBehind::setSyncAtEnd()
{
    std::unique_lock<std::mutex> lock(mutex);
    syncAtEnd = true;
}

void WriteBehind::startFile()
{
    syncAtEnd = false;
    syncPending = false;
    syncedBytes.store(0);
    writtenShown.store(0);
    validator.clear();
    validatorGiven = false;
    handedOver = false;
    fd = -1;
    ownsFd = false;
    error = 0;
    writtenBytes = 0;
    unsubmitted = 0;
    digest = std::make_unique<Md5Digest>();
    endedDigest.reset();
    prefixToHash = 0;
    failedCreate = CreateFailure::None;
    ended = false;
}

WriteBehind::CreateFailure WriteBehind::createFailure()
{
    std::unique_lock<std::mutex> lock(mutex);
    return failedCreate;
}

bool WriteBehind::push(const char *data, qint64 length)
{
    std::unique_lock<std::mutex> lock(mutex);
    if (error != 0)
        return false;
    queue.emplace_back(data, static_cast<qsizetype>(length));
    setQueued(queued + length);
    if (queued >= handOverStep) {
        handedOver = true;
        schedule(lock);
    }
    return true;
}

bool WriteBehind::isFull()
{
    // Asked for first, so that a queue emptied right after the test still
    // wakes the producer.
    wakeWanted.store(true);
    std::unique_lock<std::mutex> lock(mutex);
    if (queued >= limit)
        return true;
    if (queued > 0 && totalQueued.load() >= sharedLimit) {
        // The wake comes once this queue, handed over now, is written.
        handedOver = true;
        schedule(lock);
        return true;
    }
    wakeWanted.store(false);
    return false;
}

bool WriteBehind::isDoneOrWake()
{
    std::unique_lock<std::mutex> lock(mutex);
    if (!ended && syncAtEnd && fd >= 0 && error == 0)
        syncPending = true;
    ended = true;
    handedOver = true;
    if (isIdle()) {
        closeOwned();
        return true;
    }
    wakeWhenEmpty = true;
    schedule(lock);
    return false;
}

int WriteBehind::finish()
{
    std::unique_lock<std::mutex> lock(mutex);
    waitIdle(lock);
    return error;
}

qint64 WriteBehind::written()
{
    std::unique_lock<std::mutex> lock(mutex);
    return writtenBytes;
}

QString WriteBehind::result()
{
    std::unique_lock<std::mutex> lock(mutex);
    if (endedDigest)
        return *endedDigest;
    return digest ? digest->result() : QString();
}

int WriteBehind::errorNumber()
{
    std::unique_lock<std::mutex> lock(mutex);
    return error;
}

void WriteBehind::drop()
{
    std::unique_lock<std::mutex> lock(mutex);
    queue.clear();
    setQueued(0);
    prefixToHash = 0;
    syncPending = false;
    toCreate.clear();
    wakeWhenEmpty = false;
    abandonPrefix.store(true);
    waitIdle(lock);
    abandonPrefix.store(false);
    closeOwned();
    fd = -1;
}

void WriteBehind::waitIdle(std::unique_lock<std::mutex> &lock)
{
    if (isIdle())
        return;
    // What is still queued below a hand-over step is handed over now.
    handedOver = true;
    schedule(lock);
    if (!lock.owns_lock())
        lock.lock();
    idle.wait(lock, [this] { return isIdle(); });
}

void WriteBehind::closeOwned()
{
    if (!ownsFd)
        return;
    ownsFd = false;
    // A file system that writes late (NFS) may report a lost write here.
    if (::close(std::exchange(fd, -1)) != 0 && errno != EINTR && !error)
        error = errno;
}

void WriteBehind::create(std::unique_lock<std::mutex> &lock)
{
    const QString path = std::exchange(toCreate, QString());
    busy = true;
    lock.unlock();
    const QByteArray name = QFile::encodeName(path);
    const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC;
    int created = ::open(name.constData(), flags, 0666);
    CreateFailure failure = CreateFailure::None;
    int openError = 0;
    if (created < 0) {
        // Most files go into a directory made for an earlier one: it is
        // made only when the file cannot be created without it.
        const int slash = path.lastIndexOf(QLatin1Char('/'));
        if (slash > 0 && !makePrivateDirectories(path.left(slash))) {
            failure = CreateFailure::Directory;
            openError = errno ? errno : ENOENT;
        } else if ((created = ::open(name.constData(), flags, 0666)) < 0) {
            failure = CreateFailure::File;
            openError = errno;
        }
    }
    lock.lock();
    busy = false;
    if (created >= 0) {
        fd = created;
        ownsFd = true;
        // An emptied file may still carry the validator of its old content.
        if (validatorGiven)
            ResumeValidator::store(fd, validator);
    } else {
        failedCreate = failure;
        if (!error)
            error = openError ? openError : EIO;
    }
}

void WriteBehind::stepDone(std::unique_lock<std::mutex> &lock, bool wakeNow)
{
    if (isIdle()) {
        // The transfer is over and its last byte written: the file is whole,
        // and its digest is ended here rather than on the event loop.
        if (ended) {
            closeOwned();
            if (digest && !endedDigest) {
                endedDigest = digest->result();
                digest.reset();
            }
        }
        idle.notify_all();
        if (wakeWhenEmpty) {
            wakeWhenEmpty = false;
            wakeNow = true;
        }
    }
    if (wakeNow) {
        lock.unlock();
        wake();
        lock.lock();
    }
}

int WriteBehind::hashPrefix(int descriptor, qint64 length, Md5Digest *sum)
{
    QByteArray buffer(256 * 1024, Qt::Uninitialized);
    qint64 offset = 0;
    while (offset < length) {
        if (abandonPrefix.load())
            return ECANCELED;
        const ssize_t n =
            ::pread(descriptor, buffer.data(),
                    static_cast<size_t>(qMin<qint64>(buffer.size(), length - offset)), offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n < 0 ? errno : EIO;
        if (sum)
            sum->addData(buffer.constData(), n);
        offset += n;
    }
    return 0;
}

void WriteBehind::step(std::unique_lock<std::mutex> &lock)
{
    {
        if (!toCreate.isEmpty()) {
            create(lock);
            stepDone(lock);
            return;
        }
        if (prefixToHash > 0) {
            // What an earlier run left comes first in the digest.
            const qint64 length = prefixToHash;
            const int target = fd;
            Md5Digest *sum = digest.get();
            busy = true;
            lock.unlock();
            const int readError = hashPrefix(target, length, sum);
            lock.lock();
            busy = false;
            prefixToHash = 0;
            if (readError && !error)
                error = readError;
            else if (!readError)
                writtenShown.store(writtenBytes += length);
            stepDone(lock);
            return;
        }
        if (queue.empty()) {
            // Only the sync is left: the last byte is written.
            const int target = fd;
            busy = true;
            lock.unlock();
            const int syncError = ::fdatasync(target) == 0 ? 0 : errno;
            lock.lock();
            busy = false;
            syncPending = false;
            if (syncError && !error)
                error = syncError;
            else if (!syncError && !error)
                syncedBytes.store(writtenBytes);
            stepDone(lock);
            return;
        }
        const QByteArray chunk = std::move(queue.front());
        queue.pop_front();
        busy = true;
        const int target = fd;
        const bool failed = error != 0;
        Md5Digest *sum = digest.get();
        unsubmitted += chunk.size();
        const bool submit = unsubmitted >= writebackStep;
        if (submit)
            unsubmitted = 0;
        const bool syncNow = submit && syncAtEnd;
        lock.unlock();

        int writeError = 0;
        if (!failed && target >= 0) {
            const char *at = chunk.constData();
            qint64 left = chunk.size();
            while (left > 0) {
                const ssize_t n = ::write(target, at, static_cast<size_t>(left));
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0) {
                    writeError = n < 0 ? errno : ENOSPC;
                    break;
                }
                at += n;
                left -= n;
            }
            if (!writeError && sum)
                sum->addData(chunk.constData(), chunk.size());
            // Starts the write-out without waiting for it.
            if (!writeError && syncNow && ::fdatasync(target) != 0)
                writeError = errno;
            else if (!writeError && submit && !syncNow)
                ::sync_file_range(target, 0, 0, SYNC_FILE_RANGE_WRITE);
        }

        lock.lock();
        busy = false;
        if (writeError && !error)
            error = writeError;
        else if (!writeError && !failed)
            writtenShown.store(writtenBytes += chunk.size());
        if (syncNow && !writeError && !failed)
            syncedBytes.store(writtenBytes);
        setQueued(qMax<qint64>(0, queued - chunk.size()));
        stepDone(lock, queued <= limit / 2 && wakeWanted.exchange(false));
    }
}
