#include "transfer/curlmultidriver.h"

#include <QCoreApplication>
#include <QDebug>

#include <curl/curl.h>

#include <poll.h>

#include <utility>
#include <vector>

// The notifiers of one socket that libcurl asked us to watch.
struct CurlMultiDriver::SocketWatch {
    std::unique_ptr<QSocketNotifier> read;
    std::unique_ptr<QSocketNotifier> write;
};

namespace
{

QPointer<CurlMultiDriver> theDriver;

CurlTransferClient *clientOf(void *easy)
{
    char *data = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &data);
    return reinterpret_cast<CurlTransferClient *>(data);
}

} // namespace

CurlMultiDriver *CurlMultiDriver::instance()
{
    if (!theDriver && QCoreApplication::instance()) {
        static const bool globalInit = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
        if (!globalInit)
            return nullptr;
        theDriver = new CurlMultiDriver();
        theDriver->setParent(QCoreApplication::instance());
    }
    return theDriver;
}

CurlMultiDriver::CurlMultiDriver()
{
    timer.setSingleShot(true);
    connect(&timer, &QTimer::timeout, this, &CurlMultiDriver::onTimeout);
    multi = curl_multi_init();
    if (!multi)
        return;
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &CurlMultiDriver::socketCallback);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &CurlMultiDriver::timerCallback);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    curl_multi_setopt(multi, CURLMOPT_PIPELINING, long(CURLPIPE_MULTIPLEX));
    // All handles are used on this thread only: the share needs no locks.
    if (CURLSH *share = curl_share_init()) {
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        shared = share;
    }
}

void CurlMultiDriver::setMaxHostConnections(int count)
{
    if (!multi || count == maxHostConnections)
        return;
    maxHostConnections = count;
    curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, long(qMax(0, count)));
}

void CurlMultiDriver::setMaxConcurrentStreams(int count)
{
    if (!multi || count == maxConcurrentStreams)
        return;
    maxConcurrentStreams = count;
    // libcurl's own default is 100.
    curl_multi_setopt(multi, CURLMOPT_MAX_CONCURRENT_STREAMS, long(count > 0 ? count : 100));
}

CurlMultiDriver::~CurlMultiDriver()
{
    if (!multi)
        return;
    for (void *easy : std::set<void *>(active))
        removeTransfer(easy);
    curl_multi_cleanup(multi);
    for (SocketWatch *watch : watches)
        delete watch;
    // An easy handle that outlives the driver still holds the share: it is
    // then left to the end of the process rather than freed under it.
    if (shared && curl_share_cleanup(shared) != CURLSHE_OK)
        shared = nullptr;
}

QString CurlMultiDriver::addTransfer(void *easy, CurlTransferClient *client)
{
    if (!multi)
        return QStringLiteral("libcurl multi handle unavailable");
    curl_easy_setopt(easy, CURLOPT_PRIVATE, reinterpret_cast<char *>(client));
    const CURLMcode rc = curl_multi_add_handle(multi, easy);
    if (rc != CURLM_OK)
        return QString::fromUtf8(curl_multi_strerror(rc));
    active.insert(easy);
    return QString();
}

void CurlMultiDriver::removeTransfer(void *easy)
{
    if (!multi || active.erase(easy) == 0)
        return;
    const CURLMcode rc = curl_multi_remove_handle(multi, easy);
    if (rc != CURLM_OK)
        qWarning("curl_multi_remove_handle: %s", curl_multi_strerror(rc));
}

bool CurlMultiDriver::isActive(void *easy) const
{
    return active.count(easy) != 0;
}

int CurlMultiDriver::socketCallback(void *, int socket, int what, void *userp, void *socketp)
{
    static_cast<CurlMultiDriver *>(userp)->updateSocket(socket, what,
                                                        static_cast<SocketWatch *>(socketp));
    return 0;
}

int CurlMultiDriver::timerCallback(void *, long timeoutMs, void *userp)
{
    auto *self = static_cast<CurlMultiDriver *>(userp);
    // Never act from inside libcurl: even a zero time-out waits for the loop.
    if (timeoutMs < 0) {
        self->timer.stop();
    } else if (timeoutMs == 0) {
        // Posted, not a zero timer, which the loop would hold back while
        // other sockets are busy (see SingleFileDownloadStream).
        self->timer.stop();
        self->postTimeout();
    } else if (!self->timer.isActive() || self->timer.remainingTime() > timeoutMs) {
        // A timer due sooner is kept: libcurl asks for a new time-out with
        // nearly every transfer, and one that comes early only tells it to
        // name the next.
        self->timer.start(static_cast<int>(qMin<long>(timeoutMs, 24L * 3600 * 1000)));
    }
    return 0;
}

