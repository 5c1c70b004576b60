#include "download/streamscheduler.h"

#include "core/randomgenerator.h"
#include "download/markedfilelist.h"
#include "transfer/downloadstreamfactory.h"
#include "transfer/singlefiledownloadstream.h"

#include <QPointer>
#include <QUrl>

namespace
{
QString unsupportedSchemeText(const QUrl &url)
{
    const QString shown = url.toDisplayString(QUrl::RemovePassword);
    if (url.scheme().isEmpty())
        return QStringLiteral("no URL scheme in \"%1\" (http, https or ftp expected)").arg(shown);
    return QStringLiteral("unsupported URL scheme \"%1\" in \"%2\" (http, https or ftp expected)")
        .arg(url.scheme(), shown);
}
} // namespace

StreamScheduler::StreamScheduler(QObject *parent) : QObject(parent) {}

StreamScheduler::~StreamScheduler() = default;

void StreamScheduler::setMirrors(const QVector<SessionSettings::Mirror> &mirrors)
{
    mirrorList = mirrors;
    failedMirrors = QVector<bool>(mirrors.size(), false);
}

void StreamScheduler::setStreamSettings(const QString &directory, const QString &proxyUrl,
                                        const TransferSettings &transfer, qint64 bytesPerSecond)
{
    downloadDirectory = directory;
    proxy = proxyUrl;
    transferSettings = transfer;
    maxSpeed = bytesPerSecond;
}

void StreamScheduler::createSlots(int count)
{
    streamSlots.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        auto created = std::make_unique<StreamSlot>();
        created->downloadDirectory = downloadDirectory;
        created->proxy = proxy;
        streamSlots.push_back(std::move(created));
    }
}

bool StreamScheduler::isMirrorFailed(int mirror) const
{
    return mirror >= 0 && mirror < failedMirrors.size() && failedMirrors[mirror];
}

void StreamScheduler::markMirrorFailed(int mirror)
{
    if (mirror >= 0 && mirror < failedMirrors.size())
        failedMirrors[mirror] = true;
}

SingleFileDownloadStream *StreamScheduler::streamObject(int stream) const
{
    if (stream < 0 || stream >= slotCount())
        return nullptr;
    return slot(stream).stream;
}

int StreamScheduler::mirrorOf(int stream) const
{
    if (stream < 0 || stream >= slotCount())
        return -1;
    return slot(stream).mirrorIndex;
}

bool StreamScheduler::isAnyStreamBound() const
{
    for (const auto &record : streamSlots) {
        if (record->mirrorIndex >= 0)
            return true;
    }
    return false;
}

int StreamScheduler::healthyMirrorFrom(const QVector<bool> &failed, int start)
{
    const int n = failed.size();
    for (int k = 0; k < n; ++k) {
        const int j = (start + k) % n;
        if (!failed[j])
            return j;
    }
    return -1;
}

QVector<int> StreamScheduler::planBindings(const QVector<int> &boundMirrors,
                                           const QVector<bool> &failed)
{
    QVector<int> plan(boundMirrors.size(), -1);
    int next = 0;
    for (int i = 0; i < boundMirrors.size(); ++i) {
        if (boundMirrors[i] >= 0)
            continue;
        const int m = healthyMirrorFrom(failed, next);
        if (m < 0)
            break;
        plan[i] = m;
        next = m + 1;
    }
    return plan;
}

QString StreamScheduler::bind(int stream, int mirrorIdx)
{
    StreamSlot &record = slot(stream);
    const SessionSettings::Mirror &mirror = mirrorList[mirrorIdx];
    const QUrl url(mirror.url);

    record.mirrorIndex = mirrorIdx;
    record.fileIndex = -1;

    // The factory may destroy the old object; a guarded pointer tells a kept
    // object from a new one even when the new one reuses the address.
    const QPointer<SingleFileDownloadStream> before(record.stream);
    if (!adjustDownloadStream(&record.stream, url, record.downloadDirectory))
        return unsupportedSchemeText(url);
    if (before.isNull() || before.data() != record.stream)
        emit streamCreated(stream);

    TransferSettings transfer = transferSettings;
    transfer.http2PriorKnowledge = mirror.http2Prior;
    record.stream->setTransferSettings(transfer);
    record.stream->initiateConnection(url, record.proxy, mirror.retries, mirror.timeout);
    return QString();
}

