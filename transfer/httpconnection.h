#pragma once

#include "transfer/curlconnection.h"

#include <memory>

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

    int setHost(const QString &host, quint16 port, bool https);
    int setUser(const QString &user, const QString &password);
    // Whether libcurl can carry more than one request on a cleartext HTTP/2
    // connection (prior knowledge); before 8.0 it cannot.
    static bool reusesPriorKnowledgeConnections();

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
};
