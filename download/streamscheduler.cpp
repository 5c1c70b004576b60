/*
 * Keeps a set of slots, each pairing a stream object with a mirror and a file. Mirrors and
 * settings are set first, then the slots are created and bound; assignNextFile() gives a bound
 * slot its file, noteDeliveries() feeds the received bytes into the mirror pool, and leaveMirror()
 * returns the file and names the mirror to bind next. Mirror numbers index both mirrorList and the
 * pool, and -1 in a slot stands for none. The file list is used without a null check, so it must
 * be set before files are handed out or given back.
 */
#include "download/streamscheduler.h"

#include "core/randomgenerator.h"
#include "download/markedfilelist.h"
#include "download/segmentplan.h"
#include "transfer/downloadstreamfactory.h"
#include "transfer/singlefiledownloadstream.h"

#include <QPointer>
#include <QUrl>

namespace
{
QString unsupportedSchemeText(const QUrl &url)
{
    // The text goes back to the caller for display, so a password in the URL is left out.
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
    // The pool is sized to the list so that one index serves both. Slots that are still bound
    // would keep numbers from the old list.
    health.reset(mirrors.size());
}

void StreamScheduler::setStreamSettings(const QString &directory, const QString &proxyUrl,
                                        const TransferSettings &transfer, qint64 bytesPerSecond)
{
    downloadDirectory = directory;
    proxy = proxyUrl;
    transferSettings = transfer;
    maxSpeed = bytesPerSecond;
}

// Each slot copies the directory and proxy here, so setStreamSettings() has to come before; the
// transfer settings are read later, at each bind(). A second call adds slots to those already
// there.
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
    // An index out of range, such as the -1 of an unbound slot, does not count as failed.
    return mirror >= 0 && mirror < health.count() && !health.isUsable(mirror);
}

void StreamScheduler::markMirrorFailed(int mirror)
{
    health.markGivenUp(mirror);
}

