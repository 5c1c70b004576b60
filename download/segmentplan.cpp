/*
 * Fetches large files as ranges spread over several streams and keeps a record on each copy in
 * step with what has landed. A file enters through takeUp or begin, which add an entry; takePart
 * then lends out its free parts, and noteProgress, releasePart and partDone report back on them.
 * The value in takenAt marks a part as lent, so calls for a part that nobody holds mostly fall
 * through. Once all parts are done the copy is hashed on the pool, and onHashed drops the entry
 * before it announces the verdict.
 */
#include "download/segmentplan.h"

#include "core/ownfilemodes.h"
#include "download/markedfilelist.h"
#include "download/streamscheduler.h"
#include "transfer/filemd5.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QThread>
#include <QtConcurrent/QtConcurrentRun>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

SegmentPlan::SegmentPlan(QObject *parent) : QObject(parent)
{
    hashPool.setMaxThreadCount(1);
}

SegmentPlan::~SegmentPlan()
{
    // The wait covers queued hashes as well as the running one, so destruction can take as long as
    // reading those copies.
    ++generation;
    hashPool.waitForDone();
}

bool SegmentPlan::worthSplitting(qint64 size, int streams, int queuedFiles, int idleStreams)
{
    // The comparison is strict: one queued file and one idle stream stay whole, while one queued
    // file and three idle streams split.
    return size >= threshold && streams >= 2 && idleStreams >= 1 && queuedFiles < idleStreams;
}

qint64 SegmentPlan::partSizeFor(qint64 size, int streams)
{
    const qint64 n = qMax(1, streams);
    // With 4 streams, 200 MiB gives 3 rounds and 12 parts of about 16.7 MiB. With 8 streams, 64
    // MiB gives 1 round, but the second limit cuts 8 parts to 4 of 16 MiB.
    const qint64 rounds = qMax<qint64>(1, size / (n * minPartSize));
    const qint64 count = qMin(n * rounds, qMax<qint64>(1, size / minPartSize));
    // Rounds up so that count parts always cover the whole size; the last part may be shorter.
    return (size + count - 1) / count;
}

QString SegmentPlan::absolute(const QString &path) const
{
    return QDir(downloadDirectory).absoluteFilePath(path);
}

SegmentPlan::Start SegmentPlan::startOf(const QString &path, qint64 size,
                                        const QString &checksum) const
{
    const QString at = absolute(path);
    if (PartRecord::read(at, size, checksum, nullptr) == PartRecord::State::Valid)
        return Start::Continue;
    const QFileInfo copy(at);
    // exists() follows links and is false for a dangling one, so isSymLink() keeps such a path
    // from passing as free.
    return copy.exists() || copy.isSymLink() ? Start::Whole : Start::Fresh;
}

int SegmentPlan::queuedFiles(const MarkedFileList &files, int limit)
{
    int count = 0;
    // Stops at limit because takeUp only needs to know whether the queue is shorter than the
    // number of idle streams.
    for (int i = files.readyBound + 1; i < files.getSize() && count < limit; ++i) {
        if (!files.marks(i))
            ++count;
    }
    return count;
}

bool SegmentPlan::takeUp(int f, const MarkedFileList &files, const StreamScheduler &scheduler)
{
    QString directory;
    QString name;
    QString checksum;
    unsigned long long size = 0;
    const int slotTotal = scheduler.slotCount();
    // With 8 slots over 2 connections the file is cut for 2 streams, not 8.
    const int streams = connections > 0 ? qMin(connections, slotTotal) : slotTotal;
    // A file without a checksum stays whole, since the joined parts could not be verified.
    if (wasRefused(f) || streams < 2 || !files.get(f, &directory, &name, &checksum, &size) ||
        checksum.isEmpty() || static_cast<qint64>(size) < threshold)
        return false;
    const QString path = directory + QLatin1Char('/') + name;
    const qint64 length = static_cast<qint64>(size);
    switch (startOf(path, length, checksum)) {
    case Start::Whole:
        return false;
    // Parts left by an earlier run are continued however many streams are idle; the size and
    // stream limits above still apply.
    case Start::Continue:
        break;
    case Start::Fresh: {
        int idle = 0;
        int busy = 0;
        for (int i = 0; i < slotTotal; ++i) {
            const StreamSlot &record = scheduler.slot(i);
            if (record.mirrorIndex >= 0 && record.fileIndex < 0)
                ++idle;
            else if (record.fileIndex >= 0)
                ++busy;
        }
        // Slots beyond the free connections do not count as idle. With 8 slots, 4 connections and
        // 1 busy stream, 7 idle slots become 3, so the file is split if at most one other is
        // queued.
        idle = qMin(idle, qMax(0, streams - busy));
        // The file itself counts as queued: four files for four streams
        // gain nothing from parts.
        if (!worthSplitting(length, streams, queuedFiles(files, idle) + 1, idle))
            return false;
        break;
    }
    }
    return begin(f, path, checksum, length, streams);
}

