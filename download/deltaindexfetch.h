#pragma once

#include "core/deltaindex.h"

#include <QObject>
#include <QPointer>
#include <QString>

class SingleFileDownloadStream;

// Fetches the delta index of a version over a connected stream, within a cap
// of size and of time. It needs no signature: every delta's result is checked
// against the verified list. Whatever goes wrong, the download goes on
// without deltas, so the fetch always ends in finished().
class DeltaIndexFetch : public QObject
{
    Q_OBJECT

public:
    explicit DeltaIndexFetch(QObject *parent = nullptr);

    void setClientType(const QString &type) { clientType = type; }
    void setTimeout(int seconds) { timeoutSeconds = seconds; }

    // Asks the stream of slot `stream` for the index; the stream reports to
    // its owner, who passes the finished part and failures on.
    void start(int stream, SingleFileDownloadStream *connected);
    bool isFetching() const { return active; }
    // The slot whose stream fetches the index, -1 when none does.
    int stream() const { return active ? streamIndex : -1; }
    void onPartFinished();
    void onFailed(const QString &reason);
    // Ends the fetch without a report.
    void abandon();

    // The index read; empty when the fetch failed.
    const DeltaIndex &index() const { return read; }

signals:
    // reason: empty when the index was read.
    void finished(const QString &reason);

private:
    void end(const QString &reason);

    QString clientType;
    int timeoutSeconds = 300;
    QPointer<SingleFileDownloadStream> object;
    int streamIndex = -1;
    bool active = false;
    int generation = 0;
    DeltaIndex read;
};
