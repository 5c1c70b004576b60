#pragma once

#include "download/partrecord.h"

#include <QObject>

class MarkedFileList;
class StreamScheduler;
#include <QSet>
#include <QString>
#include <QThreadPool>

#include <vector>

// The large files of a session that are fetched in Range parts by several
// streams at once, from one or more mirrors: which parts are in, which are
// under way and which are free, kept on each copy (PartRecord) as parts land,
// so that a killed run leaves the next one only the missing bytes. When the
// last part is in, the copy is hashed on a thread of its own; a copy whose
// parts disagree with the checksum is removed and its file is fetched whole
// from then on.
//
// Rule: a file is split from `threshold` bytes up, when it is handed out
// while fewer whole files, itself included, are queued than streams are idle
// (so that parts never hold up small files, and a file per stream stays
// whole), or when an earlier run left its parts. A stream takes a part only
// when no whole file is queued.
class SegmentPlan : public QObject
{
    Q_OBJECT

public:
    // Parts are at least this long: each costs a request.
    static constexpr qint64 minPartSize = 16 * 1024 * 1024;
    static constexpr qint64 threshold = 4 * minPartSize;

    struct Part {
        int file = -1;
        int index = -1;
        qint64 start = 0;
        qint64 end = 0;
        // Relative to the download directory, as the streams take it.
        QString path;
    };

    explicit SegmentPlan(QObject *parent = nullptr);
    // Waits for a hash under way.
    ~SegmentPlan() override;

    void setDownloadDirectory(const QString &directory) { downloadDirectory = directory; }
    // Connections per mirror: over HTTP/2 many slots share one, and parts on
    // one connection gain nothing, so a file is split only for connections
    // left idle. 0 counts every slot as a connection of its own.
    void setConnections(int count) { connections = count; }

    // Splitting pays: the file is large, the session has streams to share
    // it, and fewer whole files are queued (the file among them) than
    // streams are idle.
    static bool worthSplitting(qint64 size, int streams, int queuedFiles, int idleStreams);
    // The parts of `streams` streams for a file of size: a multiple of the
    // streams, each at least minPartSize, so that all of them end together
    // when the mirrors are alike.
    static qint64 partSizeFor(qint64 size, int streams);

    // How a handout of this file stands with parts: an earlier run left a
    // record to continue; there is no copy, so it may be split; or a copy
    // without a record (a whole file's rest) is continued whole.
    enum class Start { Continue, Fresh, Whole };
    Start startOf(const QString &path, qint64 size, const QString &checksum) const;

    // Takes up the file of the list just handed out in parts when that pays
    // (the rule above) and its copy takes a record; false: fetch it whole.
    bool takeUp(int file, const MarkedFileList &files, const StreamScheduler &scheduler);
    // The whole files of the list not handed out yet, counted up to limit.
    static int queuedFiles(const MarkedFileList &files, int limit);
    // Takes file up in parts: continues its record, or else starts an empty
    // copy with a record of `streams` streams' parts. False when the copy
    // takes no record (then it is fetched whole).
    bool begin(int file, const QString &path, const QString &checksum, qint64 size, int streams);
    // A free part of a file in parts; false when there is none.
    bool takePart(Part *part);
    // A part that a stream gave up goes back to be taken again, from the
    // `synced` bytes the stream had written and synced of it on.
    void releasePart(int file, int index, qint64 synced);
    // The stream on the part has written `written` bytes of it so far, and
    // synced `synced` of them; storeProgress() keeps that on the copies, so
    // that a killed run leaves the next one only the rest of each part.
    void noteProgress(int file, int index, qint64 synced, qint64 written);
    void storeProgress();
    // The part is in and synced: noted on the copy; the last one starts the
    // hash, whose verdict is fileChecked.
    void partDone(int file, int index);
    // A mirror sends the file only whole: its parts are given up, the copy
    // removed, and the file is fetched whole from now on.
    void abandon(int file);
    bool isSplit(int file) const { return find(file) != nullptr; }
    // The file's parts disagreed with its checksum once: whole from now on.
    bool wasRefused(int file) const { return refused.contains(file); }
    // Bytes of the parts that are in, of the files still in parts.
    quint64 doneBytes() const;
    // Parts under way or free, of all files in parts.
    bool hasOpenParts() const;
    // Forgets the files in parts; a hash under way reports nothing.
    void clear();

signals:
    // The copy of a file in parts is hashed: whole and right, or removed.
    void fileChecked(int file, bool matches);

private:
    struct Entry {
        int file = -1;
        QString path;
        QString absolutePath;
        QString checksum;
        PartRecord record;
        // Where the request of a part under way started, from the part's
        // start; -1 for a part that no stream has.
        QVector<qint64> takenAt;
        bool hashing = false;
        // The record changed since it was last stored.
        bool dirty = false;
    };
    Entry *find(int file);
    const Entry *find(int file) const;
    QString absolute(const QString &path) const;
    void startHash(Entry &entry);
    void onHashed(int file, quint64 generation, bool matches);

    QString downloadDirectory;
    int connections = 0;
    std::vector<Entry> entries;
    QSet<int> refused;
    // Hashes the copies whose last part is in, one at a time.
    QThreadPool hashPool;
    // Tells results of a clear()ed plan from current ones.
    quint64 generation = 0;
};