SegmentPlan::Entry *SegmentPlan::find(int file)
{
    for (Entry &entry : entries) {
        if (entry.file == file)
            return &entry;
    }
    return nullptr;
}

const SegmentPlan::Entry *SegmentPlan::find(int file) const
{
    for (const Entry &entry : entries) {
        if (entry.file == file)
            return &entry;
    }
    return nullptr;
}

bool SegmentPlan::begin(int file, const QString &path, const QString &checksum, qint64 size,
                        int streams)
{
    // A file already in parts keeps its entry and the state of its lent parts.
    if (find(file))
        return true;
    Entry entry;
    entry.file = file;
    entry.path = path;
    entry.absolutePath = absolute(path);
    entry.checksum = checksum;
    // A valid record keeps the part size it was made with; streams matters only for a new one.
    if (PartRecord::read(entry.absolutePath, size, checksum, &entry.record) !=
        PartRecord::State::Valid) {
        // Anything there is of no use without a record: the copy starts
        // empty, and carries its record before the first part goes out.
        QFile::remove(entry.absolutePath);
        if (!makePrivateDirectories(QFileInfo(entry.absolutePath).absolutePath()))
            return false;
        // The path was just cleared, and O_NOFOLLOW makes the open fail if a link stands there
        // again.
        const int fd = ::open(QFile::encodeName(entry.absolutePath).constData(),
                              O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0)
            return false;
        ::close(fd);
        entry.record = PartRecord(size, partSizeFor(size, streams), checksum);
        if (!entry.record.store(entry.absolutePath)) {
            // No record, no parts: a killed run would leave holes that look
            // like a rest to continue.
            QFile::remove(entry.absolutePath);
            return false;
        }
    }
    entry.takenAt = QVector<qint64>(entry.record.partCount(), -1);
    entries.push_back(entry);
    Entry &added = entries.back();
    bool complete = true;
    for (int i = 0; i < added.record.partCount(); ++i)
        complete = complete && added.record.isDone(i);
    // An earlier run may have ended between its last part and the hash. No partDone will follow
    // then, so the hash has to start here.
    if (complete)
        startHash(added);
    return true;
}

bool SegmentPlan::takePart(Part *part)
{
    for (Entry &entry : entries) {
        for (int i = 0; i < entry.record.partCount(); ++i) {
            if (entry.record.isDone(i) || entry.takenAt[i] >= 0)
                continue;
            // What an earlier stream or run synced of it stays.
            entry.takenAt[i] = entry.record.bytesIn(i);
            part->file = entry.file;
            part->index = i;
            part->start = entry.record.partStart(i) + entry.takenAt[i];
            part->end = entry.record.partEnd(i);
            part->path = entry.path;
            return true;
        }
    }
    return false;
}

void SegmentPlan::releasePart(int file, int index, qint64 synced)
{
    Entry *entry = find(file);
    if (!entry || index < 0 || index >= entry->takenAt.size() || entry->takenAt[index] < 0)
        return;
    // Must come before takenAt is reset, because noteProgress adds to that value and ignores parts
    // that are not lent.
    noteProgress(file, index, synced, synced);
    entry->takenAt[index] = -1;
    storeProgress();
}

void SegmentPlan::noteProgress(int file, int index, qint64 synced, qint64 written)
{
    Entry *entry = find(file);
    if (!entry || index < 0 || index >= entry->takenAt.size() || entry->takenAt[index] < 0 ||
        entry->record.isDone(index))
        return;
    // Reports count from the start of the request. A part taken at 5 MiB with 3 MiB synced and 4
    // MiB written is recorded as 8 and 9 MiB; a lower figure never takes the record back.
    const qint64 bytes = entry->takenAt[index] + synced;
    if (bytes > entry->record.bytesIn(index)) {
        entry->record.setBytesIn(index, bytes);
        entry->dirty = true;
    }
    const qint64 ahead = entry->takenAt[index] + written;
    if (ahead > entry->record.bytesWritten(index)) {
        entry->record.setBytesWritten(index, ahead);
        entry->dirty = true;
    }
}

