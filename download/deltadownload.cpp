/*
 * Takes a download's deltas from index to finished file and reports progress by signals.
 * fetchIndex() borrows an idle stream, and the fetched index lets the plan choose its deltas.
 * substitute() then offers a chosen delta in place of its file, applyFetched() hands the fetched
 * one to the applier, and onApplied() records success or falls back to the whole file. The plan's
 * state for each file ties these steps together. reset() must come before the calls that read the
 * list.
 */
#include "download/deltadownload.h"

#include "core/sizeformat.h"
#include "download/deltaapplier.h"
#include "download/deltaindexfetch.h"
#include "download/markedfilelist.h"
#include "download/streamscheduler.h"
#include "transfer/singlefiledownloadstream.h"

#include <QDir>
#include <QFile>
#include <QThread>

namespace
{
// Takes the mark off the front, so that the reason can stand inside another message: "ERROR: timed
// out" becomes "timed out", and text without the mark is returned as it is.
QString withoutMark(const QString &text)
{
    const QLatin1String mark("ERROR: ");
    return text.startsWith(mark) ? text.mid(mark.size()) : text;
}
} // namespace

DeltaDownload::DeltaDownload(QObject *parent)
    : QObject(parent), indexFetch(new DeltaIndexFetch(this)), applier(new DeltaApplier(this))
{
    connect(indexFetch, &DeltaIndexFetch::finished, this, &DeltaDownload::onIndexFetched);
    connect(applier, &DeltaApplier::applied, this, &DeltaDownload::onApplied);
}

DeltaDownload::~DeltaDownload() = default;

void DeltaDownload::setup(const QString &type, const QString &install, const QString &download,
                          int timeoutSeconds)
{
    clientType = type;
    installDirectory = install;
    downloadDirectory = download;
    indexFetch->setClientType(type);
    indexFetch->setTimeout(timeoutSeconds);
}

// Work on the old list is stopped first, because a result carries only a file number and would be
// taken for a file of the new list. The list is kept by pointer and must outlive its use here.
void DeltaDownload::reset(const MarkedFileList *list)
{
    cancel();
    files = list;
    deltas.reset(list->getSize());
    applyingStream.clear();
}

void DeltaDownload::noteInstalled(int file, const QString &md5)
{
    deltas.noteInstalled(file, md5);
}

bool DeltaDownload::fetchIndex(const StreamScheduler &scheduler)
{
    // Only now is it known which files to fetch have an installed copy that
    // a delta could start from.
    if (!deltas.hasCandidates())
        return false;
    for (int i = 0; i < scheduler.slotCount(); ++i) {
        const StreamSlot &record = scheduler.slot(i);
        if (record.mirrorIndex >= 0 && record.fileIndex < 0 && record.stream &&
            record.stream->getState() == StreamState::Connected) {
            // The slot number is kept by the fetch, and indexStream() gives it back so that the
            // owner can tell which stream's reports belong to the index.
            indexFetch->start(i, record.stream);
            return true;
        }
    }
    emit message(QStringLiteral("No deltas: no stream is connected for their index"));
    return false;
}

int DeltaDownload::indexStream() const
{
    return indexFetch->stream();
}

void DeltaDownload::onIndexPart()
{
    indexFetch->onPartFinished();
}

void DeltaDownload::onIndexFailed(const QString &reason)
{
    indexFetch->onFailed(withoutMark(reason));
}

void DeltaDownload::onIndexFetched(const QString &reason)
{
    const QString name = DeltaIndex::indexFileName(clientType);
    if (!reason.isEmpty()) {
        emit message(QStringLiteral("No deltas: %1: %2").arg(name, reason));
    } else {
        const DeltaIndex &index = indexFetch->index();
        const int chosen = deltas.choose(index, *files);
        emit message(
            QStringLiteral("%1: %2 deltas (%3 skipped), %4 of the files to fetch come as deltas")
                .arg(name)
                .arg(index.deltas().size())
                .arg(index.skipped())
                .arg(chosen));
    }
    // Sent after a failure too, since the download waits for it; no deltas have been chosen then
    // and the files are fetched whole.
    emit indexDone();
}

