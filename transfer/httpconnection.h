#pragma once

#include "transfer/curlconnection.h"

#include <memory>
#include <set>

struct curl_slist;

// HTTP and HTTPS requests to one host. setHost and setUser complete without
// traffic; the first contact is the first get. Redirects are followed (at
// most 5, http and https only, never from https to http); a final status
// outside 2xx fails the request.
class HttpConnection : public CurlConnection
{
    Q_OBJECT

public:
    explicit HttpConnection(QObject *parent = nullptr);
    ~HttpConnection() override;

    int setHost(const QString &host, quint16 port, bool https);
    int setUser(const QString &user, const QString &password);
    // Whether libcurl can carry more than one request on a cleartext HTTP/2
    // connection (prior knowledge); before 8.0 it cannot.
    static bool reusesPriorKnowledgeConnections();
    // Over HTTP/2 a transfer of at least this many bytes gets a connection
    // of its own while the host's connections allow: a paused stream keeps
    // taking bytes up to libcurl's stream window (32 MiB) as long as other
    // streams of its connection are read, alone its bytes wait in the socket.
    static constexpr qint64 ownConnectionBytes = 32 * 1024 * 1024;

protected:
    QString setupTransfer(const Request &request) override;
    QString transferResult(const Request &request, int curlCode) override;
    QString checkBeforeBody() override;
    QString onHeaderLine(const QByteArray &line) override;
    bool bodyIsPart() override;
    QByteArray responseValidator() const override;
    bool refusedRange(int curlCode) override;

private:
    enum Tag { T_HOST = 1, T_USER };

    struct HeaderListDeleter {
        void operator()(curl_slist *list) const;
    };
    long responseCode() const;
    // Whether a transfer of `bytes` over HTTP/2 opens a connection of its own.
    bool takesOwnConnection(qint64 bytes) const;

    bool https = false;
    // Scheme, host and port of every request.
    QUrl baseUrl;
    QString user;
    QString password;
    // The response whose headers are being read.
    long status = 0;
    QByteArray location;
    // Validators of that response; a weak ETag is not kept (If-Range
    // takes only strong ones).
    QByteArray etag;
    QByteArray lastModified;
    // The If-Range of the request under way.
    std::unique_ptr<curl_slist, HeaderListDeleter> requestHeaders;
    // The transfer under way was given a connection of its own.
    bool ownConnection = false;
    // Every connection of the process, for the count of such transfers
    // (event-loop thread only).
    static std::set<const HttpConnection *> &all();
};