void SegmentPlan::storeProgress()
{
    for (Entry &entry : entries) {
        if (entry.dirty && !entry.hashing) {
            entry.dirty = false;
            entry.record.store(entry.absolutePath);
        }
    }
}

void SegmentPlan::partDone(int file, int index)
{
    Entry *entry = find(file);
    if (!entry || index < 0 || index >= entry->takenAt.size())
        return;
    entry->takenAt[index] = -1;
    entry->record.setDone(index);
    // The store below writes the entire record, so progress noted for other parts goes out with
    // it.
    entry->dirty = false;
    // The part's bytes are synced by now; without the note the part is
    // merely fetched again by a later run.
    entry->record.store(entry->absolutePath);
    for (int i = 0; i < entry->record.partCount(); ++i) {
        if (!entry->record.isDone(i))
            return;
    }
    startHash(*entry);
}

void SegmentPlan::startHash(Entry &entry)
{
    if (entry.hashing)
        return;
    entry.hashing = true;
    const int file = entry.file;
    const quint64 current = generation;
    // The worker gets copies, as the entry may move or be erased while the hash runs.
    const QString path = entry.absolutePath;
    const QString checksum = entry.checksum;
    auto *watcher = new QFutureWatcher<bool>(this);
    // Connected before setFuture so that a hash that ends quickly is not missed. The watcher is
    // deleted from the event loop, so its result can still be read after deleteLater.
    connect(watcher, &QFutureWatcher<bool>::finished, this, [this, watcher, file, current] {
        watcher->deleteLater();
        onHashed(file, current, watcher->result());
    });
    watcher->setFuture(QtConcurrent::run(&hashPool, [path, checksum] {
        return fileMd5(path).compare(checksum, Qt::CaseInsensitive) == 0;
    }));
}

void SegmentPlan::onHashed(int file, quint64 of, bool matches)
{
    Q_ASSERT(QThread::currentThread() == thread());
    // After clear() the same index may belong to a different file.
    if (of != generation)
        return;
    Entry *entry = find(file);
    if (!entry)
        return;
    // Copied because the erase below invalidates entry.
    const QString path = entry->absolutePath;
    entries.erase(entries.begin() + (entry - entries.data()));
    if (matches) {
        // Whole and right: nothing left to continue.
        PartRecord::remove(path);
    } else {
        QFile::remove(path);
        refused.insert(file);
    }
    // Emitted last, with the entry gone and any refusal noted, so a slot may take up files or
    // clear the plan.
    emit fileChecked(file, matches);
}

void SegmentPlan::abandon(int file)
{
    Entry *entry = find(file);
    if (!entry)
        return;
    QFile::remove(entry->absolutePath);
    entries.erase(entries.begin() + (entry - entries.data()));
    // Keeps takeUp from splitting the file again. A hash still running for it finds no entry and
    // reports nothing.
    refused.insert(file);
}

quint64 SegmentPlan::doneBytes() const
{
    quint64 bytes = 0;
    // A stream counts what it fetches of its part itself.
    for (const Entry &entry : entries) {
        // A lent part counts only up to where its request began. Taken at 5 MiB and now synced to
        // 8, it adds 5, or the stream's own 3 would count twice.
        for (int i = 0; i < entry.record.partCount(); ++i)
            bytes += static_cast<quint64>(entry.takenAt[i] >= 0 ? entry.takenAt[i]
                                                                : entry.record.bytesIn(i));
    }
    return bytes;
}

bool SegmentPlan::hasOpenParts() const
{
    for (const Entry &entry : entries) {
        for (int i = 0; i < entry.record.partCount(); ++i) {
            // A file whose parts are all done but whose hash is still running does not count as
            // open.
            if (!entry.record.isDone(i))
                return true;
        }
    }
    return false;
}

void SegmentPlan::clear()
{
    // Copies and their records stay on disk for a later begin to continue; progress noted since
    // the last storeProgress() is dropped.
    ++generation;
    entries.clear();
    refused.clear();
}
