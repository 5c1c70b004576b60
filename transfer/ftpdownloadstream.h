#pragma once

#include "transfer/singlefiledownloadstream.h"

class FtpConnection;

// A download stream over FTP.
class FTPDownloadStream : public SingleFileDownloadStream
{
    Q_OBJECT

public:
    explicit FTPDownloadStream(const QString &localRoot);
    ~FTPDownloadStream() override;

    int kind() const override { return 0; }
    void initiateConnection(const QUrl &url, const QString &proxy, int retries,
                            int timeout) override;
    void cancel() override;
    void checkGetFilePrerequisitions() override {}
    int createFileRequest(QString remotePath, QFile *file) override;

public slots:
    void onFtpCommandFinished(int commandId, bool error);

private:
    FtpConnection *connection = nullptr;
};
