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

void HttpConnection::HeaderListDeleter::operator()(curl_slist *list) const
{
    curl_slist_free_all(list);
}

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
    etag.clear();
    lastModified.clear();
    requestHeaders.reset();
    if (request.type == R_FETCH && request.resumeFrom > 0) {
        // A range of our own rather than libcurl's resume, which fails on a
        // whole file: with If-Range that is the answer for a changed one.
        curl_easy_setopt(h, CURLOPT_RESUME_FROM_LARGE, curl_off_t(0));
        curl_easy_setopt(h, CURLOPT_RANGE,
                         QByteArray::number(request.resumeFrom).append('-').constData());
        if (!request.ifRange.isEmpty()) {
            requestHeaders.reset(
                curl_slist_append(nullptr, ("If-Range: " + request.ifRange).constData()));
            curl_easy_setopt(h, CURLOPT_HTTPHEADER, requestHeaders.get());
        }
    }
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
        etag.clear();
        lastModified.clear();
        return QString();
    }
    const QByteArray trimmed = line.trimmed();
    const QByteArray lower = trimmed.toLower();
    if (lower.startsWith("location:")) {
        location = trimmed.mid(9).trimmed();
        return QString();
    }
    if (lower.startsWith("etag:")) {
        const QByteArray value = trimmed.mid(5).trimmed();
        etag = value.startsWith("W/") ? QByteArray() : value;
        return QString();
    }
    if (lower.startsWith("last-modified:")) {
        lastModified = trimmed.mid(14).trimmed();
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

long HttpConnection::responseCode() const
{
    long code = 0;
    curl_easy_getinfo(static_cast<CURL *>(handle()), CURLINFO_RESPONSE_CODE, &code);
    return code;
}

QString HttpConnection::checkBeforeBody()
{
    const long code = responseCode();
    // An error page is never stored as the file.
    return isSuccess(code) ? QString() : httpStatusErrorText(code);
}

bool HttpConnection::bodyIsPart()
{
    return responseCode() == 206;
}

QByteArray HttpConnection::responseValidator() const
{
    return etag.isEmpty() ? lastModified : etag;
}

bool HttpConnection::refusedRange(int curlCode)
{
    // The file is now shorter than the part on disk: it starts over.
    return CurlConnection::refusedRange(curlCode) || responseCode() == 416;
}

QString HttpConnection::transferResult(const Request &request, int curlCode)
{
    QString error = CurlConnection::transferResult(request, curlCode);
    if (!error.isEmpty() || curlCode != CURLE_OK)
        return error;
    const long code = responseCode();
    return isSuccess(code) ? QString() : httpStatusErrorText(code);
}
