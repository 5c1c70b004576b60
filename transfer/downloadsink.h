#pragma once

#include <QString>
#include <QtGlobal>

// Where a connection puts the body it receives. A sink that cannot take more
// for now says so: the connection then pauses the transfer, leaving the
// socket unread, until its owner resumes it (CurlConnection::resumeTransfer).
class DownloadSink
{
public:
    virtual ~DownloadSink() = default;

    // Stores all of the bytes; false when that failed, sinkErrorString()
    // saying why.
    virtual bool writeBody(const char *data, qint64 length) = 0;
    // True while the sink holds as much as it will: stop feeding it.
    virtual bool isBacklogged() const = 0;
    // The local file a failed write names.
    virtual QString sinkName() const = 0;
    virtual QString sinkErrorString() const = 0;
};
