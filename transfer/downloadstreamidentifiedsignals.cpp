/*
 * Repeats each notification it receives as a signal with the index from construction put in front,
 * so a receiver connected to several such objects can tell which one spoke.
 */
#include "transfer/downloadstreamidentifiedsignals.h"

DownloadStreamIdentifiedSignals::DownloadStreamIdentifiedSignals(int index) : index(index) {}

void DownloadStreamIdentifiedSignals::onStateChanged(StreamState state)
{
    emit stateChanged(index, state);
}

void DownloadStreamIdentifiedSignals::onMessage(QString text)
{
    emit message(index, text);
}

void DownloadStreamIdentifiedSignals::onFailedToConnect(QString text)
{
    emit failedToConnect(index, text);
}

void DownloadStreamIdentifiedSignals::onConnected()
{
    emit connected(index);
}

void DownloadStreamIdentifiedSignals::onDisconnected()
{
    emit disconnected(index);
}

// The counts are neither compared nor clamped: with index 2, 50 of 200 leaves as (2, 50, 200).
void DownloadStreamIdentifiedSignals::onProgressCount(qint64 done, qint64 total)
{
    emit progressCount(index, done, total);
}

void DownloadStreamIdentifiedSignals::onFileFinished()
{
    emit fileFinished(index);
}

void DownloadStreamIdentifiedSignals::onFileError(StreamError kind, QString text)
{
    emit fileError(index, kind, text);
}
