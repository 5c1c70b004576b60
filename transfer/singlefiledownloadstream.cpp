#include "transfer/singlefiledownloadstream.h"

#include "transfer/curlconnection.h"
#include "transfer/filemd5.h"
#include "transfer/resumevalidator.h"
#include "transfer/transfererrortext.h"
#include "transfer/writebehind.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QTimer>

#include <limits>

namespace
{
// A smaller file is fetched again whole: a range request saves too little.
constexpr qint64 resumeMinimum = 1024 * 1024;
} // namespace

SingleFileDownloadStream::SingleFileDownloadStream(const QString &localRoot) : localRoot(localRoot)
{
}

SingleFileDownloadStream::~SingleFileDownloadStream()
{
    delete connection;
    connection = nullptr;
    // The file lets go of the worker, then the worker's thread ends: nothing
    // is posted to this object once it is being destroyed.
    file.reset();
    writeBehindWorker.reset();
}

StreamState SingleFileDownloadStream::getState() const
{
    return state;
}

QString SingleFileDownloadStream::getDestFilePath() const
{
    return destFilePath;
}

void SingleFileDownloadStream::getProgress(quint64 *done, quint64 *total) const
{
    if (done)
        *done = static_cast<quint64>(bytesDone);
    if (total)
        *total = static_cast<quint64>(expectedSize);
}

void SingleFileDownloadStream::setTransferSettings(const TransferSettings &settings)
{
    transferSettings = settings;
}

void SingleFileDownloadStream::setReceiveSpeedLimit(qint64 bytesPerSecond)
{
    transferSettings.maxReceiveSpeed = bytesPerSecond;
    if (connection)
        connection->setReceiveSpeedLimit(bytesPerSecond);
}

bool SingleFileDownloadStream::isReceiving() const
{
    return state == StreamState::Downloading && !(retryTimerObject && retryTimerObject->isActive());
}

bool SingleFileDownloadStream::internalInitDownloadParams(const QUrl &url, const QString &proxy,
                                                          int retries, int timeout)
{
    this->url = url;
    this->retries = retries;
    this->timeout = timeout;
    proxyUrl.clear();
    proxyError.clear();
    if (proxy.isEmpty())
        return true;
    // Without a host the text names no proxy; going direct instead would
    // ignore a setting the user made on purpose.
    const QUrl parsed(proxy);
    if (!parsed.isValid() || parsed.host().isEmpty()) {
        proxyError = unusableProxyErrorText(proxy);
        return false;
    }
    proxyUrl = parsed;
    return true;
}

void SingleFileDownloadStream::initiateConnection(const QUrl &url, const QString &proxy,
                                                  int retries, int timeout)
{
    internalInitDownloadParams(url, proxy, retries, timeout);
    openConnection(url);
}

void SingleFileDownloadStream::adoptConnection(CurlConnection *created)
{
    // Ids of an old connection could match the new one's.
    if (connection)
        connection->retire();
    connection = created;
    connect(connection, &CurlConnection::requestFinished, this,
            &SingleFileDownloadStream::onRequestFinished);
    connect(connection, &CurlConnection::dataProgress, this,
            &SingleFileDownloadStream::onDataTransferProgress);
    connect(connection, &CurlConnection::bodyStarts, this, &SingleFileDownloadStream::onBodyStarts);
    connection->setTransferSettings(transferSettings);
    connection->setProxy(proxyUrl);
    if (!proxyError.isEmpty())
        connection->failRequests(proxyError);
}

int SingleFileDownloadStream::createFileRequest(const QString &remotePath, DownloadSink *sink)
{
    hostRequestId = -1;
    loginRequestId = -1;
    if (!connection)
        return -1;
    return connection->get(remotePath, sink, receiveLimit(), resumeOffset, resumeValidator);
}

bool SingleFileDownloadStream::resumable() const
{
    return !expectedChecksum.isEmpty() && expectedSize >= resumeMinimum;
}

void SingleFileDownloadStream::onBodyStarts(qint64 offset, const QByteArray &validator)
{
    if (!file || isSegment())
        return;
    if (offset == 0 && resumeOffset > 0) {
        // The mirror's file is no longer the one the bytes on disk came
        // from (If-Range), or it ignores ranges: it comes whole instead.
        resumeOffset = 0;
        bytesDone = 0;
        rangeRefused = true;
        file->startOver();
    }
    // Noted before the first byte lands, so that a run killed in the middle
    // leaves it with the bytes. A rest proves nothing of a file without one.
    if (resumeOffset == 0 && resumable())
        file->storeValidator(validator);
}