int StreamScheduler::chooseMirror(int current, qint64 bytes) const
{
    // Another connection costs a round trip or two; a mirror must be
    // clearly faster to be worth it.
    constexpr double switchSeconds = 0.05;
    constexpr double margin = 1.2;
    constexpr double silentSeconds = 1e9;
    const bool currentFine = health.isHealthy(current);
    // A bestSeconds of -1 means that there is no healthy current mirror or that it has not been
    // measured. In the second case the stream stays where it is, as the comparison below needs a
    // bestSeconds of at least 0.
    const double here = currentFine ? health.expectedSeconds(current, bytes) : -1;
    int best = currentFine ? current : -1;
    double bestSeconds = here;
    for (int m = 0; m < health.count(); ++m) {
        if (m == current || !health.isHealthy(m))
            continue;
        const double there = health.expectedSeconds(m, bytes);
        // Unknown beats a mirror that was measured silent.
        if (there < 0 && (best < 0 || bestSeconds < silentSeconds))
            continue;
        // An unmeasured mirror gets half the silent time, so it wins against a silent one (5e8 *
        // 1.2 is below 1e9) and still loses to a mirror with a realistic estimate.
        const double cost = there < 0 ? silentSeconds / 2 : there + switchSeconds;
        // With 10 s expected here, a mirror at 8 s costs 8.05 and 8.05 * 1.2 = 9.66 wins, while
        // one at 8.5 s gives 10.26 and does not. Without a healthy current mirror the first
        // measured one is taken with no margin.
        if (best < 0 || (bestSeconds >= 0 && cost * margin < bestSeconds)) {
            best = m;
            bestSeconds = cost;
        }
    }
    if (best < 0)
        best = drawMirror(current);
    return best;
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
        // The modulo lets start be one past the end, as planBindings() may pass it. With no
        // mirrors the loop does not run, so nothing is divided by zero.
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
    // With streams bound to {-1, 0, -1, -1} and only mirror 1 of three failed, the plan is {0, -1,
    // 2, 0}: the turn moves on past each mirror given out and wraps round.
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

    // Set before the scheme is checked, so a refused slot still names its mirror and leaveMirror()
    // can mark that one. A file the slot still holds must go through releaseFile() first, or its
    // index is lost here.
    record.mirrorIndex = mirrorIdx;
    record.fileIndex = -1;

    // The factory may destroy the old object; a guarded pointer tells a kept
    // object from a new one even when the new one reuses the address.
    const QPointer<SingleFileDownloadStream> before(record.stream);
    if (!adjustDownloadStream(&record.stream, url, record.downloadDirectory))
        return unsupportedSchemeText(url);
    if (before.isNull() || before.data() != record.stream)
        emit streamCreated(stream);

    // A copy, so that one mirror's HTTP/2 setting does not carry over to streams on other mirrors.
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
    // Failing mirrors are left out while a healthy one is there, given-up
    // and backing-off ones always.
    const bool anyHealthy = health.healthyCount() > 0;
    QVector<bool> failed(health.count());
    for (int m = 0; m < failed.size(); ++m)
        failed[m] = anyHealthy ? !health.isHealthy(m) : !health.isUsable(m);
    const QVector<int> plan = planBindings(bound, failed);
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

int StreamScheduler::drawMirror(int except) const
{
    const int n = mirrorList.size();
    // Also keeps the modulo below from dividing by zero.
    if (n == 0)
        return -1;
    const int fastest = health.fastestMeasured(except);
    if (fastest >= 0)
        return fastest;
    QVector<bool> unhealthy(n);
    QVector<bool> unusable(n);
    for (int m = 0; m < n; ++m) {
        unhealthy[m] = m == except || !health.isHealthy(m);
        // Unlike above, except is not left out here: when no other mirror is healthy, the stream
        // may go back to the one it came from if that is still usable.
        unusable[m] = !health.isUsable(m);
    }
    const int start = static_cast<int>(randomNumber() % n);
    const int healthy = healthyMirrorFrom(unhealthy, start);
    if (healthy >= 0)
        return healthy;
    return healthyMirrorFrom(unusable, start);
}

int StreamScheduler::leaveMirror(int stream, Leave reason)
{
    StreamSlot &record = slot(stream);
    const int from = record.mirrorIndex;
    // The mirror is marked before the draw, so that drawMirror() already sees its new state.
    if (reason == Leave::MirrorFailed)
        markMirrorFailed(from);
    else if (reason == Leave::MirrorFailing)
        health.markFailing(from);
    // Comes before the cancel because it asks the stream how much of its part is synced.
    releaseFile(stream);
    // After a lost connection nothing is excluded, so the same mirror may be drawn again.
    const int next = drawMirror(reason == Leave::ConnectionLost ? -1 : from);
    // What arrived stays: the file continues from there on the next mirror,
    // when its validator allows (see SingleFileDownloadStream).
    if (record.stream)
        record.stream->cancelKeepingPart();
    // The slot is left unbound; the caller still has to bind it to the returned mirror.
    record.mirrorIndex = -1;
    return next;
}

StreamScheduler::Handout StreamScheduler::assignNextFile(int stream)
{
    StreamSlot &record = slot(stream);
    // This call also marks the file as pending, so no other stream gets it until releaseFile()
    // resets the mark.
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
    QString path = directory + QLatin1Char('/') + fileName;
    qint64 size = static_cast<qint64>(fileSize);
    // The hook changes the listed values in place, so a file it leaves alone is fetched as listed.
    if (substitute)
        substitute(f, &path, &checksum, &size);
    record.fileIndex = f;
    record.segment = -1;
    record.fileStartMs = health.nowMs();
    record.lastGrowthMs = record.fileStartMs;
    record.firstGrowthMs = -1;
    record.stream->getFile(path, checksum, size);
    shareMaxSpeed();
    // Read after getFile(), so bytes kept from an earlier attempt form the starting count and are
    // not credited to the mirror as a delivery.
    quint64 already = 0;
    record.stream->getProgress(&already, nullptr);
    record.startBytes = already;
    record.lastBytes = already;
    return Handout::Assigned;
}

void StreamScheduler::noteDeliveries()
{
    const qint64 now = health.nowMs();
    for (const auto &record : streamSlots) {
        if (record->mirrorIndex < 0 || !record->stream)
            continue;
        quint64 received = 0;
        record->stream->getProgress(&received, nullptr);
        if (received > record->lastBytes) {
            health.noteDelivery(record->mirrorIndex,
                                static_cast<qint64>(received - record->lastBytes));
            record->lastGrowthMs = now;
            // The first byte came some time after the last look, and not before the handout. With
            // a handout at 1000, a last look at 1400 and growth seen at 1500, the transfer is
            // timed from 1400.
            if (record->firstGrowthMs < 0)
                record->firstGrowthMs = qMax(record->fileStartMs, lastNoteMs);
        }
        // Taken over even when the count went down, so a restarted transfer is measured from its
        // new count and the unsigned difference above cannot wrap.
        record->lastBytes = received;
    }
    lastNoteMs = now;
}

qint64 StreamScheduler::nextFileSize()
{
    const int f = files->getNextFileMarkPending();
    if (f < 0)
        return -1;
    // The list gives out a file only by marking it, so the mark is taken back at once to leave the
    // file available.
    files->resetPendingMark(f);
    unsigned long long size = 0;
    files->get(f, nullptr, nullptr, nullptr, &size);
    qint64 bytes = static_cast<qint64>(size);
    QString path;
    QString checksum;
    if (substitute)
        substitute(f, &path, &checksum, &bytes);
    return bytes;
}

void StreamScheduler::releaseFile(int stream)
{
    StreamSlot &record = slot(stream);
    // A part goes back to the segment plan with the bytes already synced, a whole file to the
    // list. A slot without a file is left as it is.
    if (record.segment >= 0) {
        // The file stays handed out, to its other parts.
        if (segments)
            segments->releasePart(record.fileIndex, record.segment,
                                  record.stream ? record.stream->segmentSynced() : 0);
        record.segment = -1;
        record.fileIndex = -1;
    } else if (record.fileIndex >= 0) {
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
    // A limit of 1000000 with 4 receiving streams gives 250000 each. The inner minimum avoids a
    // division by zero when none receives; the outer one keeps a tiny limit from becoming 0.
    const qint64 share = qMax<qint64>(1, maxSpeed / qMax<qint64>(1, receiving));
    for (const auto &record : streamSlots) {
        // Idle streams get the share too, so they are already limited when they start to receive.
        if (record->stream)
            record->stream->setReceiveSpeedLimit(share);
    }
}

quint64 StreamScheduler::bytesInFlight() const
{
    quint64 done = 0;
    for (const auto &record : streamSlots) {
        // Slots without a file are skipped, so what a stream still reports of a finished one is
        // not counted.
        if (record->fileIndex < 0 || !record->stream)
            continue;
        quint64 received = 0;
        record->stream->getProgress(&received, nullptr);
        done += received;
    }
    return done;
}

// Gives no file back to the list and unbinds no slot itself; releaseFile() and leaveMirror() do
// that.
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
        // Null for signal and slot matches every connection from this stream to receiver; other
        // receivers keep theirs.
        if (record->stream)
            disconnect(record->stream, nullptr, receiver, nullptr);
    }
}
