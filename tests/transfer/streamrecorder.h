#pragma once

#include "transfer/singlefiledownloadstream.h"

#include <QObject>
#include <QStringList>

// Records every signal of one stream object, in order, as short texts:
// "state Connected", "message <text>", "failed <text>", "connected", "progress",
// "finished", "error <kind> <text>".
class StreamRecorder : public QObject
{
    Q_OBJECT

public:
    explicit StreamRecorder(SingleFileDownloadStream *stream);

    QStringList events;
    qint64 lastDone = -1;
    qint64 lastTotal = -1;
    int progressCount = 0;

    int count(const QString &prefix) const;
    bool has(const QString &prefix) const { return count(prefix) > 0; }
    // The events without the progress ones.
    QStringList withoutProgress() const;
    // The first event starting with prefix, or "".
    QString first(const QString &prefix) const;
    void clear();
};
