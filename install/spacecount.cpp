/*
 * Keeps running totals as entries are added: the lasting growth, and the room the current batch
 * takes beside the old files, of which the largest is remembered. needed() is the sum of the two.
 */
#include "install/spacecount.h"

#include "core/freespace.h"
#include "core/productfileentry.h"

#include <QFile>

#include <sys/stat.h>

SpaceCount::SpaceCount(const QString &sourceRoot, const QString &targetRoot, int batchFiles,
                       quint64 batchBytes)
    : batchFiles(batchFiles), batchBytes(batchBytes)
{
    struct stat sourceInfo;
    struct stat targetInfo;
    // Where either lstat() fails, linked stays false and plain files count as full copies.
    linked = ::lstat(QFile::encodeName(sourceRoot).constData(), &sourceInfo) == 0 &&
             ::lstat(QFile::encodeName(targetRoot).constData(), &targetInfo) == 0 &&
             sourceInfo.st_dev == targetInfo.st_dev;
}

void SpaceCount::add(const ProductFileEntry &entry, quint64 oldSize)
{
    const quint64 staged = entry.isPacked() ? entry.unpackedSize : entry.fileSize;
    const quint64 written = (entry.isPacked() || !linked) ? staged : 0;
    // Writing 100 over 60 adds 40 here and 60 to batchBeside. Writing 30 over 50 adds nothing
    // here, as shrinking earns no credit, and 30 there.
    if (written > oldSize)
        growth = addSaturating(growth, written - oldSize);
    // Until its batch is renamed, the new file and the old one both take room.
    batchBeside = addSaturating(batchBeside, qMin(written, oldSize));
    batchStaged = addSaturating(batchStaged, staged);
    largestBatch = qMax(largestBatch, batchBeside);
    if (++batchCount >= batchFiles || batchStaged >= batchBytes) {
        batchBeside = 0;
        batchStaged = 0;
        batchCount = 0;
    }
}

quint64 SpaceCount::needed() const
{
    return addSaturating(growth, largestBatch);
}