void CurlMultiDriver::updateSocket(int socket, int what, SocketWatch *watch)
{
    if (what == CURL_POLL_REMOVE) {
        if (watch) {
            // A kept connection leaves libcurl's watch after every transfer
            // and comes back for the next: its notifiers wait, switched off,
            // for the next socket of that number instead of being remade.
            if (watch->read)
                watch->read->setEnabled(false);
            if (watch->write)
                watch->write->setEnabled(false);
            idle.emplace(socket, watch);
        }
        return;
    }
    if (!watch) {
        const auto kept = idle.find(socket);
        if (kept != idle.end()) {
            watch = kept->second;
            idle.erase(kept);
        } else {
            watch = new SocketWatch;
            watches.insert(watch);
        }
        curl_multi_assign(multi, socket, watch);
    }
    const bool wantRead = what == CURL_POLL_IN || what == CURL_POLL_INOUT;
    const bool wantWrite = what == CURL_POLL_OUT || what == CURL_POLL_INOUT;
    auto adjust = [&](std::unique_ptr<QSocketNotifier> &notifier, QSocketNotifier::Type type,
                      bool wanted) {
        if (wanted && !notifier) {
            notifier = std::make_unique<QSocketNotifier>(socket, type);
            connect(notifier.get(), &QSocketNotifier::activated, this,
                    &CurlMultiDriver::onSocketActivated);
        }
        if (notifier)
            notifier->setEnabled(wanted);
    };
    adjust(watch->read, QSocketNotifier::Read, wantRead);
    adjust(watch->write, QSocketNotifier::Write, wantWrite);
}

void CurlMultiDriver::onSocketActivated(QSocketDescriptor socket, QSocketNotifier::Type type)
{
    int mask = type == QSocketNotifier::Write ? CURL_CSELECT_OUT : CURL_CSELECT_IN;
    // A socket error is handed to libcurl as such. poll() looks without
    // taking the error away (SO_ERROR would clear it before libcurl reads it).
    struct pollfd probe {
    };
    probe.fd = socket;
    probe.events = POLLIN | POLLOUT;
    if (::poll(&probe, 1, 0) > 0 && (probe.revents & POLLERR))
        mask |= CURL_CSELECT_ERR;
    action(socket, mask);
}

void CurlMultiDriver::postTimeout()
{
    if (timeoutPosted)
        return;
    timeoutPosted = true;
    QMetaObject::invokeMethod(this, &CurlMultiDriver::onPostedTimeout, Qt::QueuedConnection);
}

void CurlMultiDriver::onPostedTimeout()
{
    timeoutPosted = false;
    action(CURL_SOCKET_TIMEOUT, 0);
}

void CurlMultiDriver::onTimeout()
{
    action(CURL_SOCKET_TIMEOUT, 0);
}

void CurlMultiDriver::action(int socket, int eventMask)
{
    if (!multi)
        return;
    int running = 0;
    const CURLMcode rc = curl_multi_socket_action(multi, socket, eventMask, &running);
    if (rc != CURLM_OK)
        qWarning("curl_multi_socket_action: %s", curl_multi_strerror(rc));
    dispatchFinished();
}

void CurlMultiDriver::dispatchFinished()
{
    // Collect first: clients may add and remove handles when told.
    std::vector<std::pair<void *, CURLcode>> finished;
    int left = 0;
    while (CURLMsg *msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE)
            finished.emplace_back(msg->easy_handle, msg->data.result);
    }
    std::vector<void *> running(active.begin(), active.end());
    for (void *easy : running) {
        if (!isActive(easy))
            continue;
        if (CurlTransferClient *client = clientOf(easy))
            client->curlFlushProgress();
    }
    for (const auto &[easy, code] : finished) {
        if (!isActive(easy))
            continue;
        CurlTransferClient *client = clientOf(easy);
        removeTransfer(easy);
        if (client)
            client->curlTransferDone(code);
    }
}
