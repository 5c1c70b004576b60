#pragma once

#include <QByteArray>
#include <QString>
#include <QVector>

#include <sys/stat.h>

// What one publish knew of its files beyond the product list: the state of
// each source file when it was read (device, inode, size, mtime and ctime in
// nanoseconds). Kept in the publisher's cache directory, never on the
// mirrors, and tied to the exact bytes of its list, so that the next publish
// can take a file whose source has not been touched since without reading
// it and without parsing the previous list. Losing it costs only time.
//
// A file counts as untouched only when all of device, inode, size, mtime
// and ctime are the same and its ctime lies more than two seconds before
// the recorded publish started: a change within the same clock tick as the
// read (or on a file system that keeps whole seconds) leaves the times
// alone, and is caught because such a file is hashed again.
class PublishRecord
{
public:
    struct SourceState {
        quint64 device = 0;
        quint64 inode = 0;
        qint64 size = -1;
        timespec modified = {};
        timespec changed = {};

        static SourceState of(const struct stat &info);
        bool operator==(const SourceState &other) const;
        bool isKnown() const { return size >= 0; }
    };
    struct File {
        QString installedPath;
        bool packed = false; // published as installedPath + ".gz"
        QString checksum;
        qint64 size = 0;
        QString contentChecksum;
        qint64 contentSize = 0;
        SourceState source;
    };

    // The record of the list at iniPath, named after the list's canonical
    // path: $XDG_CACHE_HOME/kvl-publish/<MD5 of that path>.record. Empty
    // when the list does not exist or there is no cache directory.
    static QString pathFor(const QString &iniPath);

    // False when there is no record or it does not describe exactly the
    // bytes of the list at iniPath; then nothing is taken from it. Read on
    // up to `jobs` threads.
    bool read(const QString &iniPath, int jobs = 1);
    // The lines of the files; they do not depend on the list, so that they
    // can be made while it is written.
    QByteArray filesText() const;
    // Written, with the lines from filesText(), beside the other records
    // under a temporary name and renamed.
    bool write(const QString &iniPath, const QByteArray &listText, const QByteArray &filesText,
               QString *error) const;

    // True when the recorded state of `file` is old enough to tell its
    // content by: a file found in that state again holds contentChecksum.
    bool isTrusted(const File &file) const;

    QString group;
    timespec started = {}; // on the file system's clock, before any source was read
    QVector<File> files;
};