QVector<QPair<int, QString>> StreamScheduler::bindIdleStreams()
{
    QVector<int> bound;
    bound.reserve(slotCount());
    for (const auto &record : streamSlots)
        bound.append(record->mirrorIndex);
    const QVector<int> plan = planBindings(bound, failedMirrors);
    QVector<QPair<int, QString>> refused;
    for (int i = 0; i < plan.size(); ++i) {
        if (plan[i] < 0)
            continue;
        const QString error = bind(i, plan[i]);
        if (!error.isEmpty())
            refused.append({i, error});
    }
    return refused;
}

int StreamScheduler::drawMirror() const
{
    const int n = mirrorList.size();
    if (n == 0)
        return -1;
    return healthyMirrorFrom(failedMirrors, static_cast<int>(randomNumber() % n));
}

int StreamScheduler::leaveMirror(int stream, Leave reason)
{
    StreamSlot &record = slot(stream);
    if (reason == Leave::MirrorFailed)
        markMirrorFailed(record.mirrorIndex);
    releaseFile(stream);
    const int next = drawMirror();
    if (record.stream)
        record.stream->cancel();
    record.mirrorIndex = -1;
    return next;
}

StreamScheduler::Handout StreamScheduler::assignNextFile(int stream)
{
    StreamSlot &record = slot(stream);
    const int f = files->getNextFileMarkPending();
    if (f < 0) {
        emit message(QStringLiteral("Stream %1 shutting down").arg(stream));
        if (record.stream)
            record.stream->cancel();
        record.fileIndex = -1;
        record.mirrorIndex = -1;
        return Handout::NoneLeft;
    }

    QString directory;
    QString fileName;
    QString checksum;
    unsigned long long fileSize = 0;
    if (!files->get(f, &directory, &fileName, &checksum, &fileSize)) {
        emit message(QStringLiteral("Fatal internal error"));
        return Handout::Broken;
    }
    record.fileIndex = f;
    record.stream->getFile(directory + QLatin1Char('/') + fileName, checksum,
                           static_cast<qint64>(fileSize));
    shareMaxSpeed();
    return Handout::Assigned;
}

void StreamScheduler::releaseFile(int stream)
{
    StreamSlot &record = slot(stream);
    if (record.fileIndex >= 0) {
        files->resetPendingMark(record.fileIndex);
        record.fileIndex = -1;
    }
}

void StreamScheduler::shareMaxSpeed()
{
    if (maxSpeed <= 0)
        return;
    qint64 receiving = 0;
    for (const auto &record : streamSlots) {
        if (record->stream && record->stream->isReceiving())
            ++receiving;
    }
    const qint64 share = qMax<qint64>(1, maxSpeed / qMax<qint64>(1, receiving));
    for (const auto &record : streamSlots) {
        if (record->stream)
            record->stream->setReceiveSpeedLimit(share);
    }
}

quint64 StreamScheduler::bytesInFlight() const
{
    quint64 done = 0;
    for (const auto &record : streamSlots) {
        if (record->fileIndex < 0 || !record->stream)
            continue;
        quint64 received = 0;
        record->stream->getProgress(&received, nullptr);
        done += received;
    }
    return done;
}

void StreamScheduler::cancelAll()
{
    for (const auto &record : streamSlots) {
        if (record->stream)
            record->stream->cancel();
    }
}

void StreamScheduler::disconnectStreams(QObject *receiver)
{
    for (const auto &record : streamSlots) {
        if (record->stream)
            disconnect(record->stream, nullptr, receiver, nullptr);
    }
}