bool DeltaDownload::substitute(int file, QString *path, QString *checksum, qint64 *size) const
{
    // The plan gives a delta only while the file is in state Planned. Once it is being applied, or
    // has been given up, this returns false and leaves the three outputs untouched.
    const DeltaIndex::Delta *delta = deltas.delta(file);
    if (!delta)
        return false;
    *path = delta->file;
    *checksum = delta->md5;
    *size = delta->size;
    return true;
}

bool DeltaDownload::applyFetched(int stream, int file)
{
    const DeltaIndex::Delta *delta = deltas.delta(file);
    if (!delta)
        return false;
    ProductFileEntry entry;
    files->get(file, &entry);
    const QDir download(downloadDirectory);
    DeltaDecoder::Job job;
    // The base is looked up under the unpacked name in the installation, while the output takes
    // the list's own name in the download. For a packed entry the checksum and size are likewise
    // the unpacked ones, as the decoder checks the content before it wraps it in gzip.
    job.base = QDir(installDirectory).absoluteFilePath(DeltaPlan::installedPath(*files, file));
    job.delta = download.absoluteFilePath(delta->file);
    job.output = download.absoluteFilePath(entry.directory + QLatin1Char('/') + entry.fileName);
    job.packed = entry.isPacked();
    job.targetMd5 = entry.isPacked() ? entry.unpackedChecksum : entry.checksum;
    job.targetSize = qint64(entry.isPacked() ? entry.unpackedSize : entry.fileSize);
    // This entry marks the file's result as expected: onApplied() drops results without one.
    applyingStream.insert(file, stream);
    deltas.startApplying(file);
    emit message(
        QStringLiteral("Stream %1, %2: applying its delta").arg(stream).arg(entry.fileName));
    applier->apply(file, job);
    return true;
}

void DeltaDownload::onApplied(int file, const QString &reason, qint64 milliseconds)
{
    Q_ASSERT(QThread::currentThread() == thread());
    if (!applyingStream.contains(file))
        return;
    const int stream = applyingStream.take(file);
    // chosen() and not delta(), which gives null now that the state is Applying.
    const DeltaIndex::Delta *delta = deltas.chosen(file);
    QFile::remove(QDir(downloadDirectory).absoluteFilePath(delta->file));
    if (!reason.isEmpty()) {
        // The plan must fall back before wholeNeeded() goes out, so that a receiver asking
        // substitute() at once is not offered the failed delta again. giveUp() also removes the
        // delta file, which is already gone here; that second removal does nothing.
        giveUp(file, QStringLiteral("not applied: ") + reason);
        emit wholeNeeded(file);
        return;
    }
    ProductFileEntry entry;
    files->get(file, &entry);
    emit message(tr("Stream %1, %2 OK (delta: %3 of %4)")
                     .arg(stream)
                     .arg(entry.fileName, SizeFormat::binary(quint64(delta->size)),
                          SizeFormat::binary(entry.fileSize)));
    emit message(
        QStringLiteral("Delta of %1 applied in %2 ms").arg(entry.fileName).arg(milliseconds));
    // The plan is updated first, so that receivers of applied() see the saved bytes already
    // counted as done.
    deltas.applied(file);
    emit applied(file);
}

void DeltaDownload::fetchFailed(int file, const QString &reason)
{
    giveUp(file, withoutMark(reason));
}

void DeltaDownload::giveUp(int file, const QString &why)
{
    QString fileName;
    files->get(file, nullptr, &fileName, nullptr, nullptr);
    emit message(
        QStringLiteral("Delta of %1 given up (%2): fetching the whole file").arg(fileName, why));
    // The delta must be looked up before fallBack(), which sets the state to None and makes
    // chosen() return null. A file without a chosen delta only gets the message.
    if (const DeltaIndex::Delta *delta = deltas.chosen(file))
        QFile::remove(QDir(downloadDirectory).absoluteFilePath(delta->file));
    deltas.fallBack(file);
}

void DeltaDownload::cancel()
{
    indexFetch->abandon();
    // Blocks until the pool is idle. Clearing the table afterwards leaves no file with an expected
    // result.
    applier->cancel();
    applyingStream.clear();
}
