/*
 * Pairs an idle stream with a slow transfer and settles which of the two keeps the file. choose()
 * weighs the time left from secondsLeft() against the pool's estimate for a faster mirror; add()
 * records the pair, and startCopy() sends the request. A pair ends in dropCopyOf() when the
 * original is whole, in takeCopy() when the copy is, or in leave() when a stream quits. Records
 * are found by stream number, so each ending removes or detaches its record.
 */
#include "download/endgamerule.h"

#include "download/markedfilelist.h"
#include "download/mirrorpool.h"
#include "download/streamscheduler.h"
#include "download/streamslot.h"
#include "transfer/singlefiledownloadstream.h"

#include <QFile>

const QString EndgameRule::localSuffix = QStringLiteral(".kvl-copy");

double EndgameRule::secondsLeft(const StreamSlot &slot, const MirrorPool &pool)
{
    const qint64 elapsed = slot.transferMs(pool.nowMs());
    // Shorter transfers say more about the round trip than about the rate.
    if (elapsed < 400 || !slot.stream || !slot.stream->isReceiving())
        return -1;
    quint64 done = 0;
    quint64 total = 0;
    slot.stream->getProgress(&done, &total);
    if (total == 0 || done >= total)
        return -1;
    // Bytes present before this transfer began say nothing of its rate; qMin keeps the unsigned
    // difference from wrapping when done is below startBytes.
    const quint64 got = done - qMin(done, slot.startBytes);
    if (got == 0) {
        // Nothing yet while the mirror delivers elsewhere: waiting for a
        // connection, which says nothing of its rate.
        return pool.deliveredWithin(slot.mirrorIndex, 2000) ? -1 : 1e9;
    }
    // 3,000,000 bytes in 2,000 ms make 1,500,000 a second, so 6,000,000 missing bytes need 4
    // seconds. Neither divisor can be zero after the checks above.
    const double rate = static_cast<double>(got) * 1000.0 / static_cast<double>(elapsed);
    return static_cast<double>(total - done) / rate;
}

EndgameRule::Choice EndgameRule::choose(const StreamScheduler &scheduler,
                                        const MarkedFileList &files,
                                        const std::function<bool(int file)> &skip) const
{
    Choice best;
    for (int i = 0; i < scheduler.slotCount() && best.idle < 0; ++i) {
        // A stream already recorded for a copy is passed over even while its slot has no mirror.
        if (scheduler.slot(i).mirrorIndex < 0 && !isCopy(i))
            best.idle = i;
    }
    if (best.idle < 0)
        return {};
    const MirrorPool &pool = scheduler.pool();
    double bestGain = 0;
    for (int i = 0; i < scheduler.slotCount(); ++i) {
        const StreamSlot &slot = scheduler.slot(i);
        QString checksum;
        // A transfer gets one copy at most, and a copy is not copied again. get() fills checksum,
        // so it has to run before the isEmpty() test.
        if (slot.fileIndex < 0 || isCopy(i) || copyOf(i) >= 0 || (skip && skip(slot.fileIndex)) ||
            !files.get(slot.fileIndex, nullptr, nullptr, &checksum, nullptr) || checksum.isEmpty())
            continue;
        const double here = secondsLeft(slot, pool);
        const int faster = pool.fastestMeasured(slot.mirrorIndex);
        if (here < 0 || faster < 0)
            continue;
        quint64 total = 0;
        // The stream is not null here: secondsLeft() gave -1 for a slot without one.
        slot.stream->getProgress(nullptr, &total);
        // The copy starts from the first byte, on a connection of its own.
        const double there = pool.expectedSeconds(faster, static_cast<qint64>(total));
        // With 10 seconds expected there, more than 13.5 must be left here. Of equal gains the
        // lower slot wins.
        if (there < 0 || here <= 1.3 * there + 0.5 || here - there <= bestGain)
            continue;
        bestGain = here - there;
        best.original = i;
        best.mirror = faster;
    }
    // A fresh Choice, so that the idle stream found above is not reported without a transfer to
    // copy.
    return best.original < 0 ? Choice{} : best;
}

void EndgameRule::add(int file, int original, int copy)
{
    copies.append({file, original, copy});
}

int EndgameRule::find(int stream, int Copy::*role) const
{
    for (int k = 0; k < copies.size(); ++k) {
        if (copies[k].*role == stream)
            return k;
    }
    return -1;
}

