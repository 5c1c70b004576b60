/*
 * Points a download stream at an HTTP or HTTPS host, queueing credentials only when the URL
 * carries a user name.
 */
#include "transfer/httpdownloadstream.h"

#include "transfer/httpconnection.h"

HTTPDownloadStream::HTTPDownloadStream(const QString &localRoot)
    : SingleFileDownloadStream(localRoot)
{
}

void HTTPDownloadStream::openConnection(const QUrl &url)
{
    auto *http = new HttpConnection(this);
    adoptConnection(http);
    const bool https = url.scheme().toLower() == QLatin1String("https");
    const int port = url.port();
    // Without a port in the URL, https gives 443 and http 80.
    hostRequestId = http->setHost(url.host(), port > 0 ? port : (https ? 443 : 80), https);
    // With no user request queued, -1 replaces any id left from an earlier connection.
    if (!url.userName().isEmpty())
        loginRequestId = http->setUser(url.userName(), url.password());
    else
        loginRequestId = -1;
}
