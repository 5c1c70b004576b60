#include "download/productdownloadsession.h"

#include "core/freespace.h"
#include "download/listfetcher.h"
#include "transfer/singlefiledownloadstream.h"

#include <QPointer>
#include <QThread>
#include <QTimer>
#include <QUrl>

ProductDownloadSession::ProductDownloadSession(const QString &rootPath)
    : rootDir(rootPath), listFetcher(new ListFetcher(&verifier, this)), watchTimer(new QTimer(this))
{
    watchTimer->setInterval(250);
    connect(watchTimer, &QTimer::timeout, this, &ProductDownloadSession::watchStreams);
    scheduler.setFileList(&fileList);
    scheduler.setSegmentPlan(&segments);
    connect(&segments, &SegmentPlan::fileChecked, this, &ProductDownloadSession::onPartsChecked);
    connect(&scheduler, &StreamScheduler::message, this, &ProductDownloadSession::log);
    connect(&scheduler, &StreamScheduler::streamCreated, this,
            &ProductDownloadSession::connectStreamObject);
    connect(listFetcher, &ListFetcher::message, this, &ProductDownloadSession::log);
    connect(listFetcher, &ListFetcher::retrieved, this,
            &ProductDownloadSession::onFileListRetrieved);
    connect(listFetcher, &ListFetcher::failed, this, &ProductDownloadSession::onListFailed);
}

ProductDownloadSession::~ProductDownloadSession()
{
    check.reset();
    // What the stream objects still emit while going away would only reach a
    // dying session.
    scheduler.disconnectStreams(this);
}

SingleFileDownloadStream *ProductDownloadSession::getStreamObject(int stream) const
{
    return scheduler.streamObject(stream);
}

bool ProductDownloadSession::isListVerified() const
{
    return listFetcher->isVerified();
}

QByteArray ProductDownloadSession::listContent() const
{
    return listFetcher->listContent();
}

bool ProductDownloadSession::hasEnded() const
{
    return currentPhase == Phase::Finished || currentPhase == Phase::Failed ||
           currentPhase == Phase::Cancelled;
}

void ProductDownloadSession::setPhase(Phase phase)
{
    if (phase == currentPhase)
        return;
    currentPhase = phase;
    emit phaseChanged(phase);
}

bool ProductDownloadSession::initialize(const InitialParameters &initialParameters)
{
    parameters = initialParameters;
    QString error;
    settings = SessionSettings::read({parameters.mirrorsIniPath, parameters.updateIniPath,
                                      parameters.version, parameters.defaultStreamCount},
                                     &error);
    for (const QString &note : settings.notes)
        emit message(note);
    scheduler.setMirrors(settings.mirrors);
    scheduler.setStreamSettings(parameters.downloadDirectory, settings.proxy, settings.transfer,
                                settings.maxSpeed);
    segments.setDownloadDirectory(parameters.downloadDirectory);
    verifier = ProductListVerifier(settings.trustedKeys);
    listFetcher->setProduct(parameters.clientType, parameters.version);
    listFetcher->setTimeout(settings.listTimeout);
    return error.isEmpty();
}

void ProductDownloadSession::startUpdate()
{
    if (currentPhase != Phase::Idle)
        return;
    scheduler.createSlots(settings.slotCount());
    setPhase(Phase::Connecting);
    if (scheduler.mirrors().isEmpty()) {
        // Nothing to connect to: end as if every mirror had failed, once the
        // caller's slot has returned.
        QTimer::singleShot(0, this, [this] {
            log(QStringLiteral("Stream 0 can't continue - all mirrors reported error"));
            failureKind = Failure::AllMirrorsFailed;
            endSession(Phase::Failed, QStringLiteral("all mirrors reported error"));
        });
        return;
    }
    watchTimer->start();
    bindStream(0, 0);
}

void ProductDownloadSession::cancel()
{
    endSession(Phase::Cancelled);
}

