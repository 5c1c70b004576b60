#include "transfer/curlconnection.h"

#include "transfer/transfererrortext.h"

#include <QFile>
#include <QPointer>
#include <QTimer>

#include <curl/curl.h>

namespace
{

// Progress is reported at most this often, and once more at the end.
constexpr qint64 progressIntervalMs = 100;
constexpr long connectTimeoutSeconds = 30;
constexpr long stallBytesPerSecond = 100;

QString defaultCaPath()
{
    // Trusting an extra bundle must not drop the system's certificates:
    // libcurl takes them from this directory as well.
    static const QString path = [] {
        QString found;
        if (CURL *probe = curl_easy_init()) {
            char *capath = nullptr;
            if (curl_easy_getinfo(probe, CURLINFO_CAPATH, &capath) == CURLE_OK && capath)
                found = QString::fromUtf8(capath);
            curl_easy_cleanup(probe);
        }
        return found.isEmpty() ? QStringLiteral("/etc/ssl/certs") : found;
    }();
    return path;
}

// Stall detection must not take a transfer that is slow by our own limit
// for a stalled one.
long stallSpeedFor(qint64 maxReceiveSpeed)
{
    if (maxReceiveSpeed <= 0)
        return stallBytesPerSecond;
    return static_cast<long>(qBound(qint64(1), maxReceiveSpeed / 2, qint64(stallBytesPerSecond)));
}

void applyReceiveSpeed(CURL *h, qint64 bytesPerSecond, int stallTimeout)
{
    curl_easy_setopt(h, CURLOPT_MAX_RECV_SPEED_LARGE,
                     static_cast<curl_off_t>(bytesPerSecond > 0 ? bytesPerSecond : 0));
    if (stallTimeout > 0)
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, stallSpeedFor(bytesPerSecond));
}
} // namespace

struct CurlConnection::Callbacks {
    static size_t write(char *data, size_t size, size_t count, void *userp)
    {
        return static_cast<CurlConnection *>(userp)->onBody(data, size * count);
    }
    static size_t header(char *data, size_t size, size_t count, void *userp)
    {
        auto *self = static_cast<CurlConnection *>(userp);
        const size_t length = size * count;
        const QString stop = self->onHeaderLine(QByteArray::fromRawData(data, qsizetype(length)));
        if (!stop.isEmpty()) {
            self->abortReason = stop;
            return 0;
        }
        return length;
    }
    static int progress(void *userp, curl_off_t dlTotal, curl_off_t, curl_off_t, curl_off_t)
    {
        static_cast<CurlConnection *>(userp)->announced = dlTotal;
        return 0;
    }
};

void CurlConnection::EasyDeleter::operator()(void *handle) const
{
    if (CurlMultiDriver *driver = CurlMultiDriver::instance())
        driver->removeTransfer(handle);
    curl_easy_cleanup(handle);
}

CurlConnection::CurlConnection(QObject *parent) : QObject(parent)
{
    CurlMultiDriver::instance();
    easy.reset(curl_easy_init());
    errorBuffer[0] = 0;
}

CurlConnection::~CurlConnection() = default;

void CurlConnection::clearPendingRequests()
{
    queue.clear();
}

void CurlConnection::abort()
{
    if (!current)
        return;
    if (CurlMultiDriver *driver = CurlMultiDriver::instance())
        driver->removeTransfer(easy.get());
    current.reset();
    scheduleStart();
}

int CurlConnection::get(const QString &path, DownloadSink *sink, qint64 maxBytes, qint64 resumeFrom,
                        const QByteArray &ifRange)
{
    Request r;
    r.type = R_FETCH;
    r.path = path;
    r.sink = sink;
    r.maxBytes = maxBytes;
    r.resumeFrom = resumeFrom;
    r.ifRange = ifRange;
    return enqueue(r);
}

int CurlConnection::getRange(const QString &path, DownloadSink *sink, qint64 from, qint64 to)
{
    Request r;
    r.type = R_FETCH;
    r.path = path;
    r.sink = sink;
    r.resumeFrom = from;
    r.rangeEnd = to;
    return enqueue(r);
}

void CurlConnection::retire()
{
    blockSignals(true);
    clearPendingRequests();
    abort();
    deleteLater();
}

int CurlConnection::enqueue(Request request)
{
    request.id = nextId++;
    queue.push_back(request);
    scheduleStart();
    return request.id;
}

int CurlConnection::enqueue(RequestType type, int tag)
{
    Request r;
    r.type = type;
    r.tag = tag;
    return enqueue(r);
}

QString CurlConnection::setRequestUrl(QUrl url, const QString &path, const char *protocols)
{
    url.setPath(path, QUrl::DecodedMode);
    if (!url.isValid())
        return QStringLiteral("Invalid URL for %1").arg(path);
    CURL *h = easy.get();
    curl_easy_setopt(h, CURLOPT_URL, url.toEncoded().constData());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols);
    return QString();
}

