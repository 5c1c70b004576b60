#include "transfer/httpconnection.h"

#include "transfer/transfererrortext.h"

#include <curl/curl.h>

namespace
{

constexpr long maxRedirects = 5;

bool isSuccess(long status)
{
    return status >= 200 && status <= 299;
}

} // namespace

HttpConnection::HttpConnection(QObject *parent) : CurlConnection(parent) {}

int HttpConnection::setHost(const QString &host, quint16 port, bool https)
{
    this->host = host;
    this->port = port;
    this->https = https;
    return enqueue(R_IMMEDIATE, T_HOST);
}

int HttpConnection::setUser(const QString &user, const QString &password)
{
    this->user = user;
    this->password = password;
    return enqueue(R_IMMEDIATE, T_USER);
}

QString HttpConnection::setupTransfer(const Request &request)
{
    CURL *h = static_cast<CURL *>(handle());
    QUrl url;
    url.setScheme(https ? QStringLiteral("https") : QStringLiteral("http"));
    url.setHost(host);
    url.setPort(port);
    const QString invalid = setRequestUrl(url, request.path, "http,https");
    if (!invalid.isEmpty())
        return invalid;
    status = 0;
    location.clear();
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, maxRedirects);
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_USERAGENT, "KorvalinkUpdate/3");
    if (!user.isEmpty()) {
        curl_easy_setopt(h, CURLOPT_USERNAME, user.toUtf8().constData());
        curl_easy_setopt(h, CURLOPT_PASSWORD, password.toUtf8().constData());
        curl_easy_setopt(h, CURLOPT_HTTPAUTH, CURLAUTH_ANY);
    }
    applyProxy(true);
    return QString();
}

QString HttpConnection::onHeaderLine(const QByteArray &line)
{
    if (line.startsWith("HTTP/")) {
        status = line.mid(line.indexOf(' ') + 1, 3).toLong();
        location.clear();
        return QString();
    }
    const QByteArray trimmed = line.trimmed();
    if (trimmed.toLower().startsWith("location:")) {
        location = trimmed.mid(9).trimmed();
        return QString();
    }
    if (!trimmed.isEmpty() || status < 300 || status > 399 || location.isEmpty())
        return QString();
    // The end of a redirect's headers: judge where it leads before libcurl
    // follows it.
    char *effective = nullptr;
    curl_easy_getinfo(static_cast<CURL *>(handle()), CURLINFO_EFFECTIVE_URL, &effective);
    const QUrl from(QString::fromUtf8(effective ? effective : ""));
    const QUrl to = from.resolved(QUrl(QString::fromUtf8(location)));
    if (from.scheme().toLower() == QLatin1String("https") &&
        to.scheme().toLower() != QLatin1String("https"))
        return redirectDowngradeErrorText(to.toString());
    return QString();
}

QString HttpConnection::checkBeforeBody()
{
    long code = 0;
    curl_easy_getinfo(static_cast<CURL *>(handle()), CURLINFO_RESPONSE_CODE, &code);
    // An error page is never stored as the file.
    return isSuccess(code) ? QString() : httpStatusErrorText(code);
}

QString HttpConnection::transferResult(const Request &request, int curlCode)
{
    QString error = CurlConnection::transferResult(request, curlCode);
    if (!error.isEmpty() || curlCode != CURLE_OK)
        return error;
    long code = 0;
    curl_easy_getinfo(static_cast<CURL *>(handle()), CURLINFO_RESPONSE_CODE, &code);
    return isSuccess(code) ? QString() : httpStatusErrorText(code);
}