void SingleFileDownloadStream::onRequestFinished(int requestId, bool error)
{
    const QString errorText = connection ? connection->errorString() : QString();
    if (requestId == hostRequestId) {
        hostRequestId = -1;
        if (error) {
            handleConnectError(errorText);
            return;
        }
        setState(StreamState::LoggingIn);
        if (loginRequestId < 0) {
            setState(StreamState::Connected);
            emit connected();
        }
    } else if (requestId == loginRequestId) {
        loginRequestId = -1;
        if (error) {
            handleConnectError(errorText);
            return;
        }
        setState(StreamState::Connected);
        emit connected();
    } else if (requestId == fileRequestId) {
        fileRequestId = -1;
        if (error && isSegment() && connection && connection->lastFailureRefusedRange()) {
            // No retry: the mirror would send the whole file again.
            segmentRefused = true;
            if (file) {
                file->close();
                file.reset();
            }
            setState(StreamState::Connected);
            emit fileError(StreamError::RequestFailed, QStringLiteral("ERROR: ") + errorText);
        } else if (error && resumeOffset > 0 && connection && connection->lastFailureRefusedRange())
            restartWhole(); // nothing was written: the bytes on disk stay as they were
        else if (error && (creationFailed() || (connection && connection->lastErrorWasLocal())))
            handleLocalWriteError(errorText);
        else if (error)
            handleFileRequestError(errorText);
        else if (!file || file->writesDoneOrWake())
            finalCheckCurrentFile();
        else
            awaitingWrites = true; // onWriterDrained checks the file
    }
}

void SingleFileDownloadStream::getFile(const QString &path, const QString &checksum, qint64 size)
{
    rangeRefused = false;
    segmentStart = 0;
    segmentEnd = 0;
    const QString remotePath = prepareGetFile(path, checksum, size, true);
    if (!remotePath.isEmpty())
        fileRequestId = createFileRequest(remotePath, file.get());
}

QString SingleFileDownloadStream::prepareGetFile(const QString &path, const QString &checksum,
                                                 qint64 size, bool newFile)
{
    if (newFile) {
        attempt = 1;
        if (state != StreamState::Connected)
            return QString();
    }
    const QString mirrorName = localRoot.absoluteFilePath(path);
    if (mirrorName.isEmpty()) {
        emit fileError(StreamError::LocalFile,
                       QStringLiteral("ERROR: failed to detect local path for ") + path);
        return QString();
    }
    const QString localPath = mirrorName + localSuffix;
    awaitingWrites = false;
    currentPath = path;
    destFilePath = localPath;
    expectedChecksum = checksum;
    expectedSize = size;
    bytesDone = 0;

    // A large file that an earlier run left short is continued from its
    // length; anything else starts from the first byte.
    resumeOffset = 0;
    resumeValidator.clear();
    if (resumable() && !rangeRefused) {
        const QFileInfo existing(localPath);
        if (existing.isFile() && existing.size() > 0 && existing.size() < size) {
            resumeOffset = existing.size();
            resumeValidator = ResumeValidator::read(localPath);
        }
    }
    file = std::make_unique<DigestingFile>(localPath);
    if (resumeOffset == 0) {
        // The stream's worker creates the file while the request goes out.
        file->createBehind(&writer());
    } else if (!file->open(QIODevice::ReadWrite | QIODevice::Append)) {
        // Read and write: the worker reads the part already there to hash it.
        file.reset();
        emit fileError(StreamError::LocalFile,
                       QStringLiteral("ERROR: failed creating %1").arg(localPath));
        return QString();
    } else {
        file->resumeBehind(&writer(), resumeOffset);
    }
    bytesDone = resumeOffset;
    QString remotePath = url.path();
    if (!remotePath.endsWith(QLatin1Char('/')))
        remotePath += QLatin1Char('/');
    remotePath += path;
    setState(StreamState::Downloading);
    return remotePath;
}

void SingleFileDownloadStream::getSegment(const QString &path, qint64 offset, qint64 end)
{
    rangeRefused = false;
    segmentRefused = false;
    attempt = 1;
    if (state != StreamState::Connected || end <= offset)
        return;
    currentPath = path;
    destFilePath = localRoot.absoluteFilePath(path);
    expectedChecksum.clear();
    expectedSize = end - offset;
    segmentStart = offset;
    segmentEnd = end;
    requestSegment();
}

