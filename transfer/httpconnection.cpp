#include "transfer/httpconnection.h"

#include "transfer/curlmultidriver.h"
#include "transfer/transfererrortext.h"

#include <curl/curl.h>

#include <optional>

namespace
{

constexpr long maxRedirects = 5;

bool isSuccess(long status)
{
    return status >= 200 && status <= 299;
}

} // namespace

bool HttpConnection::reusesPriorKnowledgeConnections()
{
    static const bool reuses = curl_version_info(CURLVERSION_NOW)->version_num >= 0x080000;
    return reuses;
}

void HttpConnection::HeaderListDeleter::operator()(curl_slist *list) const
{
    curl_slist_free_all(list);
}

HttpConnection::HttpConnection(QObject *parent) : CurlConnection(parent)
{
    all().insert(this);
}

HttpConnection::~HttpConnection()
{
    all().erase(this);
}

std::set<const HttpConnection *> &HttpConnection::all()
{
    static std::set<const HttpConnection *> connections;
    return connections;
}

bool HttpConnection::takesOwnConnection(qint64 bytes) const
{
    // One connection to the host is always left to the files that share.
    const CurlMultiDriver *driver = CurlMultiDriver::instance();
    if (!driver || bytes < ownConnectionBytes || settings.maxHostConnections < 2)
        return false;
    int alone = 0;
    for (const HttpConnection *other : all()) {
        if (other != this && other->ownConnection && driver->isActive(other->handle()))
            ++alone;
    }
    return alone < settings.maxHostConnections - 1;
}

int HttpConnection::setHost(const QString &host, quint16 port, bool https)
{
    this->https = https;
    // Parsed once: every request only puts its path on it.
    baseUrl = QUrl();
    baseUrl.setScheme(https ? QStringLiteral("https") : QStringLiteral("http"));
    baseUrl.setHost(host);
    baseUrl.setPort(port);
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
    const QString invalid = setRequestUrl(baseUrl, request.path, "http,https");
    if (!invalid.isEmpty())
        return invalid;
    status = 0;
    location.clear();
    etag.clear();
    lastModified.clear();
    // Lengths, checksums and ranges are of the file as stored: a front
    // that compresses on its own must send it as it is. Said outright, as
    // a request without the header lets a server pick any coding.
    curl_slist *headers = curl_slist_append(nullptr, "Accept-Encoding: identity");
    if (request.type == R_FETCH && request.rangeEnd > 0) {
        // A part with its end: several of them make up one file, so no
        // If-Range (the mirrors' validators differ); the file's checksum
        // judges the whole once every part is in.
        curl_easy_setopt(h, CURLOPT_RESUME_FROM_LARGE, curl_off_t(0));
        curl_easy_setopt(h, CURLOPT_RANGE,
                         (QByteArray::number(request.resumeFrom) + '-' +
                          QByteArray::number(request.rangeEnd - 1))
                             .constData());
    } else if (request.type == R_FETCH && request.resumeFrom > 0) {
        // A range of our own rather than libcurl's resume, which fails on a
        // whole file: with If-Range that is the answer for a changed one.
        curl_easy_setopt(h, CURLOPT_RESUME_FROM_LARGE, curl_off_t(0));
        curl_easy_setopt(h, CURLOPT_RANGE,
                         QByteArray::number(request.resumeFrom).append('-').constData());
        if (!request.ifRange.isEmpty() && headers) {
            if (curl_slist *more =
                    curl_slist_append(headers, ("If-Range: " + request.ifRange).constData()))
                headers = more;
        }
    }
    requestHeaders.reset(headers);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, requestHeaders.get());
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, maxRedirects);
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_USERAGENT, "KorvalinkUpdate/3");
    // HTTP/2 carries many files at once on one connection. Over TLS the
    // server may choose it; without TLS only a mirror said to speak it gets
    // it, and not through an HTTP proxy, which would be spoken to in it.
    const bool http2 = https || (settings.http2PriorKnowledge && (!hasProxy() || isSocksProxy()));
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION,
                     https   ? long(CURL_HTTP_VERSION_2TLS)
                     : http2 ? long(CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE)
                             : long(CURL_HTTP_VERSION_1_1));
    // A new transfer waits for a connection under way to tell whether it
    // can share it rather than opening one more.
    const qint64 span = request.rangeEnd > 0 ? request.rangeEnd - request.resumeFrom
                                             : request.maxBytes - request.resumeFrom;
    ownConnection = http2 && request.type == R_FETCH && takesOwnConnection(span);
    curl_easy_setopt(h, CURLOPT_PIPEWAIT, http2 && !ownConnection ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, ownConnection ? 1L : 0L);
    if (http2 && !https && !reusesPriorKnowledgeConnections()) {
        // Such a libcurl breaks the framing on every reuse of a cleartext
        // HTTP/2 connection: one request per connection, slow but right.
        curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    }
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
    // Read in place: a response has several lines, a small file little else.
    const QByteArrayView trimmed = QByteArrayView(line).trimmed();
    const auto valueOf = [&trimmed](QByteArrayView name) {
        return trimmed.size() >= name.size() &&
                       qstrnicmp(trimmed.data(), name.data(), name.size()) == 0
                   ? std::optional<QByteArray>(trimmed.sliced(name.size()).trimmed().toByteArray())
                   : std::nullopt;
    };
    if (const auto value = valueOf("location:")) {
        location = *value;
        return QString();
    }
    if (const auto value = valueOf("etag:")) {
        etag = value->startsWith("W/") ? QByteArray() : *value;
        return QString();
    }
    if (const auto value = valueOf("last-modified:")) {
        lastModified = *value;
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
