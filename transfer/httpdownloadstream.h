#pragma once

#include "transfer/singlefiledownloadstream.h"

// A download stream over HTTP or HTTPS.
class HTTPDownloadStream : public SingleFileDownloadStream
{
    Q_OBJECT

public:
    explicit HTTPDownloadStream(const QString &localRoot);

    Protocol protocol() const override { return Protocol::Http; }

protected:
    void openConnection(const QUrl &url) override;
};
