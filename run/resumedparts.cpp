#include "run/resumedparts.h"

#include "download/deltaplan.h"
#include "download/partrecord.h"
#include "download/productdownloadsession.h"
#include "download/segmentplan.h"
#include "transfer/singlefiledownloadstream.h"

#include <QDir>
#include <QFileInfo>

namespace
{
// Shorter parts are fetched again from the first byte.
constexpr quint64 resumedFrom = 1024 * 1024;
} // namespace

void ResumedParts::survey(const ProductDownloadSession &session)
{
    parts.clear();
    const MarkedFileList &files = session.fileMarks();
    const QDir directory(session.getParameters().downloadDirectory);
    for (int i = 0; i < files.getSize(); ++i) {
        if (files.marks(i) & MarkedFileList::Mark::Downloaded)
            continue;
        ProductFileEntry entry;
        if (!files.get(i, &entry) || entry.checksum.isEmpty())
            continue;
        // A file that comes as a delta continues the delta's part.
        QString relative = entry.directory + QLatin1Char('/') + entry.fileName;
        quint64 size = entry.fileSize;
        const DeltaIndex::Delta *delta = session.deltaPlan().delta(i);
        if (delta) {
            relative = delta->file;
            size = quint64(delta->size);
        }
        const bool mayHaveParts = !delta && qint64(entry.fileSize) >= SegmentPlan::threshold;
        if (!mayHaveParts && size < resumedFrom)
            continue;
        const QString path = directory.absoluteFilePath(relative);
        // A copy fetched in parts has holes: its record says what is in.
        // Smaller files are never split, and a long list of them would cost
        // a lookup each.
        PartRecord record;
        if (mayHaveParts && PartRecord::read(path, qint64(entry.fileSize), entry.checksum,
                                             &record) == PartRecord::State::Valid) {
            quint64 in = 0;
            for (int k = 0; k < record.partCount(); ++k)
                in += quint64(record.bytesIn(k));
            if (in > 0)
                parts.insert(path, in);
            continue;
        }
        if (size < resumedFrom)
            continue;
        const QFileInfo part(path);
        if (part.isFile() && part.size() > 0 && quint64(part.size()) < size)
            parts.insert(path, quint64(part.size()));
    }
}

quint64 ResumedParts::takenUp(const ProductDownloadSession &session)
{
    quint64 bytes = 0;
    for (int i = 0; i < session.getStreamRecordCount() && !parts.isEmpty(); ++i) {
        const SingleFileDownloadStream *stream = session.getStreamObject(i);
        if (!stream)
            continue;
        const auto part = parts.constFind(stream->getDestFilePath());
        if (part == parts.constEnd())
            continue;
        quint64 received = 0;
        stream->getProgress(&received, nullptr);
        // Below the part: the stream fetches the file from its first byte.
        // A copy in parts counts what is in from its first part on.
        if (stream->isSegment() || received >= part.value())
            bytes += part.value();
        parts.erase(part);
    }
    return bytes;
}