void CurlConnection::scheduleStart()
{
    if (startScheduled || current || queue.empty())
        return;
    startScheduled = true;
    const qint64 waitMs = qBound(qint64(0), nextStartAllowed.remainingTime(), qint64(3600 * 1000));
    // Posted rather than a zero timer, which the loop holds back while other
    // transfers keep their sockets busy (see SingleFileDownloadStream).
    if (waitMs == 0)
        QMetaObject::invokeMethod(this, &CurlConnection::startNext, Qt::QueuedConnection);
    else
        QTimer::singleShot(static_cast<int>(waitMs), this, &CurlConnection::startNext);
}

void CurlConnection::startNext()
{
    startScheduled = false;
    if (current || queue.empty())
        return;
    current = queue.front();
    queue.pop_front();
    if (!refusal.isEmpty()) {
        finish(refusal);
        return;
    }
    if (current->type == R_IMMEDIATE) {
        finish(immediateResult(*current));
        return;
    }
    if (!easy) {
        finish(QStringLiteral("libcurl is not available"));
        return;
    }
    curl_easy_reset(easy.get());
    setupCommonOptions(*current);
    QString error = setupTransfer(*current);
    if (error.isEmpty()) {
        CurlMultiDriver *driver = CurlMultiDriver::instance();
        error = driver ? driver->addTransfer(easy.get(), this)
                       : QStringLiteral("no event loop for libcurl");
    }
    if (!error.isEmpty())
        finish(error);
}

void CurlConnection::setReceiveSpeedLimit(qint64 bytesPerSecond)
{
    if (settings.maxReceiveSpeed == bytesPerSecond)
        return;
    settings.maxReceiveSpeed = bytesPerSecond;
    // libcurl paces a running transfer by the value it finds at each turn.
    if (current && current->type == R_FETCH && easy)
        applyReceiveSpeed(easy.get(), bytesPerSecond, settings.stallTimeout);
}

void CurlConnection::setupCommonOptions(const Request &request)
{
    CURL *h = easy.get();
    errorBuffer[0] = 0;
    abortReason.clear();
    localFailure = false;
    bodyChecked = false;
    overflowed = false;
    rangeComplete = false;
    partRefused = false;
    paused = false;
    received = 0;
    announced = 0;
    reported = -1;
    sinceReport.start();
    requestClock.start();

    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, connectTimeoutSeconds);
    if (settings.stallTimeout > 0)
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(settings.stallTimeout));
    applyReceiveSpeed(h, settings.maxReceiveSpeed, settings.stallTimeout);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    if (CurlMultiDriver *driver = CurlMultiDriver::instance()) {
        curl_easy_setopt(h, CURLOPT_SHARE, driver->share());
        driver->setMaxHostConnections(settings.maxHostConnections);
        driver->setMaxConcurrentStreams(settings.maxStreamsPerConnection);
    }
    // libcurl reads what has arrived in up to 100 buffers before it looks
    // at its receive limit again: under a limit the buffer is kept to a
    // five-hundredth of a second's share, so that a burst stays a fifth of
    // a second's worth even when the mirror is much faster.
    const qint64 buffer =
        settings.maxReceiveSpeed > 0
            ? qBound(qint64(1024), settings.maxReceiveSpeed / 500, qint64(256 * 1024))
            : 256 * 1024;
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(buffer));
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!settings.caBundle.isEmpty()) {
        curl_easy_setopt(h, CURLOPT_CAINFO, QFile::encodeName(settings.caBundle).constData());
        curl_easy_setopt(h, CURLOPT_CAPATH, QFile::encodeName(defaultCaPath()).constData());
    }
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Callbacks::write);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Callbacks::header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Callbacks::progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, request.type == R_FETCH ? 0L : 1L);
    if (request.type == R_FETCH && request.resumeFrom > 0) {
        // A range request over HTTP, REST over FTP.
        curl_easy_setopt(h, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(request.resumeFrom));
    }
}

bool CurlConnection::isSocksProxy() const
{
    const QString scheme = proxy.scheme().toLower();
    return scheme == QLatin1String("socks5") || scheme == QLatin1String("socks5h") ||
           scheme == QLatin1String("socks4") || scheme == QLatin1String("socks4a");
}

