/*
 * Collects a download's body in memory by appending each piece as it arrives, without a size limit
 * of its own; whoever starts the request sets one and reads the bytes afterwards.
 */
#pragma once

#include "transfer/downloadsink.h"

#include <QByteArray>

// The body of one small file, kept in memory.
class MemorySink : public DownloadSink
{
public:
    bool writeBody(const char *data, qint64 length) override
    {
        bytes.append(data, length);
        return true;
    }
    bool isBacklogged() const override { return false; }
    QString sinkName() const override { return QStringLiteral("(memory)"); }
    QString sinkErrorString() const override { return QString(); }

    QByteArray bytes;
};