void ProductDownloadSession::connectStreamObject(int streamIdx)
{
    using Stream = SingleFileDownloadStream;
    using Session = ProductDownloadSession;
    Stream *object = scheduler.slot(streamIdx).stream;
    // A report still queued when its object has been deleted or replaced
    // speaks for no stream of this session any more.
    const QPointer<Stream> sender(object);
    const auto tagged = [this, streamIdx, sender](auto handler) {
        return [this, streamIdx, sender, handler](auto... args) {
            // The stream objects live on the session's thread.
            Q_ASSERT(QThread::currentThread() == thread());
            if (!sender.isNull() && sender.data() == scheduler.slot(streamIdx).stream)
                (this->*handler)(streamIdx, args...);
        };
    };
    // Queued, so that the session never runs inside a call into the stream.
    const auto queued = Qt::QueuedConnection;
    connect(object, &Stream::message, this, tagged(&Session::onStreamMessage), queued);
    connect(object, &Stream::failedToConnect, this, tagged(&Session::onFailedToConnect), queued);
    connect(object, &Stream::connected, this, tagged(&Session::onConnected), queued);
    connect(object, &Stream::disconnected, this, tagged(&Session::onDisconnected), queued);
    connect(object, &Stream::progressCount, this, tagged(&Session::onProgressCount), queued);
    // The stream reports a finished file only from a turn of the event loop of
    // its own, after everything it emitted before: a direct call keeps the
    // order and saves a turn per file.
    connect(object, &Stream::fileFinished, this, tagged(&Session::onFileFinished),
            Qt::DirectConnection);
    connect(object, &Stream::fileError, this, tagged(&Session::onFileError), queued);
    connect(object, &Stream::retryScheduled, this, tagged(&Session::onRetryScheduled), queued);
}

void ProductDownloadSession::bindStream(int streamIdx, int mirrorIdx)
{
    const QString refused = scheduler.bind(streamIdx, mirrorIdx);
    if (!refused.isEmpty())
        refuseBinding(streamIdx, refused);
}

void ProductDownloadSession::refuseBinding(int streamIdx, const QString &text)
{
    const int mirrorIdx = scheduler.mirrorOf(streamIdx);
    QTimer::singleShot(0, this, [this, streamIdx, mirrorIdx, text] {
        if (!hasEnded() && scheduler.mirrorOf(streamIdx) == mirrorIdx)
            onFailedToConnect(streamIdx, text);
    });
}

void ProductDownloadSession::changeStreamMirror(int streamIdx, StreamScheduler::Leave reason,
                                                bool failover)
{
    const bool failed = failover || reason == StreamScheduler::Leave::MirrorFailed ||
                        reason == StreamScheduler::Leave::MirrorFailing;
    const int m = scheduler.leaveMirror(streamIdx, reason);
    if (m >= 0) {
        if (failed) {
            log(QStringLiteral("Stream %1 change mirror to %2").arg(streamIdx).arg(m));
        } else {
            log(QStringLiteral("Stream %1 change mirror to %2")
                    .arg(streamIdx)
                    .arg(QUrl(scheduler.mirrors()[m].url).toDisplayString(QUrl::RemovePassword)));
        }
        bindStream(streamIdx, m);
        if (failed)
            emit streamSwitchMirror(streamIdx);
        return;
    }
    // No mirror to go to: the record leaves, its file went back to the pool,
    // and the session ends when it was the last one working.
    log(QStringLiteral("Stream %1 can't continue - all mirrors reported error").arg(streamIdx));
    if (!scheduler.isAnyStreamBound()) {
        // One refusal for safety is never reported as an outage.
        failureKind = lastRefusal.isEmpty() ? Failure::AllMirrorsFailed : Failure::RefusedForSafety;
        endSession(Phase::Failed, QStringLiteral("all mirrors reported error"));
    }
}

void ProductDownloadSession::onStreamMessage(int streamIdx, QString text)
{
    if (hasEnded())
        return;
    log(tr("Stream %1: %2").arg(streamIdx).arg(text));
}

void ProductDownloadSession::onFailedToConnect(int streamIdx, const QString &text)
{
    // A record that has left its mirror no longer speaks for it.
    if (hasEnded() || scheduler.mirrorOf(streamIdx) < 0)
        return;
    if (currentPhase == Phase::FetchingList) {
        listFetcher->abandon();
        setPhase(Phase::Connecting);
    }
    reportStreamError(streamIdx, tr("Stream %1 got error %2").arg(streamIdx).arg(text), text);
    onMirrorError(streamIdx);
}

QString ProductDownloadSession::mirrorText(int mirror) const
{
    return QUrl(scheduler.mirrors()[mirror].url).toDisplayString(QUrl::RemovePassword);
}

