#include "download/productdownloadsession.h"

#include "core/freespace.h"
#include "download/deltadownload.h"
#include "download/listfetcher.h"
#include "download/listrace.h"
#include "transfer/singlefiledownloadstream.h"

#include <QPointer>
#include <QThread>
#include <QTimer>
#include <QUrl>

ProductDownloadSession::ProductDownloadSession(const QString &rootPath)
    : rootDir(rootPath), listFetcher(new ListFetcher(&verifier, this)),
      listRace(new ListRace(&verifier, this)), listSource(listFetcher),
      deltas(new DeltaDownload(this)), watchTimer(new QTimer(this)), partTimer(new QTimer(this))
{
    watchTimer->setInterval(250);
    connect(watchTimer, &QTimer::timeout, this, &ProductDownloadSession::watchStreams);
    // What a killed run loses of its parts under way is what came since the
    // last note: kept short, at the cost of one attribute write per file.
    partTimer->setInterval(50);
    connect(partTimer, &QTimer::timeout, this, &ProductDownloadSession::keepPartProgress);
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
    connect(listRace, &ListRace::message, this, &ProductDownloadSession::log);
    connect(listRace, &ListRace::retrieved, this, &ProductDownloadSession::onRaceWon);
    connect(listRace, &ListRace::failed, this, &ProductDownloadSession::onRaceLost);
    connect(deltas, &DeltaDownload::message, this, &ProductDownloadSession::log);
    connect(deltas, &DeltaDownload::indexDone, this, [this] {
        if (!hasEnded())
            beginDownload();
    });
    connect(deltas, &DeltaDownload::applied, this, &ProductDownloadSession::onDeltaApplied);
    connect(deltas, &DeltaDownload::wholeNeeded, this, [this](int file) {
        fileList.resetPendingMark(file);
        emitProgress();
        resumeHandouts();
    });
    scheduler.setSubstitute([this](int file, QString *path, QString *checksum, qint64 *size) {
        return deltas->substitute(file, path, checksum, size);
    });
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

const DeltaPlan &ProductDownloadSession::deltaPlan() const
{
    return deltas->plan();
}

bool ProductDownloadSession::isListVerified() const
{
    return listSource->isVerified();
}

QByteArray ProductDownloadSession::listContent() const
{
    return listSource->listContent();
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
    segments.setConnections(settings.streamCount);
    verifier = ProductListVerifier(settings.trustedKeys);
    listFetcher->setProduct(parameters.clientType, parameters.version);
    listFetcher->setTimeout(settings.listTimeout);
    listRace->setProduct(parameters.clientType, parameters.version);
    listRace->setTimeout(settings.listTimeout);
    listRace->setStreamSettings(parameters.downloadDirectory, settings.proxy, settings.transfer);
    deltas->setup(parameters.clientType, rootDir.absolutePath(), parameters.downloadDirectory,
                  settings.listTimeout);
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
    partTimer->start();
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
    endgame.leave(streamIdx, scheduler, fileList);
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
    // The delta index is never asked for again: no pause to announce.
    if (hasEnded() || streamIdx == deltas->indexStream())
        return;
    log(tr("Stream %1: %2").arg(streamIdx).arg(text));
}

void ProductDownloadSession::onFailedToConnect(int streamIdx, const QString &text)
{
    // A record that has left its mirror no longer speaks for it.
    if (hasEnded() || scheduler.mirrorOf(streamIdx) < 0)
        return;
    if (currentPhase == Phase::FetchingList)
        dropListRequest();
    reportStreamError(streamIdx, tr("Stream %1 got error %2").arg(streamIdx).arg(text), text);
    const bool index = streamIdx == deltas->indexStream();
    onMirrorError(streamIdx);
    if (index)
        deltas->onIndexFailed(text);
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

void ProductDownloadSession::keepPartProgress()
{
    if (hasEnded()) {
        partTimer->stop();
        return;
    }
    // How far the parts under way have come, kept on their copies.
    for (int i = 0; i < scheduler.slotCount(); ++i) {
        const StreamSlot &record = scheduler.slot(i);
        if (record.segment >= 0 && record.stream)
            segments.noteProgress(record.fileIndex, record.segment, record.stream->segmentSynced(),
                                  record.stream->segmentWritten());
    }
    segments.storeProgress();
}

void ProductDownloadSession::watchStreams()
{
    if (hasEnded()) {
        watchTimer->stop();
        return;
    }
    scheduler.noteDeliveries();
    MirrorPool &pool = scheduler.pool();
    const qint64 now = pool.nowMs();
    // A list that does not start within this is asked of another mirror.
    constexpr qint64 listSilenceMs = 5000;
    // A file that gets nothing for this while another mirror delivers.
    constexpr qint64 fileSilenceMs = 10000;
    // Nothing is left to hand out: streams stand idle from here on.
    const bool nearEnd = currentPhase == Phase::Downloading && scheduler.nextFileSize() < 0;
    for (int i = 0; i < scheduler.slotCount() && !hasEnded(); ++i) {
        const StreamSlot &record = scheduler.slot(i);
        const int mirror = record.mirrorIndex;
        if (mirror < 0 || !record.stream || !record.stream->isReceiving())
            continue;
        const qint64 silent = now - record.lastGrowthMs;
        const bool fetchingList = currentPhase == Phase::FetchingList && i == 0;
        if (fetchingList && silent >= listSilenceMs && listFetcher->isFetching()) {
            // The first mirror keeps its request: it may still be the first
            // to deliver. A second one as silent gives way to a third.
            const int racing = listRace->isRunning() ? listRace->mirror() : -1;
            if (racing >= 0 && (listRace->silentMs() < listSilenceMs || !pool.isHealthy(racing)))
                continue;
            pool.markFailing(racing);
            const int second = scheduler.drawMirror(mirror);
            if (second >= 0 && second != mirror && pool.isHealthy(second)) {
                if (racing >= 0)
                    log(tr("No file list from %1: %2")
                            .arg(mirrorText(racing), QStringLiteral("nothing received for 5 s")));
                log(QStringLiteral("Stream %1 received nothing for %2 s")
                        .arg(i)
                        .arg(silent / 1000));
                log(tr("Asking %1 for the file list as well").arg(mirrorText(second)));
                if (!listRace->start(second, scheduler.mirrors()[second]))
                    pool.markFailing(second);
            }
            continue;
        }
        if (i == deltas->indexStream() && silent >= listSilenceMs) {
            dropDeltaIndex(i, QStringLiteral("nothing received for %1 s").arg(silent / 1000));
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
        // Near the end a slow transfer is copied on an idle stream instead.
        if (!nearEnd)
            moveIfSlow(i);
    }
    if (nearEnd && !hasEnded())
        copySlowTransfer();
}

void ProductDownloadSession::copySlowTransfer()
{
    const EndgameRule::Choice choice = endgame.choose(scheduler, fileList, [this](int file) {
        return deltas->plan().delta(file) != nullptr || segments.isSplit(file);
    });
    if (choice.original < 0)
        return;
    const int f = scheduler.slot(choice.original).fileIndex;
    QString fileName;
    fileList.get(f, nullptr, &fileName, nullptr, nullptr);
    log(tr("Stream %1 also fetches %2 from %3")
            .arg(choice.idle)
            .arg(fileName, mirrorText(choice.mirror)));
    endgame.add(f, choice.original, choice.idle);
    // The file is fetched once connected (onConnected).
    bindStream(choice.idle, choice.mirror);
}

void ProductDownloadSession::endCopyOf(int streamIdx)
{
    const int copy = endgame.dropCopyOf(streamIdx, scheduler);
    if (copy >= 0)
        log(QStringLiteral("Stream %1 shutting down").arg(copy));
}

bool ProductDownloadSession::takeCopy(int streamIdx)
{
    int original = -1;
    const QString error = endgame.takeCopy(streamIdx, scheduler, &original);
    if (original >= 0)
        log(QStringLiteral("Stream %1 shutting down").arg(original));
    if (error.isEmpty())
        return true;
    reportStreamError(
        streamIdx, QStringLiteral("Stream %1 reported error: %2").arg(streamIdx).arg(error), error);
    failureKind = Failure::DownloadDirectory;
    endSession(Phase::Failed, error);
    return false;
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
            record.fileIndex < 0 &&
            !(endgame.isCopy(streamIdx) &&
              endgame.startCopy(scheduler.slot(streamIdx), streamIdx, fileList, scheduler.pool())))
            handOut(streamIdx);
    } else if (currentPhase == Phase::Connecting && streamIdx == 0) {
        startList();
    }
}

void ProductDownloadSession::startList()
{
    StreamSlot &first = scheduler.slot(0);
    first.fileIndex = -1;
    first.lastBytes = 0;
    first.lastGrowthMs = scheduler.pool().nowMs();
    first.fileStartMs = first.lastGrowthMs;
    first.firstGrowthMs = -1;
    setPhase(Phase::FetchingList);
    listSource = listFetcher;
    listFetcher->start(first.stream);
    scheduler.shareMaxSpeed();
}

void ProductDownloadSession::dropListRequest()
{
    listFetcher->abandon();
    // While a second mirror is asked for the list, the race goes on there.
    if (!listRace->isRunning())
        setPhase(Phase::Connecting);
}

void ProductDownloadSession::onRaceWon()
{
    if (currentPhase != Phase::FetchingList)
        return;
    const int from = scheduler.mirrorOf(0);
    const int to = listRace->mirror();
    log(tr("The file list came first from %1").arg(mirrorText(to)));
    if (listFetcher->isFetching()) {
        // Still silent, or slower than a mirror that sent the whole list.
        listFetcher->abandon();
        changeStreamMirror(0, StreamScheduler::Leave::MirrorFailing);
        if (from >= 0 && scheduler.mirrorOf(0) >= 0)
            emit mirrorAbandoned(mirrorText(from), mirrorText(scheduler.mirrorOf(0)));
    }
    // The request on stream 0 is cancelled: its part is gone.
    listRace->takeMirrorName();
    listSource = &listRace->fetcher();
    onFileListRetrieved();
}

void ProductDownloadSession::onRaceLost(const QString &reason)
{
    if (hasEnded())
        return;
    const int lost = listRace->mirror();
    log(tr("No file list from %1: %2").arg(mirrorText(lost), reason));
    if (listRace->fetcher().wasRefused()) {
        lastRefusal = reason;
        fileRefused = false;
    }
    scheduler.pool().markFailing(lost);
    if (currentPhase == Phase::FetchingList && !listFetcher->isFetching())
        askListAgain();
}

void ProductDownloadSession::askListAgain()
{
    // As stream 0 would have without the race: on its mirror when connected
    // there, else once it is.
    setPhase(Phase::Connecting);
    const StreamSlot &first = scheduler.slot(0);
    if (first.mirrorIndex >= 0 && first.stream &&
        first.stream->getState() == StreamState::Connected)
        startList();
    else if (first.mirrorIndex < 0)
        changeStreamMirror(0, StreamScheduler::Leave::MirrorFailing);
}

void ProductDownloadSession::onDisconnected(int streamIdx)
{
    if (hasEnded() || scheduler.mirrorOf(streamIdx) < 0)
        return;
    // The file list went with the connection: ask for it again once the
    // stream is connected, or nothing would ever request it.
    if (currentPhase == Phase::FetchingList)
        dropListRequest();
    const bool index = streamIdx == deltas->indexStream();
    changeStreamMirror(streamIdx, StreamScheduler::Leave::ConnectionLost);
    if (index)
        deltas->onIndexFailed(QStringLiteral("connection lost"));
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
    emit progressCount(fetchDone(), fetchTotal());
}

quint64 ProductDownloadSession::fetchTotal() const
{
    return fileList.totalSize - deltas->plan().savedTotal();
}

quint64 ProductDownloadSession::fetchDone() const
{
    const DeltaPlan &plan = deltas->plan();
    return fileList.downloadedSize - plan.savedApplied() + plan.applyingBytes() +
           scheduler.bytesInFlight() + segments.doneBytes();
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
    if (streamIdx == deltas->indexStream()) {
        deltas->onIndexPart();
        return;
    }
    if (currentPhase == Phase::Downloading && endgame.isCopy(streamIdx) && !takeCopy(streamIdx))
        return;
    if (currentPhase != Phase::Downloading || record.fileIndex < 0)
        return;

    const int f = record.fileIndex;
    endCopyOf(streamIdx);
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
    // A delta's file stays handed out until the delta is applied.
    if (deltas->applyFetched(streamIdx, f)) {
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
    if (currentPhase == Phase::FetchingList)
        dropListRequest();

    const QString line = QStringLiteral("Stream %1 reported error: %2").arg(streamIdx).arg(text);
    const int file = scheduler.slot(streamIdx).fileIndex;
    if (kind != StreamError::LocalFile && streamIdx == deltas->indexStream()) {
        deltas->onIndexFailed(text);
        return;
    }
    const StreamSlot &record = scheduler.slot(streamIdx);
    if (record.segment >= 0 && record.stream && record.stream->partRefused()) {
        // No fault of the mirror: it serves files whole.
        log(line);
        abandonParts(streamIdx);
        return;
    }
    if (kind != StreamError::LocalFile && currentPhase == Phase::Downloading &&
        deltas->plan().delta(file)) {
        // A delta that fails is no reason to give up a mirror: the whole
        // file tells whether the mirror is to blame.
        log(line);
        scheduler.releaseFile(streamIdx);
        deltas->fetchFailed(file, text);
        emitProgress();
        handOutNext(streamIdx);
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
    if (!listRace->isRunning())
        setPhase(Phase::Connecting);
    reportStreamError(0, QStringLiteral("Stream %1 reported error: %2").arg(0).arg(reason), reason);
    onMirrorError(0);
}

void ProductDownloadSession::onFileListRetrieved()
{
    log(QStringLiteral("Download file list retrieved."));
    listRace->cancel();
    if (checkAllFiles(listSource->listPath()))
        return; // goes on in onCheckFinished
    // What this mirror served is no list (an HTML page reads as one without
    // entries): a failed request, so the list is asked for elsewhere.
    fileList = MarkedFileList();
    const QString unreadable = QStringLiteral("no readable file list from this mirror");
    if (listSource != listFetcher) {
        onRaceLost(unreadable);
        return;
    }
    setPhase(Phase::Connecting);
    reportStreamError(0, QStringLiteral("Stream 0 reported error: ") + unreadable, unreadable);
    onMirrorError(0);
}

bool ProductDownloadSession::checkAllFiles(const QString &path)
{
    if (path.isEmpty())
        return false;
    // The bytes that were verified, not what the file may hold by now.
    const QByteArray &verified = listSource->listContent();
    const bool read = verified.isEmpty() ? fileList.initializeByProductIni(path)
                                         : fileList.initializeByProductText(verified);
    if (!read || fileList.getSize() == 0) {
        log(tr("Unable to initialize session with %1.").arg(path));
        return false;
    }
    setPhase(Phase::Checking);
    emit progressCount(0, fileList.totalSize);

    fileList.resetMarks();
    deltas->reset(&fileList);
    segments.clear();
    checkDone = 0;
    checkedCount = 0;
    upToDate = QBitArray(fileList.getSize());
    checkedRootPrefix = rootDir.absolutePath();
    if (!checkedRootPrefix.endsWith(QLatin1Char('/')))
        checkedRootPrefix += QLatin1Char('/');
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
    SingleFileDownloadStream *object = scheduler.slot(streamIdx).stream;
    if (!object || object->getState() != StreamState::Downloading || object->isReceiving())
        return;
    if (streamIdx == deltas->indexStream()) {
        // Most versions have no delta index: no pauses for one.
        dropDeltaIndex(streamIdx, QStringLiteral("not served (request failed)"));
        return;
    }
    // The pause and the repeats are for a mirror that no other can stand in
    // for.
    if (scheduler.pool().healthyCount(scheduler.mirrorOf(streamIdx)) > 0) {
        if (currentPhase == Phase::FetchingList)
            dropListRequest();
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
    unsigned long long fileSize = 0;
    fileList.get(index, nullptr, nullptr, nullptr, &fileSize);
    switch (result) {
    case InstalledFileCheck::Result::UpToDate: {
        fileList.markReady(index);
        upToDate.setBit(index);
        // Once per file of a large installation: no arg() to parse, and the
        // installation's path joined as QDir::absoluteFilePath() joins a
        // name, without the look at the name it makes first (the list holds
        // only names inside the installation).
        const QString &installed = fileList.installedName(index);
        const QLatin1String before("File "), after(" up to date");
        QString line;
        line.reserve(before.size() + checkedRootPrefix.size() + installed.size() + after.size());
        line.append(before).append(checkedRootPrefix).append(installed).append(after);
        log(line);
        checkDone += fileSize;
        postCheckProgress();
        break;
    }
    case InstalledFileCheck::Result::Downloaded:
        fileList.markDownloaded(index);
        checkDone += fileSize;
        postCheckProgress();
        break;
    case InstalledFileCheck::Result::Partial:
        // Kept: the stream continues it where the earlier run stopped.
        fileList.markNoFile(index, false);
        deltas->noteInstalled(index, check->installedChecksum(index));
        break;
    case InstalledFileCheck::Result::Missing:
        // The check has removed a damaged copy.
        fileList.markNoFile(index, false);
        deltas->noteInstalled(index, check->installedChecksum(index));
        break;
    }
}

void ProductDownloadSession::postCheckProgress()
{
    // Thousands of files are reported in one turn: their amount goes out
    // once at its end, not once per file to every listener.
    if (checkProgressPosted)
        return;
    checkProgressPosted = true;
    QMetaObject::invokeMethod(this, &ProductDownloadSession::emitCheckProgress,
                              Qt::QueuedConnection);
}

void ProductDownloadSession::emitCheckProgress()
{
    if (!checkProgressPosted)
        return;
    checkProgressPosted = false;
    if (currentPhase == Phase::Checking)
        emit progressCount(checkDone, fileList.totalSize);
}

void ProductDownloadSession::onCheckFinished()
{
    Q_ASSERT(QThread::currentThread() == thread());
    if (hasEnded())
        return;
    // The check's amount before anything the download reports.
    emitCheckProgress();
    fileList.updateCompletionInfo();
    log(QStringLiteral("Verification of %1 file(s) complete. Ready: %2, Downloaded: %3.")
            .arg(fileList.getSize())
            .arg(fileList.readyCount)
            .arg(fileList.downloadedCount - fileList.readyCount));
    if (fileList.downloadedCount < fileList.getSize() && deltas->fetchIndex(scheduler)) {
        // Silence is counted from the request, as for the list.
        StreamSlot &record = scheduler.slot(deltas->indexStream());
        record.lastBytes = 0;
        record.lastGrowthMs = scheduler.pool().nowMs();
        return; // goes on once the index is read
    }
    beginDownload();
}

void ProductDownloadSession::dropDeltaIndex(int streamIdx, const QString &why)
{
    scheduler.slot(streamIdx).stream->cancel();
    bindStream(streamIdx, scheduler.mirrorOf(streamIdx));
    deltas->onIndexFailed(why);
}

void ProductDownloadSession::beginDownload()
{
    setPhase(Phase::Downloading);
    startDownloadBySessionState();
}

void ProductDownloadSession::onDeltaApplied(int file)
{
    if (hasEnded())
        return;
    fileList.markReady(file);
    emitProgress();
    if (fileList.downloadedCount == fileList.getSize()) {
        log(QStringLiteral("Download finished."));
        endSession(Phase::Finished);
    }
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
    emit progressCount(fetchDone(), fetchTotal());
    resumeHandouts();
}

void ProductDownloadSession::resumeHandouts()
{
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
    // A delta is fetched as the small file it is, whole.
    if (deltas->plan().delta(f))
        return false;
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
    resumeHandouts();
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
    partTimer->stop();
    listFetcher->abandon();
    listRace->cancel();
    deltas->cancel();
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
