/*
 * Turns the signals of one download stream into a flat list of short texts that a test can compare
 * or search. The constructor hooks a lambda to each signal it records, and each lambda appends one
 * entry, so the list keeps the order of delivery. The query methods only read that list; clear()
 * resets it between phases of a test.
 */
#include "tests/transfer/streamrecorder.h"

#include <QMetaEnum>

StreamRecorder::StreamRecorder(SingleFileDownloadStream *stream)
{
    connect(stream, &SingleFileDownloadStream::stateChanged, this, [this](StreamState s) {
        events << QStringLiteral("state ") +
                      QLatin1String(QMetaEnum::fromType<StreamState>().valueToKey(int(s)));
    });
    connect(stream, &SingleFileDownloadStream::message, this,
            [this](const QString &t) { events << QStringLiteral("message ") + t; });
    connect(stream, &SingleFileDownloadStream::failedToConnect, this,
            [this](const QString &t) { events << QStringLiteral("failed ") + t; });
    connect(stream, &SingleFileDownloadStream::connected, this,
            [this] { events << QStringLiteral("connected"); });
    connect(stream, &SingleFileDownloadStream::disconnected, this,
            [this] { events << QStringLiteral("disconnected"); });
    // The entry carries no numbers; only the latest pair is kept, in lastDone and lastTotal.
    connect(stream, &SingleFileDownloadStream::progressCount, this, [this](qint64 d, qint64 t) {
        lastDone = d;
        lastTotal = t;
        ++progressCount;
        events << QStringLiteral("progress");
    });
    connect(stream, &SingleFileDownloadStream::fileFinished, this,
            [this] { events << QStringLiteral("finished"); });
    connect(stream, &SingleFileDownloadStream::fileError, this,
            [this](StreamError k, const QString &t) {
                events << QStringLiteral("error ") +
                              QLatin1String(QMetaEnum::fromType<StreamError>().valueToKey(int(k))) +
                              QLatin1Char(' ') + t;
            });
}

// Case matters, and an empty prefix matches each entry.
int StreamRecorder::count(const QString &prefix) const
{
    int n = 0;
    for (const QString &e : events)
        n += e.startsWith(prefix) ? 1 : 0;
    return n;
}

// Compares whole texts, so "message progress" stays in.
QStringList StreamRecorder::withoutProgress() const
{
    QStringList out;
    for (const QString &e : events)
        if (e != QLatin1String("progress"))
            out << e;
    return out;
}

QString StreamRecorder::first(const QString &prefix) const
{
    for (const QString &e : events)
        if (e.startsWith(prefix))
            return e;
    return QString();
}

// The connections stay, so recording goes on with the next signal.
void StreamRecorder::clear()
{
    events.clear();
    lastDone = lastTotal = -1;
    progressCount = 0;
}
