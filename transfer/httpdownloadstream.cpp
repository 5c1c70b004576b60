#include "transfer/httpdownloadstream.h"

#include "transfer/httpconnection.h"

HTTPDownloadStream::HTTPDownloadStream(const QString &localRoot)
    : SingleFileDownloadStream(localRoot)
{
}

HTTPDownloadStream::~HTTPDownloadStream()
{
    // The transfer goes before the output file it writes into.
    delete connection;
}

void HTTPDownloadStream::initiateConnection(const QUrl &url, const QString &proxy, int retries,
                                            int timeout)
{
    internalInitDownloadParams(url, proxy, retries, timeout);
    connection = new HttpConnection(this);
    connect(connection, &HttpConnection::requestFinished, this,
            &HTTPDownloadStream::onHttpRequestFinished);
    connect(connection, &HttpConnection::dataProgress, this,
            &HTTPDownloadStream::onDataReadProgress);
    connection->setTransferSettings(transferSettings);
    connection->setProxy(proxyUrl);
    const bool https = url.scheme().toLower() == QLatin1String("https");
    const int port = url.port();
    hostRequestId = connection->setHost(url.host(), port > 0 ? port : (https ? 443 : 80), https);
    if (!url.userName().isEmpty())
        loginRequestId = connection->setUser(url.userName(), url.password());
    else
        loginRequestId = -1;
}

void HTTPDownloadStream::cancel()
{
    if (connection) {
        connection->retire();
        connection = nullptr;
    }
    SingleFileDownloadStream::cancel();
}

int HTTPDownloadStream::createFileRequest(QString remotePath, QFile *file)
{
    hostRequestId = -1;
    loginRequestId = -1;
    if (!connection)
        return -1;
    fileRequestId = connection->get(remotePath, file, receiveLimit());
    return fileRequestId;
}

void HTTPDownloadStream::onHttpRequestFinished(int commandId, bool error)
{
    const QString errorText = connection ? connection->errorString() : QString();
    if (commandId == hostRequestId) {
        hostRequestId = -1;
        if (error) {
            handleConnectError(errorText);
            return;
        }
        setState(StreamState::LoggingIn);
        if (loginRequestId < 0) {
            setState(StreamState::Connected);
            emit connected();
        }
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

void HTTPDownloadStream::onDataReadProgress(qint64 done, qint64 total)
{
    onDataTransferProgress(done, total);
}
