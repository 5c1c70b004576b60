#include "download/productdownloadsession.h"

#include "core/freespace.h"

#include "core/randomgenerator.h"

#include "buildsettings.h"
#include "transfer/downloadstreamfactory.h"
#include "transfer/filemd5.h"
#include "transfer/singlefiledownloadstream.h"

#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QSettings>
#include <QTimer>
#include <QUrl>

#include <limits>

namespace
{
// An unsigned decimal setting; text that is no such number reads as 0.
qulonglong readUnsigned(const QSettings &settings, const QString &key, qulonglong fallback)
{
    const QVariant value = settings.value(key);
    if (!value.isValid())
        return fallback;
    bool ok = false;
    const qulonglong number = value.toString().toULongLong(&ok, 10);
    return ok ? number : 0;
}

// A signed decimal setting; text that is no such number reads as 0.
qlonglong readSigned(const QSettings &settings, const QString &key, qlonglong fallback)
{
    const QVariant value = settings.value(key);
    if (!value.isValid())
        return fallback;
    bool ok = false;
    const qlonglong number = value.toString().toLongLong(&ok, 10);
    return ok ? number : 0;
}

// A list is a few MiB even for a large product; more is no list.
constexpr qint64 maxListSize = 64 * 1024 * 1024;
constexpr qint64 maxSignatureSize = 4 * 1024;
const QString signatureSuffix = QStringLiteral(".minisig");

QStringList trustedKeys(const QString &configured)
{
    QStringList keys =
        QString::fromLatin1(KVL_TRUSTED_KEYS).split(QLatin1Char(';'), Qt::SkipEmptyParts);
    keys += configured.split(QLatin1Char(','), Qt::SkipEmptyParts);
    for (QString &key : keys)
        key = key.trimmed();
    keys.removeAll(QString());
    return keys;
}

constexpr qulonglong maxInt = static_cast<qulonglong>(std::numeric_limits<int>::max());

// A count that is no signed 32-bit number reads as 0, like any other text
// that is no number; raising it to the largest count instead would try to
// create two billion stream records.
// Each stream holds a connection and buffers: more than this only costs memory.
constexpr int maxStreamCount = 64;

int clampStreamCount(qlonglong count)
{
    if (count < 1)
        return 1;
    return static_cast<int>(qMin<qlonglong>(count, maxStreamCount));
}

QString unsupportedSchemeText(const QUrl &url)
{
    const QString shown = url.toDisplayString(QUrl::RemovePassword);
    if (url.scheme().isEmpty())
        return QStringLiteral("no URL scheme in \"%1\" (http, https or ftp expected)").arg(shown);
    return QStringLiteral("unsupported URL scheme \"%1\" in \"%2\" (http, https or ftp expected)")
        .arg(url.scheme(), shown);
}
} // namespace

ProductDownloadSession::DownloadStream::~DownloadStream()
{
    delete stream;
}

ProductDownloadSession::ProductDownloadSession(const QString &rootPath) : rootDir(rootPath) {}

ProductDownloadSession::~ProductDownloadSession()
{
    check.reset();
    // What the stream objects still emit while going away would only reach a
    // dying session.
    for (const auto &record : streams) {
        if (record->stream)
            disconnect(record->stream, nullptr, this, nullptr);
    }
    streams.clear();
}

int ProductDownloadSession::getStreamMirrorIndex(int stream) const
{
    if (stream < 0 || stream >= static_cast<int>(streams.size()))
        return -1;
    return streams[stream]->mirrorIndex;
}

SingleFileDownloadStream *ProductDownloadSession::getStreamObject(int stream) const
{
    if (stream < 0 || stream >= static_cast<int>(streams.size()))
        return nullptr;
    return streams[stream]->stream;
}