void ProductDownloadSession::onMirrorError(int streamIdx)
{
    const int mirror = scheduler.mirrorOf(streamIdx);
    if (scheduler.pool().healthyCount(mirror) == 0) {
        changeStreamMirror(streamIdx, StreamScheduler::Leave::MirrorFailed);
        return;
    }
    changeStreamMirror(streamIdx, StreamScheduler::Leave::MirrorFailing);
    moveStreamsOff(mirror, streamIdx);
    const int to = scheduler.mirrorOf(streamIdx);
    if (to >= 0 && to != mirror)
        emit mirrorAbandoned(mirrorText(mirror), mirrorText(to));
}

void ProductDownloadSession::moveStreamsOff(int mirror, int except)
{
    for (int i = 0; i < scheduler.slotCount() && !hasEnded(); ++i) {
        if (i != except && scheduler.mirrorOf(i) == mirror)
            changeStreamMirror(i, StreamScheduler::Leave::Slower, true);
    }
}

void ProductDownloadSession::watchStreams()
{
    if (hasEnded()) {
        watchTimer->stop();
        return;
    }
    scheduler.noteDeliveries();
    // How far the parts under way have come, kept on their copies.
    for (int i = 0; i < scheduler.slotCount(); ++i) {
        const StreamSlot &record = scheduler.slot(i);
        if (record.segment >= 0 && record.stream)
            segments.noteProgress(record.fileIndex, record.segment, record.stream->segmentSynced());
    }
    segments.storeProgress();
    MirrorPool &pool = scheduler.pool();
    const qint64 now = pool.nowMs();
    // A list that does not start within this is asked of another mirror.
    constexpr qint64 listSilenceMs = 5000;
    // A file that gets nothing for this while another mirror delivers.
    constexpr qint64 fileSilenceMs = 10000;
    for (int i = 0; i < scheduler.slotCount() && !hasEnded(); ++i) {
        const StreamSlot &record = scheduler.slot(i);
        const int mirror = record.mirrorIndex;
        if (mirror < 0 || !record.stream || !record.stream->isReceiving())
            continue;
        const qint64 silent = now - record.lastGrowthMs;
        const bool fetchingList = currentPhase == Phase::FetchingList && i == 0;
        if (fetchingList && silent >= listSilenceMs && pool.healthyCount(mirror) > 0) {
            log(QStringLiteral("Stream %1 received nothing for %2 s").arg(i).arg(silent / 1000));
            listFetcher->abandon();
            setPhase(Phase::Connecting);
            onMirrorError(i);
            continue;
        }
        if (currentPhase != Phase::Downloading || record.fileIndex < 0)
            continue;
        // While its own mirror delivers on other transfers, a silent one
        // waits for a connection (HTTP/1.1 behind the connection limit, or
        // HTTP/2's stream limit): no fault of the mirror.
        if (silent >= fileSilenceMs && !pool.deliveredWithin(mirror, 2000) &&
            pool.othersDeliveredWithin(mirror, 2000)) {
            log(QStringLiteral("Stream %1 received nothing for %2 s").arg(i).arg(silent / 1000));
            onMirrorError(i);
            continue;
        }
        moveIfSlow(i);
    }
}

bool ProductDownloadSession::moveIfSlow(int streamIdx)
{
    const StreamSlot &record = scheduler.slot(streamIdx);
    MirrorPool &pool = scheduler.pool();
    const qint64 elapsed = record.transferMs(pool.nowMs());
    // Shorter transfers say more about the round trip than about the rate.
    // A moved transfer keeps what it has (and what an earlier run left).
    if (elapsed < 400)
        return false;
    const int faster = pool.fastestMeasured(record.mirrorIndex);
    if (faster < 0)
        return false;
    quint64 done = 0;
    quint64 total = 0;
    record.stream->getProgress(&done, &total);
    if (total == 0 || done >= total)
        return false;
    // Nothing received while the mirror delivers on other transfers: this
    // one waits for a connection, which says nothing of the mirror's rate.
    if (done <= record.startBytes && pool.deliveredWithin(record.mirrorIndex, 2000))
        return false;
    const double got = static_cast<double>(done - qMin(done, record.startBytes));
    const double rate = got * 1000.0 / static_cast<double>(elapsed);
    const double left = static_cast<double>(total - done);
    const double here = rate > 0 ? left / rate : 1e9;
    const double there = pool.expectedSeconds(faster, static_cast<qint64>(total));
    if (there < 0 || here <= 1.3 * there + 0.3)
        return false;
    // What this transfer showed is what the mirror gives a connection now.
    pool.addRateSample(record.mirrorIndex, static_cast<qint64>(got), elapsed);
    changeStreamMirror(streamIdx, StreamScheduler::Leave::Slower);
    return true;
}

