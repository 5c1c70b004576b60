#include "transfer/writebehind.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace
{
// Written data is handed to the disk in steps of this size while the
// download goes on, so that the sync before the install finds little left.
constexpr qint64 writebackStep = 8 * 1024 * 1024;
} // namespace

WriteBehind::WriteBehind(std::function<void()> wake, qint64 limit)
    : wake(std::move(wake)), limit(limit), thread([this] { run(); })
{
}

WriteBehind::~WriteBehind()
{
    {
        std::unique_lock<std::mutex> lock(mutex);
        queue.clear();
        queued = 0;
        stopping = true;
    }
    workAvailable.notify_all();
    thread.join();
}

void WriteBehind::begin(int descriptor, qint64 existing)
{
    drop();
    {
        std::unique_lock<std::mutex> lock(mutex);
        fd = descriptor;
        error = 0;
        writtenBytes = 0;
        unsubmitted = 0;
        digest = std::make_unique<Md5Digest>();
        prefixToHash = existing;
    }
    workAvailable.notify_one();
}

bool WriteBehind::push(const char *data, qint64 length)
{
    {
        std::unique_lock<std::mutex> lock(mutex);
        if (error != 0)
            return false;
        queue.emplace_back(data, static_cast<qsizetype>(length));
        queued += length;
    }
    workAvailable.notify_one();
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
    wakeWanted.store(false);
    return false;
}

bool WriteBehind::isDoneOrWake()
{
    std::unique_lock<std::mutex> lock(mutex);
    if (queue.empty() && !busy && prefixToHash == 0)
        return true;
    wakeWhenEmpty = true;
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
    queued = 0;
    prefixToHash = 0;
    wakeWhenEmpty = false;
    waitIdle(lock);
    fd = -1;
}

void WriteBehind::waitIdle(std::unique_lock<std::mutex> &lock)
{
    idle.wait(lock, [this] { return queue.empty() && !busy && prefixToHash == 0; });
}

int WriteBehind::hashPrefix(int descriptor, qint64 length, Md5Digest *sum)
{
    QByteArray buffer(256 * 1024, Qt::Uninitialized);
    qint64 offset = 0;
    while (offset < length) {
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

void WriteBehind::run()
{
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        workAvailable.wait(lock, [this] { return stopping || !queue.empty() || prefixToHash > 0; });
        if (stopping)
            return;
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
                writtenBytes += length;
            if (queue.empty()) {
                idle.notify_all();
                if (wakeWhenEmpty) {
                    wakeWhenEmpty = false;
                    lock.unlock();
                    wake();
                    lock.lock();
                }
            }
            continue;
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
            if (!writeError && submit)
                ::sync_file_range(target, 0, 0, SYNC_FILE_RANGE_WRITE);
        }

        lock.lock();
        busy = false;
        if (writeError && !error)
            error = writeError;
        else if (!writeError && !failed)
            writtenBytes += chunk.size();
        queued = qMax<qint64>(0, queued - chunk.size());
        const bool empty = queue.empty();
        bool wakeNow = queued <= limit / 2 && wakeWanted.exchange(false);
        if (empty && wakeWhenEmpty) {
            wakeWhenEmpty = false;
            wakeNow = true;
        }
        if (empty)
            idle.notify_all();
        if (wakeNow) {
            lock.unlock();
            wake();
            lock.lock();
        }
    }
}