void SingleFileDownloadStream::requestSegment()
{
    awaitingWrites = false;
    bytesDone = 0;
    resumeOffset = 0;
    resumeValidator.clear();
    file = std::make_unique<DigestingFile>(destFilePath);
    if (!file->openSegment(&writer(), segmentStart)) {
        const QString reason = file->errorString();
        file.reset();
        setState(StreamState::Connected);
        emit fileError(StreamError::LocalFile,
                       QStringLiteral("ERROR: ") + localWriteErrorText(destFilePath, reason));
        return;
    }
    QString remotePath = url.path();
    if (!remotePath.endsWith(QLatin1Char('/')))
        remotePath += QLatin1Char('/');
    remotePath += currentPath;
    setState(StreamState::Downloading);
    fileRequestId =
        connection ? connection->getRange(remotePath, file.get(), segmentStart, segmentEnd) : -1;
}

bool SingleFileDownloadStream::finishSegment(bool fromEventLoop)
{
    const bool written = file && file->finishWrites();
    const QString reason = file ? file->errorString() : QString();
    if (file) {
        file->close();
        file.reset();
    }
    if (!written) {
        handleLocalWriteError(localWriteErrorText(destFilePath, reason));
        return false;
    }
    if (bytesDone != expectedSize) {
        setState(StreamState::Connected);
        emit fileError(StreamError::RequestFailed,
                       QStringLiteral("ERROR: Wrong length of %1 bytes %2-%3 (%4 received)")
                           .arg(destFilePath)
                           .arg(segmentStart)
                           .arg(segmentEnd - 1)
                           .arg(bytesDone));
        return false;
    }
    reportFinished(fromEventLoop);
    return true;
}

void SingleFileDownloadStream::reportFinished(bool fromEventLoop)
{
    // Taken before the state changes: a cancel() from a slot of that change
    // revokes the report too.
    const quint64 token = ++finishToken;
    setState(StreamState::Connected);
    // From the event loop rather than from inside the transfer's callback.
    if (!fromEventLoop)
        reportFinishedLater(token);
    else if (token == finishToken)
        emitFileFinished();
}

bool SingleFileDownloadStream::finalCheckCurrentFile(bool fromEventLoop)
{
    if (isSegment())
        return finishSegment(fromEventLoop);
    qint64 length = 0;
    QString writtenMD5;
    if (file) {
        if (!file->finishWrites()) {
            // Found by the worker after the last byte arrived: the same
            // failure as a write that fails at once.
            handleLocalWriteError(localWriteErrorText(destFilePath, file->errorString()));
            return false;
        }
        length = file->size();
        writtenMD5 = file->contentMD5(length);
        file->close();
        file.reset();
    }
    if (!expectedChecksum.isEmpty()) {
        if (length != expectedSize) {
            setState(StreamState::Connected);
            emit fileError(
                StreamError::WrongLength,
                QStringLiteral("ERROR: Wrong length of %1 (%2 while "
                               "required %3)")
                    .arg(destFilePath, QString::number(length), QString::number(expectedSize)));
            QFile::remove(destFilePath);
            return false;
        }
        // The digest taken while writing is the file's own unless the
        // transfer wrote out of order; then the file is read back.
        const QString actual = writtenMD5.isEmpty() ? fileMd5(destFilePath) : writtenMD5;
        if (actual.compare(expectedChecksum, Qt::CaseInsensitive) != 0 && resumeOffset > 0) {
            // The bytes on disk were of another version that no validator
            // told, or damaged: once more whole before the mirror is to blame.
            QFile::remove(destFilePath);
            restartWhole();
            return false;
        }
        if (actual.compare(expectedChecksum, Qt::CaseInsensitive) != 0) {
            setState(StreamState::Connected);
            emit fileError(StreamError::WrongChecksum,
                           QStringLiteral("ERROR: Wrong checksum for %1").arg(destFilePath));
            QFile::remove(destFilePath);
            return false;
        }
    }
    // Complete: nothing left to resume, and an installation linked to the
    // file should not carry the note.
    if (resumable())
        ResumeValidator::remove(destFilePath);
    reportFinished(fromEventLoop);
    return true;
}

bool SingleFileDownloadStream::creationFailed()
{
    // A file that cannot be made fails here whatever the mirror answered:
    // another attempt would not make it.
    return file && !file->finishWrites() && !file->creationError().isEmpty();
}

WriteBehind &SingleFileDownloadStream::writer()
{
    if (!writeBehindWorker) {
        // The worker only posts; the stream outlives it (see the destructor).
        writeBehindWorker = std::make_unique<WriteBehind>([this] {
            QMetaObject::invokeMethod(this, &SingleFileDownloadStream::onWriterDrained,
                                      Qt::QueuedConnection);
        });
    }
    return *writeBehindWorker;
}

void SingleFileDownloadStream::onWriterDrained()
{
    if (awaitingWrites) {
        if (file && !file->writesDoneOrWake())
            return;
        awaitingWrites = false;
        // A posted call itself: the report need not wait for another turn.
        finalCheckCurrentFile(true);
        return;
    }
    if (connection && fileRequestId >= 0)
        connection->resumeTransfer(fileRequestId);
}