void ProductDownloadSession::onConnected(int streamIdx)
{
    const StreamSlot &record = scheduler.slot(streamIdx);
    if (hasEnded() || record.mirrorIndex < 0)
        return;
    log(QStringLiteral("Stream %1 connected").arg(streamIdx));
    // A stream connected during the check is given its file when it ends.
    if (currentPhase == Phase::Downloading) {
        if (record.stream && record.stream->getState() == StreamState::Connected &&
            record.fileIndex < 0)
            handOut(streamIdx);
    } else if (currentPhase == Phase::Connecting && streamIdx == 0) {
        StreamSlot &first = scheduler.slot(0);
        first.fileIndex = -1;
        first.lastBytes = 0;
        first.lastGrowthMs = scheduler.pool().nowMs();
        first.fileStartMs = first.lastGrowthMs;
        first.firstGrowthMs = -1;
        setPhase(Phase::FetchingList);
        listFetcher->start(record.stream);
        scheduler.shareMaxSpeed();
    }
}

void ProductDownloadSession::onDisconnected(int streamIdx)
{
    if (hasEnded() || scheduler.mirrorOf(streamIdx) < 0)
        return;
    // The file list went with the connection: ask for it again once the
    // stream is connected, or nothing would ever request it.
    if (currentPhase == Phase::FetchingList) {
        listFetcher->abandon();
        setPhase(Phase::Connecting);
    }
    changeStreamMirror(streamIdx, StreamScheduler::Leave::ConnectionLost);
}

void ProductDownloadSession::onProgressCount(int, qint64, qint64)
{
    // The check reports its own progress until it ends.
    if (hasEnded() || currentPhase == Phase::Checking)
        return;
    // Streams that have ended or paused since leave their share to the
    // others at the next report.
    scheduler.shareMaxSpeed();
    emitProgress();
}

void ProductDownloadSession::emitProgress()
{
    emit progressCount(fileList.downloadedSize + scheduler.bytesInFlight() + segments.doneBytes(),
                       fileList.totalSize);
}

void ProductDownloadSession::onFileFinished(int streamIdx)
{
    StreamSlot &record = scheduler.slot(streamIdx);
    if (hasEnded() || record.mirrorIndex < 0)
        return;
    if (currentPhase == Phase::FetchingList) {
        if (streamIdx == 0)
            listFetcher->onPartFinished();
        return;
    }
    if (currentPhase != Phase::Downloading || record.fileIndex < 0)
        return;

    const int f = record.fileIndex;
    const int part = record.segment;
    record.fileIndex = -1;
    record.segment = -1;
    scheduler.noteDeliveries();
    {
        quint64 done = 0;
        record.stream->getProgress(&done, nullptr);
        MirrorPool &pool = scheduler.pool();
        pool.addRateSample(record.mirrorIndex,
                           static_cast<qint64>(done - qMin(done, record.startBytes)),
                           qMax<qint64>(1, record.transferMs(pool.nowMs())));
    }
    if (part >= 0) {
        // The file is whole once its last part is in and its copy hashed:
        // onPartsChecked.
        segments.partDone(f, part);
        emitProgress();
        handOutNext(streamIdx);
        return;
    }
    fileList.markReady(f);
    emitProgress();
    if (fileList.downloadedCount < fileList.getSize()) {
        QString fileName;
        fileList.get(f, nullptr, &fileName, nullptr, nullptr);
        log(QStringLiteral("Stream %1, %2 OK").arg(streamIdx).arg(fileName));
        handOutNext(streamIdx);
    } else {
        log(QStringLiteral("Download finished."));
        endSession(Phase::Finished);
    }
}