bool ProductDownloadSession::initialize(const InitialParameters &initialParameters)
{
    parameters = initialParameters;
    mirrors.clear();

    QSettings mirrorsIni(parameters.mirrorsIniPath, QSettings::IniFormat);
    const int count = mirrorsIni.beginReadArray(QStringLiteral("mirrors"));
    for (int i = 0; i < count; ++i) {
        mirrorsIni.setArrayIndex(i);
        Mirror mirror;
        mirror.name = mirrorsIni.value(QStringLiteral("mirror")).toString();
        mirrors.append(mirror);
    }
    mirrorsIni.endArray();

    for (Mirror &mirror : mirrors) {
        mirrorsIni.beginGroup(mirror.name);
        QString url = mirrorsIni.value(QStringLiteral("url")).toString();
        if (!url.endsWith(QLatin1Char('/')))
            url += QLatin1Char('/');
        mirror.url = url + parameters.version;

        const qulonglong retries = readUnsigned(mirrorsIni, QStringLiteral("retries"), 5);
        mirror.retries = (retries == 0 || retries > maxInt) ? 5 : static_cast<int>(retries);
        const qulonglong timeout = readUnsigned(mirrorsIni, QStringLiteral("timeout"), 15);
        mirror.timeout = timeout > maxInt ? 15 : static_cast<int>(timeout);
        mirrorsIni.endGroup();
    }

    proxy.clear();
    transferSettings = TransferSettings();
    maxSpeed = 0;
    checkThreads = InstalledFileCheck::defaultThreadCount();
    streamCount = clampStreamCount(parameters.defaultStreamCount);
    listTimeout = 300;
    QString configuredKeys;
    if (!parameters.updateIniPath.isEmpty()) {
        QSettings updateIni(parameters.updateIniPath, QSettings::IniFormat);
        updateIni.beginGroup(QStringLiteral("update"));
        proxy = updateIni.value(QStringLiteral("proxy")).toString();
        const qlonglong streams =
            readSigned(updateIni, QStringLiteral("streams"), parameters.defaultStreamCount);
        streamCount = clampStreamCount(streams);
        if (streams > maxStreamCount)
            emit message(QStringLiteral("Streams limited to %1 (update.ini asks for %2)")
                             .arg(maxStreamCount)
                             .arg(streams));

        const qlonglong stall =
            readSigned(updateIni, QStringLiteral("stalltimeout"), transferSettings.stallTimeout);
        if (stall >= 1 && stall <= std::numeric_limits<int>::max())
            transferSettings.stallTimeout = static_cast<int>(stall);
        const QString caBundle = updateIni.value(QStringLiteral("cacert")).toString();
        if (!caBundle.isEmpty()) {
            // A relative bundle path belongs next to the file that names it.
            transferSettings.caBundle =
                QFileInfo(parameters.updateIniPath).absoluteDir().absoluteFilePath(caBundle);
        }
        // KB/s of 1000 bytes; no number, or too large a one, is no limit.
        const qulonglong kilobytes = readUnsigned(updateIni, QStringLiteral("maxspeed"), 0);
        if (kilobytes <= static_cast<qulonglong>(std::numeric_limits<qint64>::max() / 1000))
            maxSpeed = static_cast<qint64>(kilobytes) * 1000;
        transferSettings.maxReceiveSpeed = maxSpeed;
        const qlonglong threads = readSigned(updateIni, QStringLiteral("checkthreads"),
                                             InstalledFileCheck::defaultThreadCount());
        if (threads >= 1 && threads <= 64)
            checkThreads = static_cast<int>(threads);
        const qlonglong seconds = readSigned(updateIni, QStringLiteral("listtimeout"), 300);
        if (seconds >= 1 && seconds <= std::numeric_limits<int>::max() / 1000)
            listTimeout = static_cast<int>(seconds);
        // A single key reads back as text, several as a list.
        configuredKeys =
            updateIni.value(QStringLiteral("publickey")).toStringList().join(QLatin1Char(','));
        updateIni.endGroup();
    }
    verifier = ProductListVerifier(trustedKeys(configuredKeys));

    return !mirrors.isEmpty();
}

void ProductDownloadSession::startUpdate()
{
    if (started)
        return;
    started = true;
    arrangeStreams();
    state = Phase::Connecting;
    if (mirrors.isEmpty()) {
        // Nothing to connect to: end as if every mirror had failed, once the
        // caller's slot has returned.
        QTimer::singleShot(0, this, [this] {
            log(QStringLiteral("Stream 0 can't continue - all mirrors reported error"));
            endSession(true);
        });
        return;
    }
    bindStream(0, 0);
}

