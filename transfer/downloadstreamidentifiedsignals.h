/*
 * Gives the signals of one stream an index, so that a receiver connected to several streams can
 * tell from the first argument which one spoke. Each slot has a matching signal that takes the
 * same values after the index.
 */
#pragma once

#include "transfer/downloadstreamtypes.h"

#include <QObject>
#include <QString>

// Relays the signals of one stream object with the stream's index in front.
class DownloadStreamIdentifiedSignals : public QObject
{
    Q_OBJECT

public:
    explicit DownloadStreamIdentifiedSignals(int index);

    int getIndex() const { return index; }

public slots:
    void onStateChanged(StreamState state);
    void onMessage(QString text);
    void onFailedToConnect(QString text);
    void onConnected();
    void onDisconnected();
    void onProgressCount(qint64 done, qint64 total);
    void onFileFinished();
    void onFileError(StreamError kind, QString text);

signals:
    void stateChanged(int index, StreamState state);
    void message(int index, QString text);
    void failedToConnect(int index, const QString &text);
    void connected(int index);
    void disconnected(int index);
    void progressCount(int index, qint64 done, qint64 total);
    void fileFinished(int index);
    void fileError(int index, StreamError kind, const QString &text);

private:
    // Const, so one object stands for the same index all its life; another stream needs another
    // object.
    const int index;
};
