#include "transfer/ftpconnection.h"

#include "transfer/transfererrortext.h"

#include <curl/curl.h>

namespace
{

const char anonymousUser[] = "anonymous";
const char anonymousPassword[] = "ftp@example.com";

} // namespace

void FtpConnection::CommandListDeleter::operator()(curl_slist *list) const
{
    curl_slist_free_all(list);
}

FtpConnection::FtpConnection(QObject *parent)
    : CurlConnection(parent), firstCommand(curl_slist_append(nullptr, "*NOOP"))
{
}

int FtpConnection::connectToHost(const QString &host, quint16 port)
{
    this->host = host;
    this->port = port ? port : 21;
    loginError.clear();
    return enqueue(R_CONNECT, T_CONNECT);
}

int FtpConnection::login(const QString &user, const QString &password)
{
    this->user = user;
    this->password = password;
    return enqueue(R_IMMEDIATE, T_LOGIN);
}

QString FtpConnection::immediateResult(const Request &request)
{
    return request.tag == T_LOGIN ? loginError : QString();
}

QString FtpConnection::setupTransfer(const Request &request)
{
    CURL *h = static_cast<CURL *>(handle());
    const bool viaFtpProxy = hasProxy() && !isSocksProxy();
    QString loginUser = user.isEmpty() ? QString::fromLatin1(anonymousUser) : user;
    const QString loginPassword =
        user.isEmpty() && password.isEmpty() ? QString::fromLatin1(anonymousPassword) : password;

    QUrl url;
    url.setScheme(QStringLiteral("ftp"));
    if (viaFtpProxy) {
        url.setHost(proxy.host());
        url.setPort(proxy.port() > 0 ? proxy.port() : 3128);
        loginUser += QLatin1Char('@') + host;
        if (port != 21)
            loginUser += QLatin1Char(':') + QString::number(port);
    } else {
        url.setHost(host);
        url.setPort(port);
    }
    // The connect request only logs in: the root of the login directory.
    const QString invalid =
        setRequestUrl(url, request.type == R_FETCH ? request.path : QStringLiteral("/"), "ftp");
    if (!invalid.isEmpty())
        return invalid;

    curl_easy_setopt(h, CURLOPT_USERNAME, loginUser.toUtf8().constData());
    curl_easy_setopt(h, CURLOPT_PASSWORD, loginPassword.toUtf8().constData());
    curl_easy_setopt(h, CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_SINGLECWD));
    curl_easy_setopt(h, CURLOPT_TRANSFERTEXT, 0L);
    curl_easy_setopt(h, CURLOPT_NOBODY, request.type == R_FETCH ? 0L : 1L);
    // libcurl 7.88 stalls a retrieval whose first command is EPSV or PASV
    // (no CWD needed) when the reply is already there as it looks: it waits
    // for a data connection it has not started yet until the connect
    // time-out fails it. A NOOP first lets the passive reply arrive later,
    // in a state that starts the data connection. "*": a refusal is harmless.
    if (request.type == R_FETCH)
        curl_easy_setopt(h, CURLOPT_QUOTE, firstCommand.get());
    applyProxy(false);
    return QString();
}

QString FtpConnection::transferResult(const Request &request, int curlCode)
{
    if (request.tag == T_CONNECT && curlCode == CURLE_LOGIN_DENIED) {
        // Reached the server: the connect succeeded, the login did not.
        loginError = curlErrorText(curlCode, errorBuffer);
        return QString();
    }
    return CurlConnection::transferResult(request, curlCode);
}