void ProductDownloadSession::onFileError(int streamIdx, StreamError kind, const QString &text)
{
    if (hasEnded() || scheduler.mirrorOf(streamIdx) < 0)
        return;
    if (currentPhase == Phase::FetchingList && streamIdx == 0 &&
        kind == StreamError::RequestFailed && listFetcher->onRequestFailed())
        return;
    if (currentPhase == Phase::FetchingList) {
        listFetcher->abandon();
        setPhase(Phase::Connecting);
    }

    const QString line = QStringLiteral("Stream %1 reported error: %2").arg(streamIdx).arg(text);
    const StreamSlot &record = scheduler.slot(streamIdx);
    if (record.segment >= 0 && record.stream && record.stream->partRefused()) {
        // No fault of the mirror: it serves files whole.
        log(line);
        abandonParts(streamIdx);
        return;
    }
    switch (kind) {
    case StreamError::WrongChecksum:
    case StreamError::WrongLength:
        // The file as the list names it, not where the download keeps it.
        lastRefusal = text.startsWith(QLatin1String("ERROR: ")) ? text.mid(7) : text;
        lastRefusal.replace(parameters.downloadDirectory + QLatin1Char('/'), QString());
        fileRefused = true;
        [[fallthrough]];
    case StreamError::RequestFailed:
        reportStreamError(streamIdx, line, text);
        onMirrorError(streamIdx);
        break;
    case StreamError::LocalFile:
        // The download directory cannot take files: no mirror can help, so
        // the session stops and the owner may offer to start again.
        reportStreamError(streamIdx, line, text);
        scheduler.releaseFile(streamIdx);
        failureKind = Failure::DownloadDirectory;
        endSession(Phase::Failed, text);
        break;
    }
}

void ProductDownloadSession::onListFailed(const QString &reason)
{
    if (listFetcher->wasRefused()) {
        lastRefusal = reason;
        fileRefused = false;
    }
    setPhase(Phase::Connecting);
    reportStreamError(0, QStringLiteral("Stream %1 reported error: %2").arg(0).arg(reason), reason);
    onMirrorError(0);
}

void ProductDownloadSession::onFileListRetrieved()
{
    log(QStringLiteral("Download file list retrieved."));
    if (checkAllFiles(listFetcher->listPath()))
        return; // goes on in onCheckFinished
    // What this mirror served is no list (an HTML page reads as one without
    // entries): a failed request, so the list is asked for elsewhere.
    fileList = MarkedFileList();
    setPhase(Phase::Connecting);
    const QString unreadable = QStringLiteral("no readable file list from this mirror");
    reportStreamError(0, QStringLiteral("Stream 0 reported error: ") + unreadable, unreadable);
    onMirrorError(0);
}

bool ProductDownloadSession::checkAllFiles(const QString &path)
{
    if (path.isEmpty())
        return false;
    if (!fileList.initializeByProductIni(path) || fileList.getSize() == 0) {
        log(tr("Unable to initialize session with %1.").arg(path));
        return false;
    }
    setPhase(Phase::Checking);
    emit progressCount(0, fileList.totalSize);

    fileList.resetMarks();
    segments.clear();
    checkDone = 0;
    checkedCount = 0;
    if (!check) {
        check = std::make_unique<InstalledFileCheck>();
        check->setThreadCount(settings.checkThreads);
        connect(check.get(), &InstalledFileCheck::fileChecked, this,
                &ProductDownloadSession::onFileChecked);
        connect(check.get(), &InstalledFileCheck::finished, this,
                &ProductDownloadSession::onCheckFinished);
    }
    // The check's threads read a copy of their own: the marks written here
    // while it runs never touch what they read.
    check->start(rootDir.absolutePath(), parameters.downloadDirectory, fileList);
    return true;
}

void ProductDownloadSession::onRetryScheduled(int streamIdx, int attempt, int retries, int seconds)
{
    if (hasEnded() || scheduler.mirrorOf(streamIdx) < 0)
        return;
    // A report queued before the stream moved to another mirror: the pause
    // it announces was cancelled with the move.
    const SingleFileDownloadStream *object = scheduler.slot(streamIdx).stream;
    if (!object || object->getState() != StreamState::Downloading || object->isReceiving())
        return;
    // The pause and the repeats are for a mirror that no other can stand in
    // for.
    if (scheduler.pool().healthyCount(scheduler.mirrorOf(streamIdx)) > 0) {
        if (currentPhase == Phase::FetchingList) {
            listFetcher->abandon();
            setPhase(Phase::Connecting);
        }
        onMirrorError(streamIdx);
        return;
    }
    emit streamRetrying(streamIdx, attempt, retries, seconds);
}

