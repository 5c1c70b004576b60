#pragma once

#include "transfer/singlefiledownloadstream.h"

class HttpConnection;

// A download stream over HTTP or HTTPS.
class HTTPDownloadStream : public SingleFileDownloadStream
{
    Q_OBJECT

public:
    explicit HTTPDownloadStream(const QString &localRoot);
    ~HTTPDownloadStream() override;

    int kind() const override { return 1; }
    void initiateConnection(const QUrl &url, const QString &proxy, int retries,
                            int timeout) override;
    void cancel() override;
    void checkGetFilePrerequisitions() override {}
    int createFileRequest(QString remotePath, QFile *file) override;

public slots:
    void onHttpRequestFinished(int commandId, bool error);
    void onDataReadProgress(qint64 done, qint64 total);

private:
    HttpConnection *connection = nullptr;
};
