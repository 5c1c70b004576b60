#include "download/installedfilecheck.h"

#include "core/directorywalk.h"
#include "core/filedescriptor.h"
#include "core/productfilelist.h"
#include "download/partrecord.h"
#include "transfer/md5digest.h"

#include <QElapsedTimer>
#include <QFile>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <numeric>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{
constexpr qint64 readBlock = 256 * 1024;
// The longest stretch the owner's thread spends reporting before it lets the
// event loop run again (thousands of small files finish at once).
constexpr qint64 reportBudgetMs = 20;
constexpr int resultPending = -1;
} // namespace

struct InstalledFileCheck::Shared {
    explicit Shared(const ProductFileList &entries) : list(entries) {}

    // The installation directory, held open: every installed file is looked
    // up from it.
    FileDescriptor installRoot;
    // The download directory, held open: every copy is looked up from it.
    FileDescriptor downloadRoot;
    // Shares the owner's entries until the owner writes a mark: then the
    // owner's list is copied on its own thread and this one stays as it was.
    const ProductFileList list;
    int count = 0;
    std::unique_ptr<std::atomic<int>[]> results;
    // Written by the one worker that checks the entry, before its result:
    // read on the owner's thread once the result is there.
    std::unique_ptr<QString[]> installedSums;
    std::atomic<bool> cancelled{false};
    // Set while a delivery is queued, so that workers post one at a time.
    std::atomic<bool> deliveryQueued{false};