void ProductDownloadSession::handOutNext(int streamIdx)
{
    StreamSlot &record = scheduler.slot(streamIdx);
    const int here = record.mirrorIndex;
    // Chosen before the file is handed out: a cancelled handout would take
    // the part an earlier run left with it.
    const qint64 size = scheduler.nextFileSize();
    const int best = size < 0 ? -1 : scheduler.chooseMirror(here, size);
    if (best < 0 || best == here) {
        handOut(streamIdx);
        return;
    }
    // Bound anew from the event loop: this runs inside the stream's report.
    record.stream->cancel();
    record.mirrorIndex = best;
    log(QStringLiteral("Stream %1 change mirror to %2").arg(streamIdx).arg(mirrorText(best)));
    QTimer::singleShot(0, this, [this, streamIdx, best] {
        const StreamSlot &now = scheduler.slot(streamIdx);
        if (!hasEnded() && now.mirrorIndex == best && now.fileIndex < 0)
            bindStream(streamIdx, best);
    });
}

void ProductDownloadSession::onFileChecked(int index, InstalledFileCheck::Result result)
{
    // The marks are written on the session's thread only.
    Q_ASSERT(QThread::currentThread() == thread());
    if (hasEnded())
        return;
    ++checkedCount;
    ProductFileEntry entry;
    fileList.get(index, &entry);
    switch (result) {
    case InstalledFileCheck::Result::UpToDate:
        fileList.markReady(index);
        log(QStringLiteral("File %1 up to date")
                .arg(rootDir.absoluteFilePath(entry.isPacked() ? entry.unpackedFileName
                                                               : entry.fileName)));
        checkDone += entry.fileSize;
        emit progressCount(checkDone, fileList.totalSize);
        break;
    case InstalledFileCheck::Result::Downloaded:
        fileList.markDownloaded(index);
        checkDone += entry.fileSize;
        emit progressCount(checkDone, fileList.totalSize);
        break;
    case InstalledFileCheck::Result::Partial:
        // Kept: the stream continues it where the earlier run stopped.
        fileList.markNoFile(index, false);
        break;
    case InstalledFileCheck::Result::Missing:
        // The check has removed a damaged copy.
        fileList.markNoFile(index, false);
        break;
    }
}

void ProductDownloadSession::onCheckFinished()
{
    Q_ASSERT(QThread::currentThread() == thread());
    if (hasEnded())
        return;
    setPhase(Phase::Downloading);
    fileList.updateCompletionInfo();
    log(QStringLiteral("Verification of %1 file(s) complete. Ready: %2, Downloaded: %3.")
            .arg(fileList.getSize())
            .arg(fileList.readyCount)
            .arg(fileList.downloadedCount - fileList.readyCount));
    startDownloadBySessionState();
}

void ProductDownloadSession::startDownloadBySessionState()
{
    if (fileList.downloadedCount == fileList.getSize()) {
        log(QStringLiteral("Download finished."));
        endSession(Phase::Finished);
        return;
    }
    // Refused before the first byte, so that a full disk does not show up as
    // a string of failed files.
    const quint64 toFetch = fileList.totalSize > fileList.downloadedSize
                                ? fileList.totalSize - fileList.downloadedSize
                                : 0;
    const QString shortage = checkFreeSpace(parameters.downloadDirectory, toFetch);
    if (!shortage.isEmpty()) {
        log(shortage);
        failureKind = Failure::NotEnoughSpace;
        endSession(Phase::Failed, shortage);
        return;
    }
    emit progressCount(fileList.downloadedSize, fileList.totalSize);

    for (const auto &[streamIdx, text] : scheduler.bindIdleStreams())
        refuseBinding(streamIdx, text);
    for (int i = 0; i < scheduler.slotCount() && !hasEnded(); ++i) {
        const StreamSlot &record = scheduler.slot(i);
        if (record.mirrorIndex >= 0 && record.fileIndex < 0 && record.stream &&
            record.stream->getState() == StreamState::Connected)
            handOut(i);
    }
}