void SingleFileDownloadStream::emitFileFinished()
{
    emit fileFinished();
}

void SingleFileDownloadStream::handleConnectError(const QString &errorText)
{
    emit failedToConnect(errorText);
}

void SingleFileDownloadStream::handleLocalWriteError(const QString &errorText)
{
    // The worker creates the file: a failure to do so shows up here.
    const QString creation = file ? file->creationError() : QString();
    // Another attempt or another mirror cannot make room on our disk.
    if (file) {
        file->close();
        file.reset();
        // A part shares the file with the others: the owner of the file
        // decides.
        if (!isSegment())
            QFile::remove(destFilePath);
    }
    setState(StreamState::Connected);
    emit fileError(StreamError::LocalFile,
                   QStringLiteral("ERROR: ") + (creation.isEmpty() ? errorText : creation));
}

void SingleFileDownloadStream::handleFileRequestError(const QString &errorText)
{
    if (file) {
        file->close();
        file.reset();
        // What arrived before the error is continued by the next attempt,
        // here or on another mirror, under the resume rules.
        if (!isSegment() && !resumable())
            QFile::remove(destFilePath);
    }
    ++attempt;
    if (attempt > retries) {
        setState(StreamState::Connected);
        emit fileError(StreamError::RequestFailed, QStringLiteral("ERROR: ") + errorText);
        return;
    }
    emit message(QCoreApplication::translate("SingleFileDownloadStream",
                                             "Download error. Timeout %1 seconds to repeat.")
                     .arg(timeout));
    emit retryScheduled(attempt, retries, timeout);
    retryTimer().start(qBound(0, timeout, std::numeric_limits<int>::max() / 1000) * 1000);
}

void SingleFileDownloadStream::onRepeatDownloadAttempt()
{
    if (isSegment()) {
        emit message(QCoreApplication::translate("SingleFileDownloadStream", "Download attempt %1")
                         .arg(attempt));
        requestSegment();
        return;
    }
    const QString remotePath = prepareGetFile(currentPath, expectedChecksum, expectedSize, false);
    if (remotePath.isEmpty())
        return;
    emit message(QCoreApplication::translate("SingleFileDownloadStream", "Download attempt %1")
                     .arg(attempt));
    fileRequestId = createFileRequest(remotePath, file.get());
}

void SingleFileDownloadStream::setState(StreamState s)
{
    state = s;
    emit stateChanged(s);
}

void SingleFileDownloadStream::onDataTransferProgress(qint64 done, qint64 total)
{
    bytesDone = resumeOffset + done;
    emit progressCount(bytesDone, total > 0 ? resumeOffset + total : total);
}

void SingleFileDownloadStream::restartWhole()
{
    rangeRefused = true;
    file.reset();
    const QString remotePath = prepareGetFile(currentPath, expectedChecksum, expectedSize, false);
    if (!remotePath.isEmpty())
        fileRequestId = createFileRequest(remotePath, file.get());
}

void SingleFileDownloadStream::cancel()
{
    stop(!isSegment());
}

void SingleFileDownloadStream::cancelKeepingPart()
{
    stop(!isSegment() && !resumable());
}

void SingleFileDownloadStream::stop(bool removeFile)
{
    if (connection) {
        connection->retire();
        connection = nullptr;
    }
    // A pause before a repeat, or the queued fileFinished, must
    // not act on a stream that has been told to stop.
    if (retryTimerObject)
        retryTimerObject->stop();
    ++finishToken;
    awaitingWrites = false;
    if (file) {
        // Drops what the worker still holds; what it wrote stays on disk.
        file.reset();
        if (removeFile)
            QFile::remove(destFilePath);
    }
    setState(StreamState::Unconnected);
}

QTimer &SingleFileDownloadStream::retryTimer()
{
    if (!retryTimerObject) {
        retryTimerObject = new QTimer(this);
        retryTimerObject->setSingleShot(true);
        connect(retryTimerObject, &QTimer::timeout, this,
                &SingleFileDownloadStream::onRepeatDownloadAttempt);
    }
    return *retryTimerObject;
}

void SingleFileDownloadStream::reportFinishedLater(quint64 token)
{
    // A posted call rather than a zero timer: Qt's glib loop, once it has
    // fired timers, runs them again only when nothing else is ready, so while
    // other transfers keep their sockets busy a timer waits.
    QMetaObject::invokeMethod(
        this,
        [this, token] {
            if (token == finishToken)
                emitFileFinished();
        },
        Qt::QueuedConnection);
}