ProductDownloadSession::DownloadStream *ProductDownloadSession::createDownloadStream()
{
    auto record = std::make_unique<DownloadStream>();
    record->downloadDirectory = parameters.downloadDirectory;
    record->proxy = proxy;
    DownloadStream *created = record.get();
    streams.push_back(std::move(record));
    return created;
}

void ProductDownloadSession::arrangeStreams()
{
    const int count = streamCount < 1 ? 1 : streamCount;
    streams.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i)
        createDownloadStream();
}

void ProductDownloadSession::connectStreamObject(int streamIdx)
{
    using Stream = SingleFileDownloadStream;
    using Session = ProductDownloadSession;
    Stream *object = streams[streamIdx]->stream;
    // A report still queued when its object has been deleted or replaced
    // speaks for no stream of this session any more.
    const QPointer<Stream> sender(object);
    const auto tagged = [this, streamIdx, sender](auto handler) {
        return [this, streamIdx, sender, handler](auto... args) {
            if (!sender.isNull() && sender.data() == streams[streamIdx]->stream)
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
    DownloadStream &record = *streams[streamIdx];
    const Mirror &mirror = mirrors[mirrorIdx];
    const QUrl url(mirror.url);

    record.mirrorIndex = mirrorIdx;
    record.fileIndex = -1;

    // The factory may destroy the old object; a guarded pointer tells a kept
    // object from a new one even when the new one reuses the address.
    const QPointer<SingleFileDownloadStream> before(record.stream);
    if (!adjustDownloadStream(&record.stream, url, record.downloadDirectory)) {
        // Counts as a failed connection, reported from the event loop like
        // any other.
        const QString text = unsupportedSchemeText(url);
        QTimer::singleShot(0, this, [this, streamIdx, mirrorIdx, text] {
            if (!ended && streams[streamIdx]->mirrorIndex == mirrorIdx)
                onFailedToConnect(streamIdx, text);
        });
        return;
    }
    if (before.isNull() || before.data() != record.stream)
        connectStreamObject(streamIdx);

    record.stream->setTransferSettings(transferSettings);
    record.stream->initiateConnection(url, record.proxy, mirror.retries, mirror.timeout);
}

bool ProductDownloadSession::assignNextFile(int streamIdx)
{
    DownloadStream &record = *streams[streamIdx];
    const int f = getNextFileIndex();
    if (f < 0) {
        log(QStringLiteral("Stream %1 shutting down").arg(streamIdx));
        if (record.stream)
            record.stream->cancel();
        record.fileIndex = -1;
        record.mirrorIndex = -1;
        return false;
    }

    QString directory;
    QString fileName;
    QString checksum;
    unsigned long long fileSize = 0;
    if (!fileList.get(f, &directory, &fileName, &checksum, &fileSize)) {
        log(QStringLiteral("Fatal internal error"));
        return false;
    }
    record.fileIndex = f;
    record.stream->getFile(directory + QLatin1Char('/') + fileName, checksum,
                           static_cast<qint64>(fileSize));
    shareMaxSpeed();
    return true;
}

int ProductDownloadSession::getNextFileIndex()
{
    return fileList.getNextFileMarkPending();
}

int ProductDownloadSession::getNextMirror(int /*streamIdx*/) const
{
    const int n = mirrors.size();
    if (n == 0)
        return -1;
    const int start = randomNumber() % n;
    for (int k = 0; k < n; ++k) {
        const int j = (start + k) % n;
        if (!mirrors[j].failed)
            return j;
    }
    return -1;
}

bool ProductDownloadSession::isAnyStreamBound() const
{
    for (const auto &record : streams) {
        if (record->mirrorIndex >= 0)
            return true;
    }
    return false;
}

void ProductDownloadSession::changeStreamMirror(int streamIdx, MirrorChange reason)
{
    DownloadStream &record = *streams[streamIdx];
    const bool failed = reason == MirrorChange::MirrorFailed;
    if (failed && record.mirrorIndex >= 0)
        mirrors[record.mirrorIndex].failed = true;
    if (record.fileIndex >= 0) {
        fileList.resetPendingMark(record.fileIndex);
        record.fileIndex = -1;
    }
    const int m = getNextMirror(streamIdx);
    if (record.stream)
        record.stream->cancel();
    record.mirrorIndex = -1;

    if (m >= 0) {
        if (failed) {
            log(QStringLiteral("Stream %1 change mirror to %2").arg(streamIdx).arg(m));
        } else {
            log(QStringLiteral("Stream %1 change mirror to %2")
                    .arg(streamIdx)
                    .arg(QUrl(mirrors[m].url).toDisplayString(QUrl::RemovePassword)));
        }
        bindStream(streamIdx, m);
        if (failed)
            emit streamSwitchMirror(streamIdx);
        return;
    }
    // No mirror to go to: the record leaves, its file went back to the pool,
    // and the session ends when it was the last one working.
    log(QStringLiteral("Stream %1 can't continue - all mirrors reported error").arg(streamIdx));
    if (!isAnyStreamBound())
        endSession(true);
}

void ProductDownloadSession::onStreamMessage(int streamIdx, QString text)
{
    if (ended)
        return;
    log(tr("Stream %1: %2").arg(streamIdx).arg(text));
}

void ProductDownloadSession::onFailedToConnect(int streamIdx, const QString &text)
{
    // A record that has left its mirror no longer speaks for it.
    if (ended || streams[streamIdx]->mirrorIndex < 0)
        return;
    reportStreamError(streamIdx, tr("Stream %1 got error %2").arg(streamIdx).arg(text), text);
    changeStreamMirror(streamIdx, MirrorChange::MirrorFailed);
}

void ProductDownloadSession::onConnected(int streamIdx)
{
    DownloadStream &record = *streams[streamIdx];
    if (ended || record.mirrorIndex < 0)
        return;
    log(QStringLiteral("Stream %1 connected").arg(streamIdx));
    // A stream connected during the check is given its file when it ends.
    if (state == Phase::Downloading && !isChecking()) {
        if (record.stream && record.stream->getState() == StreamState::Connected &&
            record.fileIndex < 0)
            assignNextFile(streamIdx);
    } else if (state == Phase::Connecting && streamIdx == 0) {
        retrieveSessionState();
    }
}

void ProductDownloadSession::onDisconnected(int streamIdx)
{
    DownloadStream &record = *streams[streamIdx];
    if (ended || record.mirrorIndex < 0)
        return;
    // The file list went with the connection: ask for it again once the
    // stream is connected, or nothing would ever request it.
    if (state == Phase::RetrievingList)
        state = Phase::Connecting;
    changeStreamMirror(streamIdx, MirrorChange::ConnectionLost);
}

void ProductDownloadSession::onProgressCount(int, qint64, qint64)
{
    // The check reports its own progress until it ends.
    if (ended || isChecking())
        return;
    // Streams that have ended or paused since leave their share to the
    // others at the next report.
    shareMaxSpeed();
    emitProgress();
}

void ProductDownloadSession::shareMaxSpeed()
{
    if (maxSpeed <= 0)
        return;
    qint64 receiving = 0;
    for (const auto &record : streams) {
        if (record->stream && record->stream->isReceiving())
            ++receiving;
    }
    const qint64 share = qMax<qint64>(1, maxSpeed / qMax<qint64>(1, receiving));
    for (const auto &record : streams) {
        if (record->stream)
            record->stream->setReceiveSpeedLimit(share);
    }
}

void ProductDownloadSession::emitProgress()
{
    quint64 done = fileList.downloadedSize;
    for (const auto &record : streams) {
        if (record->fileIndex < 0 || !record->stream)
            continue;
        quint64 received = 0;
        record->stream->getProgress(&received, nullptr);
        done += received;
    }
    emit progressCount(done, fileList.totalSize);
}

void ProductDownloadSession::onFileFinished(int streamIdx)
{
    DownloadStream &record = *streams[streamIdx];
    if (ended || record.mirrorIndex < 0)
        return;
    if (state == Phase::RetrievingList) {
        if (streamIdx == 0)
            onListPartFinished();
        return;
    }
    if (state != Phase::Downloading || record.fileIndex < 0 || isChecking())
        return;

    const int f = record.fileIndex;
    record.fileIndex = -1;
    fileList.markReady(f);
    emitProgress();
    if (fileList.downloadedCount < fileList.getSize()) {
        QString fileName;
        fileList.get(f, nullptr, &fileName, nullptr, nullptr);
        log(QStringLiteral("Stream %1, %2 OK").arg(streamIdx).arg(fileName));
        assignNextFile(streamIdx);
    } else {
        log(QStringLiteral("Download finished."));
        endSession(false);
    }
}

void ProductDownloadSession::onFileError(int streamIdx, StreamError kind, const QString &text)
{
    DownloadStream &record = *streams[streamIdx];
    if (ended || record.mirrorIndex < 0)
        return;
    if (state == Phase::RetrievingList && streamIdx == 0 && fetchingSignature &&
        kind == StreamError::RequestFailed) {
        failListRequest(QStringLiteral("signature missing"));
        return;
    }
    if (state == Phase::RetrievingList)
        state = Phase::Connecting;

    switch (kind) {
    case StreamError::WrongChecksum:
    case StreamError::WrongLength:
    case StreamError::RequestFailed:
        reportStreamError(streamIdx,
                          QStringLiteral("Stream %1 reported error: %2").arg(streamIdx).arg(text),
                          text);
        changeStreamMirror(streamIdx, MirrorChange::MirrorFailed);
        break;
    case StreamError::LocalFile:
        // The download directory cannot take files: no mirror can help, so
        // the session stops and the owner may offer to start again.
        reportStreamError(streamIdx,
                          QStringLiteral("Stream %1 reported error: %2").arg(streamIdx).arg(text),
                          text);
        if (record.fileIndex >= 0) {
            fileList.resetPendingMark(record.fileIndex);
            record.fileIndex = -1;
        }
        endSession(true);
        break;
    }
}

void ProductDownloadSession::retrieveSessionState()
{
    state = Phase::RetrievingList;
    DownloadStream &record = *streams[0];
    record.fileIndex = -1;
    fetchingSignature = false;
    listVerified = false;
    listPath.clear();
    // Without a checksum the length is only a cap: the stream stops there.
    record.stream->getFile(parameters.clientType + QStringLiteral(".ini"), QString(), maxListSize);
    shareMaxSpeed();
    const int request = ++listRequest;
    QTimer::singleShot(listTimeout * 1000, this, [this, request] { onListTimeout(request); });
}

void ProductDownloadSession::onListPartFinished()
{
    const QString partPath = streams[0]->stream->getDestFilePath();
    if (!fetchingSignature) {
        listPath = partPath;
        if (QFileInfo(listPath).size() > maxListSize) {
            failListRequest(QStringLiteral("product list larger than 64 MiB"));
            return;
        }
        if (!verifier.hasKeys()) {
            ++listRequest;
            if (!unsignedNoted)
                log(QStringLiteral("Product list is not signed: no trusted key configured"));
            unsignedNoted = true;
            onFileListRetrieved();
            return;
        }
        fetchingSignature = true;
        streams[0]->stream->getFile(parameters.clientType + QStringLiteral(".ini") +
                                        signatureSuffix,
                                    QString(), maxSignatureSize);
        const int request = ++listRequest;
        QTimer::singleShot(listTimeout * 1000, this, [this, request] { onListTimeout(request); });
        return;
    }

    ++listRequest;
    const QString &signaturePath = partPath;
    QFile signature(signaturePath);
    if (signature.size() > maxSignatureSize) {
        failListRequest(QStringLiteral("product list signature larger than 4 KiB"));
        return;
    }
    QFile list(listPath);
    if (!signature.open(QIODevice::ReadOnly) || !list.open(QIODevice::ReadOnly)) {
        failListRequest(QStringLiteral("cannot read %1 back").arg(listPath));
        return;
    }
    const ProductListVerifier::Result result = verifier.verify(
        list.readAll(), signature.readAll(), parameters.version, parameters.clientType);
    signature.close();
    QFile::remove(signaturePath);
    if (!result.verified) {
        failListRequest(result.reason);
        return;
    }
    listVerified = true;
    log(QStringLiteral("Product list signature verified (key %1)").arg(result.keyId));
    onFileListRetrieved();
}

void ProductDownloadSession::failListRequest(const QString &reason)
{
    ++listRequest;
    // An unverified or cut list is never read, so it does not stay either.
    if (streams[0]->stream)
        QFile::remove(streams[0]->stream->getDestFilePath());
    if (!listPath.isEmpty())
        QFile::remove(listPath);
    fetchingSignature = false;
    state = Phase::Connecting;
    reportStreamError(0, QStringLiteral("Stream %1 reported error: %2").arg(0).arg(reason), reason);
    changeStreamMirror(0, MirrorChange::MirrorFailed);
}

void ProductDownloadSession::onListTimeout(int request)
{
    if (ended || request != listRequest || state != Phase::RetrievingList)
        return;
    failListRequest(
        fetchingSignature
            ? QStringLiteral("product list signature not received within %1 s").arg(listTimeout)
            : QStringLiteral("product list not received within %1 s").arg(listTimeout));
}

void ProductDownloadSession::onFileListRetrieved()
{
    log(QStringLiteral("Download file list retrieved."));
    state = Phase::Downloading;
    if (checkAllFiles(listPath))
        return; // goes on in onCheckFinished
    // What this mirror served is no list (an HTML page reads as one without
    // entries): a failed request, so the list is asked for elsewhere.
    fileList = MarkedFileList();
    state = Phase::Connecting;
    const QString unreadable = QStringLiteral("no readable file list from this mirror");
    reportStreamError(0, QStringLiteral("Stream 0 reported error: ") + unreadable, unreadable);
    changeStreamMirror(0, MirrorChange::MirrorFailed);
}

bool ProductDownloadSession::isChecking() const
{
    return checking;
}

bool ProductDownloadSession::checkAllFiles(const QString &path)
{
    if (path.isEmpty())
        return false;
    if (!fileList.initializeByProductIni(path) || fileList.getSize() == 0) {
        log(tr("Unable to initialize session with %1.").arg(path));
        return false;
    }
    checking = true;
    emit progressCount(0, fileList.totalSize);

    fileList.resetMarks();
    checkDone = 0;
    checkedCount = 0;
    if (!check) {
        check = std::make_unique<InstalledFileCheck>();
        check->setThreadCount(checkThreads);
        connect(check.get(), &InstalledFileCheck::fileChecked, this,
                &ProductDownloadSession::onFileChecked);
        connect(check.get(), &InstalledFileCheck::finished, this,
                &ProductDownloadSession::onCheckFinished);
    }
    check->start(rootDir.absolutePath(), parameters.downloadDirectory, &fileList);
    return true;
}

void ProductDownloadSession::onRetryScheduled(int streamIdx, int attempt, int retries, int seconds)
{
    if (!ended)
        emit streamRetrying(streamIdx, attempt, retries, seconds);
}

void ProductDownloadSession::onFileChecked(int index, InstalledFileCheck::Result result)
{
    if (ended)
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
    checking = false;
    if (ended)
        return;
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
        endSession(false);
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
        endSession(true);
        return;
    }
    emit progressCount(fileList.downloadedSize, fileList.totalSize);

    const int n = mirrors.size();
    int m = 0;
    for (int i = 0; i < static_cast<int>(streams.size()); ++i) {
        if (streams[i]->mirrorIndex >= 0)
            continue;
        bindStream(i, m);
        m = (m + 1) % n;
    }
    for (int i = 0; i < static_cast<int>(streams.size()) && !ended; ++i) {
        DownloadStream &record = *streams[i];
        if (record.mirrorIndex >= 0 && record.fileIndex < 0 && record.stream &&
            record.stream->getState() == StreamState::Connected)
            assignNextFile(i);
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

void ProductDownloadSession::endSession(bool cancelled)
{
    if (ended)
        return;
    ended = true;
    if (check)
        check->cancel();
    // Streams still connecting or fetching have nothing left to do for us.
    for (const auto &record : streams) {
        if (record->stream)
            record->stream->cancel();
    }
    if (cancelled)
        emit processCancelled();
    else
        emit downloadFinished();
}