void ProductDownloadSession::handOut(int streamIdx)
{
    if (!handOutPart(streamIdx))
        scheduler.assignNextFile(streamIdx);
}

bool ProductDownloadSession::splitFile(int f)
{
    if (!segments.takeUp(f, fileList, scheduler))
        return false;
    QString name;
    fileList.get(f, nullptr, &name, nullptr, nullptr);
    log(tr("%1 is fetched in parts").arg(name));
    return true;
}

bool ProductDownloadSession::handOutPart(int streamIdx)
{
    // Whole files first: a part goes only to a stream that finds none.
    const int f = fileList.getNextFileMarkPending();
    if (f >= 0 && !splitFile(f)) {
        fileList.resetPendingMark(f);
        return false;
    }
    SegmentPlan::Part part;
    if (!segments.takePart(&part))
        return false;
    StreamSlot &record = scheduler.slot(streamIdx);
    record.fileIndex = part.file;
    record.segment = part.index;
    record.fileStartMs = scheduler.pool().nowMs();
    record.lastGrowthMs = record.fileStartMs;
    record.firstGrowthMs = -1;
    record.startBytes = 0;
    record.lastBytes = 0;
    record.stream->getSegment(part.path, part.start, part.end);
    scheduler.shareMaxSpeed();
    return true;
}

void ProductDownloadSession::abandonParts(int streamIdx)
{
    const int f = scheduler.slot(streamIdx).fileIndex;
    for (int i = 0; i < scheduler.slotCount(); ++i) {
        StreamSlot &record = scheduler.slot(i);
        if (record.fileIndex != f || record.segment < 0)
            continue;
        record.fileIndex = -1;
        record.segment = -1;
        if (i != streamIdx && record.mirrorIndex >= 0) {
            // Its part is of no use now; it starts afresh on its mirror.
            record.stream->cancel();
            bindStream(i, record.mirrorIndex);
        }
    }
    segments.abandon(f);
    fileList.resetPendingMark(f);
    handOut(streamIdx);
}

void ProductDownloadSession::onPartsChecked(int f, bool matches)
{
    if (hasEnded())
        return;
    QString name;
    fileList.get(f, nullptr, &name, nullptr, nullptr);
    if (matches) {
        fileList.markReady(f);
        emitProgress();
        log(tr("%1 OK, all parts").arg(name));
        if (fileList.downloadedCount == fileList.getSize()) {
            log(QStringLiteral("Download finished."));
            endSession(Phase::Finished);
        }
        return;
    }
    // A mirror served other bytes for a part: which one cannot be told, so
    // the file comes whole, from one mirror, with its checksum.
    log(tr("The parts of %1 do not match its checksum; it is fetched whole").arg(name));
    fileList.resetPendingMark(f);
    emitProgress();
    // Streams that found nothing left have shut down meanwhile.
    for (const auto &[streamIdx, text] : scheduler.bindIdleStreams())
        refuseBinding(streamIdx, text);
    for (int i = 0; i < scheduler.slotCount() && !hasEnded(); ++i) {
        const StreamSlot &record = scheduler.slot(i);
        if (record.mirrorIndex >= 0 && record.fileIndex < 0 && record.stream &&
            record.stream->getState() == StreamState::Connected)
            handOut(i);
    }
}

void ProductDownloadSession::log(const QString &text)
{
    emit message(text);
}

void ProductDownloadSession::reportStreamError(int streamIdx, const QString &line,
                                               const QString &reason)
{
    log(line);
    // Streams mark their texts for the log; the reason goes without.
    const QLatin1String mark("ERROR: ");
    emit streamFailed(streamIdx, reason.startsWith(mark) ? reason.mid(mark.size()) : reason);
}

void ProductDownloadSession::endSession(Phase ending, const QString &reason)
{
    if (hasEnded())
        return;
    setPhase(ending);
    watchTimer->stop();
    listFetcher->abandon();
    if (check)
        check->cancel();
    // Streams still connecting or fetching have nothing left to do for us.
    scheduler.cancelAll();
    switch (ending) {
    case Phase::Finished:
        emit downloadFinished();
        break;
    case Phase::Cancelled:
        emit cancelled();
        break;
    default:
        emit failed(reason);
        break;
    }
}
