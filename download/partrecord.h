#pragma once

#include <QByteArray>
#include <QString>
#include <QVector>

#include <sys/types.h>

// Which parts of a download copy fetched in parts (see SegmentPlan) are in
// and synced, and how far the ones under way have come (written, and synced), kept on
// the copy as the extended attribute user.kvl.parts, so
// that a run killed in the middle leaves a later one only the missing parts.
// The record names the file's length and checksum: one of another version,
// or one that does not read back whole, is no record, and the copy is
// fetched again from its first byte.
class PartRecord
{
public:
    enum class State {
        None,     // the copy carries no record
        Valid,    // a record of this file's version
        Unusable, // a record that does not read, or of another version
    };

    PartRecord() = default;
    PartRecord(qint64 fileSize, qint64 partSize, const QString &checksum);

    // The record on the open copy, for a file of fileSize and checksum.
    static State read(int fd, qint64 fileSize, const QString &checksum, PartRecord *record);
    static State read(const QString &path, qint64 fileSize, const QString &checksum,
                      PartRecord *record);
    // Keeps the record on the copy; false when the file system refuses.
    bool store(const QString &path) const;
    // The copy is whole and checked: it carries no record from now on.
    static void remove(const QString &path);

    qint64 fileSize() const { return size; }
    qint64 partSize() const { return part; }
    int partCount() const { return static_cast<int>(have.size()); }
    qint64 partStart(int index) const { return part * index; }
    qint64 partEnd(int index) const { return qMin(size, part * (index + 1)); }
    bool isDone(int index) const { return have.at(index) >= partEnd(index) - partStart(index); }
    void setDone(int index) { have[index] = partEnd(index) - partStart(index); }
    // Bytes of the part, from its start on, that are on disk: synced, or
    // written in this boot (a killed process loses nothing it wrote; only a
    // crash of the system does, and that starts another boot).
    qint64 bytesIn(int index) const { return have.at(index); }
    void setBytesIn(int index, qint64 bytes);
    // Written but perhaps not synced yet; at least bytesIn().
    qint64 bytesWritten(int index) const { return qMax(have.at(index), ahead.at(index)); }
    void setBytesWritten(int index, qint64 bytes);

private:
    // n: what getxattr returned for value.
    static State fromAttribute(ssize_t n, QByteArray value, qint64 fileSize,
                               const QString &checksum, PartRecord *record);
    bool parse(const QByteArray &text, qint64 fileSize, const QString &checksum);
    QByteArray format() const;

    qint64 size = 0;
    qint64 part = 0;
    QString md5;
    QVector<qint64> have;
    QVector<qint64> ahead;
};
