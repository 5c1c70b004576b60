#pragma once

#include "run/updaterecord.h"

#include <QFutureWatcher>
#include <QObject>
#include <QThreadPool>

// Removes a download directory, the "session_" file of its version and the
// record off the driving thread: a large product leaves a hundred thousand
// files, which take seconds to remove. finished() follows on the thread that
// called start(); an object destroyed meanwhile waits for the removal and
// reports nothing.
class DownloadRemoval : public QObject
{
    Q_OBJECT

public:
    explicit DownloadRemoval(QObject *parent = nullptr);
    ~DownloadRemoval() override;

    // entry as read from the record; with an empty dir only the record goes.
    void start(const UpdateRecord &record, const UpdateRecord::Entry &entry);
    bool isRunning() const { return running; }

signals:
    void finished(UpdateRecord::Removal result);

private:
    // The walk over the tree has a thread of its own, the directories are
    // emptied side by side on another pool: a task never waits for a pool
    // that it fills itself, and Qt's global pool stays free.
    QThreadPool walker;
    QThreadPool emptiers;
    QFutureWatcher<UpdateRecord::Removal> watcher;
    bool running = false;
};