int EndgameRule::copyOf(int original) const
{
    // Detached records hold -1 as their original, so a search for -1 would find a stranger's copy.
    const int k = original < 0 ? -1 : find(original, &Copy::original);
    return k < 0 ? -1 : copies[k].copy;
}

// Gives -1 both for a detached copy and for a stream that copies nothing; isCopy() tells them
// apart.
int EndgameRule::originalOf(int copy) const
{
    const int k = find(copy, &Copy::copy);
    return k < 0 ? -1 : copies[k].original;
}

int EndgameRule::fileOf(int copy) const
{
    const int k = find(copy, &Copy::copy);
    return k < 0 ? -1 : copies[k].file;
}

void EndgameRule::detachOriginal(int original)
{
    const int k = original < 0 ? -1 : find(original, &Copy::original);
    if (k >= 0)
        copies[k].original = -1;
}

void EndgameRule::remove(int copy)
{
    const int k = find(copy, &Copy::copy);
    if (k >= 0)
        copies.remove(k);
}

bool EndgameRule::startCopy(StreamSlot &slot, int copy, MarkedFileList &files,
                            const MirrorPool &pool)
{
    QString directory;
    QString fileName;
    QString checksum;
    unsigned long long fileSize = 0;
    if (!files.get(fileOf(copy), &directory, &fileName, &checksum, &fileSize)) {
        remove(copy);
        return false;
    }
    slot.fileStartMs = pool.nowMs();
    slot.lastGrowthMs = slot.fileStartMs;
    slot.firstGrowthMs = -1;
    // Set before the request, since takeCopy() counts on the stored path ending in this suffix.
    slot.stream->setLocalSuffix(localSuffix);
    slot.stream->getFile(directory + QLatin1Char('/') + fileName, checksum,
                         static_cast<qint64>(fileSize));
    quint64 already = 0;
    slot.stream->getProgress(&already, nullptr);
    // Bytes the stream reports at once are left out of the rate: with 300 at the start and 500
    // later, secondsLeft() counts 200.
    slot.startBytes = already;
    slot.lastBytes = already;
    return true;
}

void EndgameRule::leave(int stream, StreamScheduler &scheduler, MarkedFileList &files)
{
    StreamSlot &slot = scheduler.slot(stream);
    if (isCopy(stream)) {
        // Asked before remove(), which forgets both the original and the file. While the original
        // still runs, the file stays marked as pending.
        if (originalOf(stream) < 0)
            files.resetPendingMark(fileOf(stream));
        remove(stream);
        if (slot.stream) {
            slot.stream->cancel(); // its part goes
            slot.stream->setLocalSuffix(QString());
        }
    } else if (copyOf(stream) >= 0) {
        // Not back to the pool: the copy carries on alone.
        detachOriginal(stream);
        slot.fileIndex = -1;
    }
}

int EndgameRule::dropCopyOf(int original, StreamScheduler &scheduler)
{
    const int copy = copyOf(original);
    if (copy < 0)
        return -1;
    remove(copy);
    StreamSlot &slot = scheduler.slot(copy);
    slot.stream->cancel();
    slot.stream->setLocalSuffix(QString());
    // Without a mirror and without a record, the stream counts as idle in choose() again.
    slot.mirrorIndex = -1;
    return copy;
}

QString EndgameRule::takeCopy(int copy, StreamScheduler &scheduler, int *original)
{
    StreamSlot &slot = scheduler.slot(copy);
    // File and original are read first, because remove() drops the record that holds them.
    const int file = fileOf(copy);
    *original = originalOf(copy);
    remove(copy);
    if (*original >= 0) {
        // First: cancelling removes its part, where the copy goes now.
        StreamSlot &slow = scheduler.slot(*original);
        slow.stream->cancel();
        slow.fileIndex = -1;
        slow.mirrorIndex = -1;
    }
    slot.stream->setLocalSuffix(QString());
    const QString copyPath = slot.stream->getDestFilePath();
    // Cuts the 9 characters of the suffix: "data.bin.kvl-copy" becomes "data.bin".
    const QString path = copyPath.left(copyPath.size() - localSuffix.size());
    // QFile::rename() does not replace an existing file.
    QFile::remove(path);
    if (!QFile::rename(copyPath, path)) {
        QFile::remove(copyPath);
        return QStringLiteral("ERROR: failed creating %1").arg(path);
    }
    slot.fileIndex = file;
    return QString();
}
