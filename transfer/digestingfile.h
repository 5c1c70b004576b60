#pragma once

#include "transfer/downloadsink.h"
#include "transfer/md5digest.h"

#include <QFile>

class WriteBehind;

// A file being written that keeps the MD5 of its content as the bytes go
// in, so that a finished download need not be read back for its checksum.
// The digest stands for the content only while every write has continued
// where the last one ended, from offset 0 of a file that was empty when it
// was opened.
class DigestingFile : public QFile, public DownloadSink
{
    Q_OBJECT

public:
    explicit DigestingFile(const QString &name);
    // Throws away what the worker still holds.
    ~DigestingFile() override;

    // Only a file opened by name keeps a digest. Opened for writing, a
    // symbolic link at the name fails the open (O_NOFOLLOW).
    using QFile::open;
    bool open(OpenMode mode) override;
    void close() override;
    // The name given at construction (fileName() is empty once opened for
    // writing, from a descriptor).
    QString path() const { return name; }
    // Opens for writing through the worker instead: it creates the file (or
    // empties it) on its thread, making missing directories, then writes and
    // hashes the bytes queued; it closes the file when the transfer ends. A
    // failed creation shows at the first write or at finishWrites.
    void createBehind(WriteBehind *worker);
    // After a failure: what creating the file could not make ("failed
    // creating ..."), or an empty text when it was not the creation.
    QString creationError();
    qint64 size() const override;
    // For a file opened to append to the `existing` bytes an earlier run
    // left: from now on writes only queue the bytes, and the worker hashes
    // the existing ones, then writes and hashes the rest on its thread.
    void resumeBehind(WriteBehind *worker, qint64 existing);
    // For one part of a file that several transfers fill at once: opens the
    // file (made if missing, never emptied, never through a link) with its
    // own descriptor at offset; the worker writes there and syncs the bytes
    // once the part has ended (see WriteBehind::setSyncAtEnd). No digest.
    bool openSegment(WriteBehind *worker, qint64 offset);
    // For a part: the bytes from its offset on that are written and synced.
    qint64 syncedBytes() const;
    qint64 writtenBytes() const;
    // For a resumed file whose mirror sent it whole after all: empties the
    // file and hashes from its first byte; a failure shows at the next write.
    void startOver();
    // Keeps the server's validator of the content being written on the file
    // (see ResumeValidator); empty removes one.
    void storeValidator(const QByteArray &validator);
    // True while the worker's queue is full: stop feeding until it wakes.
    bool isBacklogged() const override;
    // True when no byte waits to be written; otherwise the worker wakes its
    // owner once they are.
    bool writesDoneOrWake();
    // Waits until the worker has written everything; false after a failed
    // write, with errorString() saying why.
    bool finishWrites();
    // The MD5 text of the bytes written, when they are all of a file of
    // `length` bytes; an empty text when the file must be read to know.
    // Call once, after the last write (and finishWrites).
    QString contentMD5(qint64 length);

    bool writeBody(const char *data, qint64 length) override
    {
        return write(data, length) == length;
    }
    QString sinkName() const override { return path(); }
    QString sinkErrorString() const override { return errorString(); }

protected:
    qint64 writeData(const char *data, qint64 length) override;

private:
    const QString name;
    Md5Digest digest;
    bool contiguous = false;
    WriteBehind *worker = nullptr;
    // Opened by createBehind: the worker holds the only descriptor.
    bool created = false;
    // errno of a startOver that could not empty the file.
    int startOverError = 0;
};
