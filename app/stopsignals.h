#pragma once

#include <QObject>

class QSocketNotifier;

// SIGTERM, SIGINT and SIGHUP as a Qt signal on the thread that made this
// object, instead of the end of the process: the handler only writes the
// signal's number into a pipe, which the event loop reads. One object at a
// time; the handlers before it are put back when it goes.
class StopSignals : public QObject
{
    Q_OBJECT

public:
    explicit StopSignals(QObject *parent = nullptr);
    ~StopSignals() override;

    // False when the pipe or a handler could not be set up: the signals
    // then end the process as before.
    bool isWatching() const { return notifier != nullptr; }

    // "SIGTERM" for SIGTERM, and so on.
    static QString nameOf(int signalNumber);

signals:
    void received(int signalNumber);

private:
    void readPipe();

    QSocketNotifier *notifier = nullptr;
};
