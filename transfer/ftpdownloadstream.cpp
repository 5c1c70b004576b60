#include "transfer/ftpdownloadstream.h"

#include "transfer/ftpconnection.h"

FTPDownloadStream::FTPDownloadStream(const QString &localRoot) : SingleFileDownloadStream(localRoot)
{
}

FTPDownloadStream::~FTPDownloadStream()
{
    // The transfer goes before the output file it writes into.
    delete connection;
}

void FTPDownloadStream::initiateConnection(const QUrl &url, const QString &proxy, int retries,
                                           int timeout)
{
    internalInitDownloadParams(url, proxy, retries, timeout);
    connection = new FtpConnection(this);
    connect(connection, &FtpConnection::requestFinished, this,
            &FTPDownloadStream::onFtpCommandFinished);
    connect(connection, &FtpConnection::dataProgress, this,
            &FTPDownloadStream::onDataTransferProgress);
    connection->setTransferSettings(transferSettings);
    connection->setProxy(proxyUrl);
    const int port = url.port();
    hostRequestId = connection->connectToHost(url.host(), port > 0 ? port : 21);
    loginRequestId = connection->login(url.userName(), url.password());
}

void FTPDownloadStream::cancel()
{
    if (connection) {
        connection->retire();
        connection = nullptr;
    }
    SingleFileDownloadStream::cancel();
}

int FTPDownloadStream::createFileRequest(QString remotePath, QFile *file)
{
    if (!connection)
        return -1;
    fileRequestId = connection->get(remotePath, file, receiveLimit());
    return fileRequestId;
}

void FTPDownloadStream::onFtpCommandFinished(int commandId, bool error)
{
    const QString errorText = connection ? connection->errorString() : QString();
    if (commandId == hostRequestId) {
        hostRequestId = -1;
        if (error)
            handleConnectError(errorText);
        else
            setState(StreamState::LoggingIn);
    } else if (commandId == loginRequestId) {
        loginRequestId = -1;
        if (error) {
            handleConnectError(errorText);
            return;
        }
        setState(StreamState::Connected);
        emit connected();
    } else if (commandId == fileRequestId) {
        fileRequestId = -1;
        if (error)
            handleFileRequestError(errorText);
        else
            finalCheckCurrentFile();
    }
}
