/*
 * Fits FTP into the single-file download stream by supplying the protocol value and the step that
 * opens the connection.
 */
#pragma once

#include "transfer/singlefiledownloadstream.h"

// A download stream over FTP.
class FTPDownloadStream : public SingleFileDownloadStream
{
    Q_OBJECT

public:
    explicit FTPDownloadStream(const QString &localRoot);

    Protocol protocol() const override { return Protocol::Ftp; }

protected:
    void openConnection(const QUrl &url) override;
};