    // The MD5 text of a file, or an empty text when it cannot be read or the
    // check was cancelled.
    // length: what fstat gave; a read that is short there ends the file
    // without the read of nothing that would tell so.
    QString md5(int descriptor, char *buffer, qint64 length) const
    {
        Md5Digest digest;
        ssize_t got;
        while (digest.isValid() && (got = ::read(descriptor, buffer, readBlock)) != 0) {
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0 || cancelled.load(std::memory_order_relaxed))
                return QString();
            digest.addData(buffer, got);
            if (got < readBlock && digest.length() == length)
                break;
        }
        return digest.isValid() ? digest.result() : QString();
    }

    Result check(int index, char *buffer) const
    {
        // One open for the look-up and the read, links followed as for any
        // installed file; without blocking on a FIFO or taking a terminal.
        // The entry's other fields only for a file that is not up to date:
        // copying them is most of what the threads would share.
        const QByteArray installedName = QFile::encodeName(list.installedName(index));
        const FileDescriptor installed(::openat(installRoot.get(), installedName.constData(),
                                                O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat installedInfo;
        if (installed.isValid() && ::fstat(installed.get(), &installedInfo) == 0 &&
            S_ISREG(installedInfo.st_mode)) {
            const QString sum = md5(installed.get(), buffer, installedInfo.st_size);
            if (sum == list.installedChecksum(index))
                return Result::UpToDate;
            installedSums[index] = sum;
        }
        ProductFileEntry item;
        list.get(index, &item);
        // Otherwise there is no installed file, or none that can be read:
        // its checksum stays empty.
        // The copy is reached from the download directory without following
        // a link: one planted there, as the file or as a directory on its
        // way, is removed and the file fetched again.
        const QString relative = item.directory + QLatin1Char('/') + item.fileName;
        const qsizetype slash = relative.lastIndexOf(QLatin1Char('/'));
        DirectoryWalk walk;
        if (!walk.open(downloadRoot.get(), relative.left(slash))) {
            if ((errno == ELOOP || errno == ENOTDIR) && walk.stopDirectory() >= 0 &&
                !cancelled.load())
                ::unlinkat(walk.stopDirectory(), walk.stopName().constData(), 0);
            return Result::Missing;
        }
        const QByteArray name = QFile::encodeName(relative.mid(slash + 1));
        const FileDescriptor copy(::openat(walk.directory(), name.constData(),
                                           O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!copy.isValid() && errno == ENOENT)
            return Result::Missing;
        struct stat info;
        if (copy.isValid() && ::fstat(copy.get(), &info) == 0 && S_ISREG(info.st_mode)) {
            // The length first, so that a partial copy is not read at all.
            const qint64 length = info.st_size;
            const qint64 expected = static_cast<qint64>(item.fileSize);
            // A copy fetched in parts has holes of any length: its record
            // tells what is in; one that does not read means starting over.
            const PartRecord::State parts =
                PartRecord::read(copy.get(), expected, item.checksum, nullptr);
            if (parts == PartRecord::State::Valid && length <= expected)
                return Result::Partial;
            if (parts == PartRecord::State::None && length > 0 && length < expected)
                return Result::Partial;
            if (parts == PartRecord::State::None && length == expected &&
                md5(copy.get(), buffer, length) == item.checksum)
                return Result::Downloaded;
        }
        // A damaged copy goes here, not on the owner's thread, where an
        // unlink per missing file of a large list would hold up the loop. A
        // cancelled hash says nothing of the copy.
        if (!cancelled.load())
            ::unlinkat(walk.directory(), name.constData(), 0);
        return Result::Missing;
    }
};

InstalledFileCheck::InstalledFileCheck(QObject *parent) : QObject(parent)
{
    setThreadCount(defaultThreadCount());
}

InstalledFileCheck::~InstalledFileCheck()
{
    cancel();
}

int InstalledFileCheck::defaultThreadCount()
{
    // Many small files are bound by the opens and reads, which go faster
    // with every core: 100,000 files of 8 KB took 385 ms on 8 threads of 15
    // cores and 240 ms on 15.
    return qBound(1, QThread::idealThreadCount(), 16);
}

void InstalledFileCheck::setThreadCount(int count)
{
    threads = qMax(1, count);
    pool.setMaxThreadCount(threads);
}

void InstalledFileCheck::start(const QString &installDirectory, const QString &downloadDirectory,
                               const ProductFileList &list)
{
    cancel();
    running = true;
    nextToReport = 0;
    shared = std::make_shared<Shared>(list);
    shared->installRoot.reset(
        ::open(QFile::encodeName(installDirectory).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    shared->downloadRoot.reset(
        ::open(QFile::encodeName(downloadDirectory).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    const int count = list.getSize();
    shared->count = count;
    shared->results.reset(new std::atomic<int>[static_cast<size_t>(count)]);
    shared->installedSums.reset(new QString[static_cast<size_t>(count)]);
    for (int i = 0; i < count; ++i)
        shared->results[i].store(resultPending);

    // Largest first, so that the last file to finish is a small one; with one
    // thread the list order stays, for disks that seek.
    std::vector<int> order(static_cast<size_t>(count));
    std::iota(order.begin(), order.end(), 0);
    if (threads > 1) {
        std::vector<unsigned long long> sizes(static_cast<size_t>(count));
        for (int i = 0; i < count; ++i)
            list.get(i, nullptr, nullptr, nullptr, &sizes[static_cast<size_t>(i)]);
        std::stable_sort(order.begin(), order.end(),
                         [&sizes](int a, int b) { return sizes[a] > sizes[b]; });
    }
    // One task per thread taking the next file from the shared order keeps
    // the pool's queue short for a list of 100,000 entries.
    auto position = std::make_shared<std::atomic<int>>(0);
    auto sharedOrder = std::make_shared<std::vector<int>>(std::move(order));
    const std::shared_ptr<Shared> state = shared;
    for (int t = 0; t < qMin(threads, qMax(count, 1)); ++t) {
        pool.start([this, state, position, sharedOrder] {
            // One read buffer per thread for all its files, left as it is:
            // small files touch only the pages they fill.
            const std::unique_ptr<char[]> buffer(new char[static_cast<size_t>(readBlock)]);
            for (;;) {
                const int at = position->fetch_add(1);
                if (at >= static_cast<int>(sharedOrder->size()) || state->cancelled.load())
                    return;
                const int index = (*sharedOrder)[static_cast<size_t>(at)];
                state->results[index].store(static_cast<int>(state->check(index, buffer.get())));
                if (!state->deliveryQueued.exchange(true))
                    QMetaObject::invokeMethod(this, &InstalledFileCheck::deliver,
                                              Qt::QueuedConnection);
            }
        });
    }
    if (count == 0)
        QMetaObject::invokeMethod(this, &InstalledFileCheck::deliver, Qt::QueuedConnection);
}

QString InstalledFileCheck::installedChecksum(int index) const
{
    if (!shared || index < 0 || index >= shared->count ||
        shared->results[index].load() == resultPending)
        return QString();
    return shared->installedSums[index];
}

void InstalledFileCheck::cancel()
{
    if (shared)
        shared->cancelled.store(true);
    pool.waitForDone();
    running = false;
}

void InstalledFileCheck::deliver()
{
    // Results reach the owner on the thread it lives on, never a worker's.
    Q_ASSERT(QThread::currentThread() == thread());
    if (!running || !shared || shared->cancelled.load())
        return;
    shared->deliveryQueued.store(false);
    const std::shared_ptr<Shared> state = shared;
    const int count = state->count;
    QElapsedTimer budget;
    budget.start();
    while (nextToReport < count) {
        const int result = state->results[nextToReport].load();
        if (result == resultPending)
            return; // a worker posts again when it stores a result
        if (budget.elapsed() >= reportBudgetMs) {
            // Let the event loop breathe; carry on from here next turn.
            if (!state->deliveryQueued.exchange(true))
                QMetaObject::invokeMethod(this, &InstalledFileCheck::deliver, Qt::QueuedConnection);
            return;
        }
        const int index = nextToReport++;
        emit fileChecked(index, static_cast<Result>(result));
        if (!running || state->cancelled.load())
            return; // a receiver cancelled
    }
    running = false;
    emit finished();
}