void CurlConnection::applyProxy(bool httpProxy)
{
    CURL *h = easy.get();
    if (!hasProxy() || (!httpProxy && !isSocksProxy())) {
        // An empty text also keeps libcurl from proxies named in the environment.
        curl_easy_setopt(h, CURLOPT_PROXY, "");
        return;
    }
    QUrl target;
    target.setScheme(isSocksProxy() ? proxy.scheme().toLower() : QStringLiteral("http"));
    target.setHost(proxy.host());
    target.setPort(proxy.port() > 0 ? proxy.port() : 3128);
    curl_easy_setopt(h, CURLOPT_PROXY, target.toEncoded().constData());
    // Credentials go separately, so that a ":" in either stays what it is.
    if (!proxy.userName().isEmpty()) {
        curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, proxy.userName().toUtf8().constData());
        curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, proxy.password().toUtf8().constData());
        curl_easy_setopt(h, CURLOPT_PROXYAUTH, CURLAUTH_ANY);
    }
}

size_t CurlConnection::onBody(const char *data, size_t length)
{
    if (!current || !current->sink)
        return length;
    if (!bodyChecked) {
        bodyChecked = true;
        abortReason = checkBeforeBody();
        if (!abortReason.isEmpty())
            return 0;
        if (current->rangeEnd > 0 && !bodyIsPart()) {
            // Bytes other than the part asked for would land at its offset.
            abortReason = QStringLiteral("the server sent the whole file for a part of it");
            partRefused = true;
            return 0;
        }
        if (current->resumeFrom > 0 && !bodyIsPart()) {
            // The whole file came for a range: the limit is the file's.
            if (current->maxBytes >= 0)
                current->maxBytes += current->resumeFrom;
            current->resumeFrom = 0;
        }
        emit bodyStarts(current->resumeFrom, responseValidator());
    }
    if (current->sink->isBacklogged()) {
        // The sink is behind: libcurl keeps these bytes until
        // resumeTransfer(), and the socket is left unread meanwhile.
        paused = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    qint64 n = static_cast<qint64>(length);
    if (current->rangeEnd > 0) {
        // FTP sends to the end of the file: the part ends where it was asked to.
        const qint64 room = current->rangeEnd - current->resumeFrom - received;
        if (n > room) {
            n = qMax<qint64>(0, room);
            rangeComplete = true;
        }
    }
    if (n > 0 && !current->sink->writeBody(data, n)) {
        abortReason =
            localWriteErrorText(current->sink->sinkName(), current->sink->sinkErrorString());
        localFailure = true;
        return 0;
    }
    received += n;
    if (current->maxBytes >= 0 && received > current->maxBytes) {
        // More than the file may have: stop before the mirror fills the disk;
        // the length check reports it.
        overflowed = true;
        return 0;
    }
    return rangeComplete ? 0 : length;
}

void CurlConnection::resumeTransfer(int id)
{
    if (!current || current->id != id || !paused)
        return;
    paused = false;
    curl_easy_pause(easy.get(), CURLPAUSE_CONT);
}

bool CurlConnection::refusedRange(int curlCode)
{
    return curlCode == CURLE_RANGE_ERROR || curlCode == CURLE_FTP_COULDNT_USE_REST;
}

QString CurlConnection::transferResult(const Request &, int curlCode)
{
    if (overflowed || rangeComplete)
        return QString();
    if (!abortReason.isEmpty())
        return abortReason;
    if (curlCode != CURLE_OK)
        return curlErrorText(curlCode, errorBuffer);
    return QString();
}

void CurlConnection::curlTransferDone(int code)
{
    if (!current)
        return;
    QPointer<CurlConnection> alive(this);
    reportProgress(true);
    rangeRefused = current && ((current->resumeFrom > 0 && refusedRange(code)) || partRefused);
    if (alive && current)
        finish(transferResult(*current, code));
}

void CurlConnection::curlFlushProgress()
{
    reportProgress(false);
}

void CurlConnection::reportProgress(bool force)
{
    if (!current || current->type != R_FETCH || received == reported)
        return;
    if (!force && reported >= 0 && sinceReport.elapsed() < progressIntervalMs)
        return;
    reported = received;
    sinceReport.restart();
    emit dataProgress(received, announced > 0 ? announced : 0);
}

void CurlConnection::finish(const QString &error)
{
    const int id = current ? current->id : 0;
    if (current && current->type == R_FETCH && settings.maxReceiveSpeed > 0) {
        // libcurl paces only within one transfer: a file smaller than what
        // it reads in one go would pass at full speed, and so would a list
        // of them. The next request waits until this one has kept the limit.
        const qint64 owedMs = received * 1000 / settings.maxReceiveSpeed - requestClock.elapsed();
        if (owedMs > 0)
            nextStartAllowed.setRemainingTime(owedMs);
    }
    current.reset();
    if (!error.isEmpty()) {
        lastError = error;
        lastErrorLocal = localFailure;
        queue.clear();
    }
    QPointer<CurlConnection> alive(this);
    emit requestFinished(id, !error.isEmpty());
    if (alive)
        scheduleStart();
}
