#pragma once

#include <QObject>
#include <QPointer>
#include <QSocketDescriptor>
#include <QSocketNotifier>
#include <QTimer>

#include <map>
#include <memory>
#include <set>

// What the driver reports to the owner of one easy handle. Both calls come
// from the event loop, never from inside a libcurl call, so the client may
// start, remove or destroy transfers from them.
class CurlTransferClient
{
public:
    virtual ~CurlTransferClient() = default;
    // The transfer of the easy handle has ended with this CURLcode.
    virtual void curlTransferDone(int code) = 0;
    // Gives the client the chance to report progress made since the last call.
    virtual void curlFlushProgress() = 0;
};

// The one libcurl multi handle of the process, driven by the Qt event loop:
// socket notifiers for libcurl's sockets and one single-shot timer for its
// time-outs. Lives in the main thread as a child of the application object.
// Transfers to one host over HTTP/2 share its connections.
class CurlMultiDriver : public QObject
{
    Q_OBJECT

public:
    // The driver, created on first use; null once the application is gone.
    static CurlMultiDriver *instance();
    ~CurlMultiDriver() override;

    // Starts the transfer of `easy` (a CURL*, private data set to the client).
    // Returns "" or the error text.
    QString addTransfer(void *easy, CurlTransferClient *client);
    // Stops the transfer of `easy` without a report; harmless when not added.
    void removeTransfer(void *easy);
    bool isActive(void *easy) const;
    // The share of TLS sessions and DNS answers that every easy handle of
    // the driver joins (a CURLSH*); null when libcurl could not make one.
    void *share() const { return shared; }
    // Connections to one host at most (0: no limit), from the next
    // connection on.
    void setMaxHostConnections(int count);
    // Transfers one HTTP/2 connection carries at once (0: libcurl's
    // default); a further one opens another connection while the host has
    // fewer than its maximum, else waits.
    void setMaxConcurrentStreams(int count);

private:
    struct SocketWatch;

    CurlMultiDriver();
    static int socketCallback(void *easy, int socket, int what, void *userp, void *socketp);
    static int timerCallback(void *multi, long timeoutMs, void *userp);

    void updateSocket(int socket, int what, SocketWatch *watch);
    void onSocketActivated(QSocketDescriptor socket, QSocketNotifier::Type type);
    void onTimeout();
    // libcurl's zero time-out, taken on the next turn of the loop.
    void postTimeout();
    void onPostedTimeout();
    void action(int socket, int eventMask);
    void dispatchFinished();

    void *multi = nullptr;
    void *shared = nullptr;
    int maxHostConnections = 0;
    int maxConcurrentStreams = 0;
    QTimer timer;
    bool timeoutPosted = false;
    std::set<void *> active;
    std::set<SocketWatch *> watches;
    // Of `watches`, those of sockets libcurl watches no more, by number.
    std::map<int, SocketWatch *> idle;
};
