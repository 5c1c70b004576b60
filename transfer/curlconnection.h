#pragma once

#include "transfer/curlmultidriver.h"
#include "transfer/downloadsink.h"
#include "transfer/transfersettings.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QUrl>

#include <deque>
#include <memory>
#include <optional>

// A queue of requests on one libcurl easy handle, run one at a time in
// order. Each request has an id and ends with one requestFinished(id, error);
// a request that fails drops the requests queued behind it. The easy handle
// is reused from request to request, so libcurl keeps its connection alive.
class CurlConnection : public QObject, public CurlTransferClient
{
    Q_OBJECT

public:
    explicit CurlConnection(QObject *parent = nullptr);
    ~CurlConnection() override;

    // Fetches the (unencoded) path - for FTP relative to the login
    // directory - into the sink. With maxBytes 0 or more the transfer
    // stops, as a success, once more bytes have arrived.
    // With resumeFrom above 0 the body starts at that offset of the file;
    // over HTTP only while the file is still the version named by ifRange
    // (an ETag or a date; empty: whatever version), else it comes whole.
    int get(const QString &path, DownloadSink *sink, qint64 maxBytes = -1, qint64 resumeFrom = 0,
            const QByteArray &ifRange = QByteArray());
    // Fetches bytes [from, to) of the file into the sink: over HTTP as a
    // Range that must be answered with that part (206), over FTP with REST
    // and the transfer stopped, as a success, at `to`.
    int getRange(const QString &path, DownloadSink *sink, qint64 from, qint64 to);
    // The last failed request asked for a part of its file and the server
    // would only send the whole (for getRange: sent it whole).
    bool lastFailureRefusedRange() const { return rangeRefused; }
    // Takes up a transfer that paused because its sink was backlogged;
    // nothing happens unless request id is the one under way and paused.
    void resumeTransfer(int id);
    // Stops all work and reports nothing more; deleted from the event loop.
    void retire();

    // The error text of the last failed request.
    QString errorString() const { return lastError; }
    // True when the last error was writing the local file (disk full, no
    // permission): no fault of the server.
    bool lastErrorWasLocal() const { return lastErrorLocal; }
    // Drops the requests not yet started; the current one goes on.
    void clearPendingRequests();
    // Ends the current request at once, without a report.
    void abort();

    // Applies to requests started from now on.
    void setTransferSettings(const TransferSettings &settings) { this->settings = settings; }
    // Bytes per second (0: no limit), also for the transfer under way.
    void setReceiveSpeedLimit(qint64 bytesPerSecond);
    // An empty URL, or one without a host, means a direct connection.
    void setProxy(const QUrl &proxy) { this->proxy = proxy; }
    // Fails every request from now on with this text, without traffic: for a
    // setting that makes no safe connection possible.
    void failRequests(const QString &reason) { refusal = reason; }

signals:
    void requestFinished(int id, bool error);
    // Bytes of the current body received, and the bytes announced (0 unknown).
    void dataProgress(qint64 done, qint64 total);
    // Before the first byte of a body is stored: the offset of the file it
    // starts at (0 when a range was answered with the whole file), and the
    // server's validator of that version (empty when it names none). Sent
    // from inside the transfer: a receiver must not end the connection.
    void bodyStarts(qint64 offset, const QByteArray &validator);

protected:
    enum RequestType {
        // Completes on the next turn of the event loop without traffic.
        R_IMMEDIATE,
        // Connects and logs in without fetching a file.
        R_CONNECT,
        // Fetches a URL into a file.
        R_FETCH,
    };
    struct Request {
        int id = 0;
        RequestType type = R_IMMEDIATE;
        int tag = 0;
        QString path;
        DownloadSink *sink = nullptr;
        qint64 maxBytes = -1;
        qint64 resumeFrom = 0;
        QByteArray ifRange;
        // The end (exclusive) of a part asked for by getRange; 0: none.
        qint64 rangeEnd = 0;
    };

    int enqueue(Request request);
    // A request of the protocol's own that carries no path or file.
    int enqueue(RequestType type, int tag);
    // Points the handle at url with the path set (unencoded) and allows
    // only the given libcurl protocols; "" or the error text of a URL that
    // cannot be formed.
    QString setRequestUrl(QUrl url, const QString &path, const char *protocols);
    // The protocol's part of setting up the easy handle for a request;
    // returns "" or an error text that fails the request.
    virtual QString setupTransfer(const Request &request) = 0;
    // The result of an immediate request: "" or its error text.
    virtual QString immediateResult(const Request &) { return QString(); }
    // Maps the end of a transfer to "" (success) or an error text; the
    // default: libcurl's result.
    virtual QString transferResult(const Request &request, int curlCode);
    // Called before the first body byte is stored; "" accepts the body.
    virtual QString checkBeforeBody() { return QString(); }
    // An HTTP response header line (HTTP only); "" goes on.
    virtual QString onHeaderLine(const QByteArray &) { return QString(); }
    // Whether the body coming for a request with resumeFrom is that part
    // of the file rather than all of it.
    virtual bool bodyIsPart() { return true; }
    // The validator of the response under way; empty when it has none.
    virtual QByteArray responseValidator() const { return QByteArray(); }
    // The server would not send the part asked for.
    virtual bool refusedRange(int curlCode);

    // Options every transfer shares: time-outs, certificates, callbacks.
    void setupCommonOptions(const Request &request);
    // Points the handle at the configured proxy, or at none.
    void applyProxy(bool httpProxy);
    bool hasProxy() const { return !proxy.isEmpty() && !proxy.host().isEmpty(); }
    bool isSocksProxy() const;
    void *handle() const { return easy.get(); }

    TransferSettings settings;
    QUrl proxy;
    // Set by a callback that stopped the transfer on purpose.
    QString abortReason;
    bool localFailure = false;
    char errorBuffer[256];

private:
    struct EasyDeleter {
        void operator()(void *easy) const;
    };

    void scheduleStart();
    void startNext();
    void finish(const QString &error);
    void reportProgress(bool force);
    void curlTransferDone(int code) override;
    void curlFlushProgress() override;

    // libcurl's C callbacks, in the source file.
    struct Callbacks;
    friend struct Callbacks;
    size_t onBody(const char *data, size_t length);

    std::unique_ptr<void, EasyDeleter> easy;
    std::deque<Request> queue;
    std::optional<Request> current;
    int nextId = 1;
    bool startScheduled = false;
    QString lastError;
    bool lastErrorLocal = false;
    QString refusal;
    bool bodyChecked = false;
    bool overflowed = false;
    // The part of a getRange has arrived whole; the transfer was stopped.
    bool rangeComplete = false;
    // A getRange was answered with the whole file.
    bool partRefused = false;
    bool paused = false;
    bool rangeRefused = false;
    qint64 received = 0;
    qint64 announced = 0;
    qint64 reported = -1;
    QElapsedTimer sinceReport;
    // Since the current request was started.
    QElapsedTimer requestClock;
    // Under a receive limit, the next request waits for this.
    QDeadlineTimer nextStartAllowed;
};
