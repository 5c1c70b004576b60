/*
 * Starts an FTP session for a download stream by queueing a connect and then a login on a new
 * connection.
 */
#include "transfer/ftpdownloadstream.h"

#include "transfer/ftpconnection.h"

FTPDownloadStream::FTPDownloadStream(const QString &localRoot) : SingleFileDownloadStream(localRoot)
{
}

void FTPDownloadStream::openConnection(const QUrl &url)
{
    auto *ftp = new FtpConnection(this);
    adoptConnection(ftp);
    const int port = url.port();
    // QUrl::port() is -1 when the URL names none, which becomes 21 here.
    hostRequestId = ftp->connectToHost(url.host(), port > 0 ? port : 21);
    loginRequestId = ftp->login(url.userName(), url.password());
}
