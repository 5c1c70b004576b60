/*
 * Requests the index file over a stream that the caller lends, reads it into a DeltaIndex and
 * emits finished() once. The owner forwards the stream's events, and a timer limits the wait. The
 * active flag makes events that arrive after the end go unheeded.
 */
#include "download/deltaindexfetch.h"

#include "transfer/singlefiledownloadstream.h"

#include <QFile>
#include <QTimer>

DeltaIndexFetch::DeltaIndexFetch(QObject *parent) : QObject(parent) {}

void DeltaIndexFetch::start(int stream, SingleFileDownloadStream *connected)
{
    read = DeltaIndex();
    object = connected;
    streamIndex = stream;
    active = true;
    // Ties the timer to this fetch: if it starts as 1, its end raises the number to 2 and the next
    // fetch is 3, so the old timer finds no match.
    const int current = ++generation;
    // One byte over the cap shows an index that is too large.
    object->getFile(DeltaIndex::indexFileName(clientType), QString(),
                    DeltaIndex::maxIndexBytes + 1);
    QTimer::singleShot(timeoutSeconds * 1000, this, [this, current] {
        if (active && current == generation)
            end(QStringLiteral("not received within %1 s").arg(timeoutSeconds));
    });
}

void DeltaIndexFetch::onPartFinished()
{
    if (!active || !object)
        return;
    const QString path = object->getDestFilePath();
    QString error;
    const bool ok = read.read(path, &error);
    // Removed whether or not it could be read.
    QFile::remove(path);
    if (!ok) {
        read = DeltaIndex();
        // The download directory is no concern of the log's reader.
        end(error.replace(path, DeltaIndex::indexFileName(clientType)));
        return;
    }
    end(QString());
}

void DeltaIndexFetch::onFailed(const QString &reason)
{
    if (!active)
        return;
    if (object)
        QFile::remove(object->getDestFilePath());
    end(reason);
}

void DeltaIndexFetch::abandon()
{
    ++generation;
    active = false;
}

void DeltaIndexFetch::end(const QString &reason)
{
    // Ended before the signal, so that a receiver sees no fetch under way and may start another.
    abandon();
    emit finished(reason);
}
