#pragma once

#include "transfer/md5digest.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

// Creates, writes and hashes the file of a download on a worker thread while
// the event loop only copies the received bytes into its queue. A stream
// keeps one for its whole life; one file at a time goes through it. The
// workers are a small pool shared by all of them, so that hundreds of
// transfers in flight do not take a thread each.
class WriteBehind
{
public:
    // wake runs on the worker thread once the queue has fallen to half after
    // isFull() said it was full; it may only post to the event loop.
    explicit WriteBehind(std::function<void()> wake, qint64 limit = 8 * 1024 * 1024);
    // Drops what is queued and waits for the thread.
    ~WriteBehind();
    WriteBehind(const WriteBehind &) = delete;
    WriteBehind &operator=(const WriteBehind &) = delete;

    // Starts a file: bytes go to fd from its present offset, and the digest
    // starts over with the first `existing` bytes already in the file (read
    // on the worker's thread). fd stays the caller's.
    void begin(int fd, qint64 existing);
    // Starts a file that the worker creates at path (emptied if it exists,
    // never through a symbolic link), making missing directories first; it
    // owns the descriptor and closes it once the transfer has ended (see
    // isDoneOrWake) and every byte is written.
    void beginCreate(const QString &path);
    // Keeps validator (see ResumeValidator) on the file of beginCreate
    // before its first byte is written; a failure to keep it is no error.
    void storeValidator(const QByteArray &validator);
    // The file of begin() is synced (fdatasync) every few MiB and once the
    // last byte is written, before isDoneOrWake says so: for a part of a
    // file whose progress is recorded (see synced()).
    void setSyncAtEnd();
    // With setSyncAtEnd: the bytes since begin that are written and synced.
    qint64 synced() const { return syncedBytes.load(); }
    // Bytes written to the file so far, synced or not.
    qint64 written() const { return writtenShown.load(); }
    // What a beginCreate could not make; None when it could (so far).
    enum class CreateFailure { None, Directory, File };
    CreateFailure createFailure();
    // Queues a copy; false once a write has failed (see errorNumber).
    bool push(const char *data, qint64 length);
    // True while the queue is at its limit, or the queues of all together
    // are at theirs: the producer should wait for wake.
    bool isFull();
    // Says that no more bytes come. True when every queued byte is written;
    // otherwise wake runs once they are.
    bool isDoneOrWake();
    // Waits until every queued byte is written; 0, or the errno of the first
    // failed write.
    int finish();
    // After finish() returned 0: bytes written since begin and their MD5
    // text. Ends the digest.
    qint64 written();
    QString result();
    int errorNumber();
    // Throws the queue away and waits for the write under way, after which
    // the descriptor is no longer used (and closed if it is the worker's).
    void drop();

    // Bytes queued by all writers together at most, beyond one block each.
    static constexpr qint64 sharedLimit = 32 * 1024 * 1024;

private:
    class Pool;
    // On a pool thread: works through what is there, a bounded number of
    // steps so that the other writers get their turn.
    void serve();
    void step(std::unique_lock<std::mutex> &lock);
    bool hasWork() const
    {
        // A file to create waits for the first hand-over, not just any
        // wake: a file dropped before it is never made.
        return prefixToHash > 0 || syncPending ||
               (toCreate.isEmpty() ? !queue.empty() : handedOver);
    }
    // Hands the writer to the pool when it has work and is not there yet,
    // and then lets go of the lock; a caller that goes on takes it again.
    void schedule(std::unique_lock<std::mutex> &lock);
    void setQueued(qint64 bytes);
    int hashPrefix(int descriptor, qint64 length, Md5Digest *sum);
    void waitIdle(std::unique_lock<std::mutex> &lock);
    bool isIdle() const
    {
        return queue.empty() && !busy && prefixToHash == 0 && toCreate.isEmpty() && !syncPending;
    }
    void create(std::unique_lock<std::mutex> &lock);
    void closeOwned();
    void startFile();
    // After each step: closes a finished file, tells waiters, wakes the owner.
    void stepDone(std::unique_lock<std::mutex> &lock, bool wakeNow = false);

    const std::function<void()> wake;
    const qint64 limit;
    std::mutex mutex;
    std::condition_variable idle;
    std::deque<QByteArray> queue;
    qint64 queued = 0;
    bool busy = false;
    bool stopping = false;
    int fd = -1;
    // fd was opened by the worker for beginCreate.
    bool ownsFd = false;
    QString toCreate;
    // Bytes or the end were handed over since the file began.
    bool handedOver = false;
    QByteArray validator;
    bool validatorGiven = false;
    CreateFailure failedCreate = CreateFailure::None;
    bool ended = false;
    bool syncAtEnd = false;
    // The transfer has ended and the sync is still to come.
    bool syncPending = false;
    std::atomic<qint64> syncedBytes{0};
    std::atomic<qint64> writtenShown{0};
    qint64 prefixToHash = 0;
    int error = 0;
    qint64 writtenBytes = 0;
    qint64 unsubmitted = 0; // written since the last write-out was started
    std::unique_ptr<Md5Digest> digest;
    // The digest's text, once the worker has ended it with the file.
    std::optional<QString> endedDigest;
    std::atomic<bool> wakeWanted{false};
    // Set by drop(): a prefix being hashed is given up.
    std::atomic<bool> abandonPrefix{false};
    bool wakeWhenEmpty = false;
    // With the pool or served by it; the writer is not destroyed meanwhile.
    bool scheduled = false;
};
