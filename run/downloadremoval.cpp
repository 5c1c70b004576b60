/*
 * Runs the removal as a single task on walker, which hands emptiers to discardDownload(), and
 * brings the result back through watcher. start() sets running, and it is cleared before
 * finished() is emitted, so a slot sees isRunning() false.
 */
#include "run/downloadremoval.h"

#include <QtConcurrent/QtConcurrentRun>

DownloadRemoval::DownloadRemoval(QObject *parent) : QObject(parent)
{
    walker.setMaxThreadCount(1);
    connect(&watcher, &QFutureWatcher<UpdateRecord::Removal>::finished, this, [this] {
        running = false;
        emit finished(watcher.result());
    });
}

DownloadRemoval::~DownloadRemoval()
{
    // The walk hands work to the emptiers until it ends: it goes first.
    walker.waitForDone();
    emptiers.waitForDone();
}

void DownloadRemoval::start(const UpdateRecord &record, const UpdateRecord::Entry &entry)
{
    running = true;
    QThreadPool *workers = &emptiers;
    watcher.setFuture(QtConcurrent::run(&walker, [record, entry, workers] {
        UpdateRecord::Removal result = UpdateRecord::Removal::NotTried;
        if (!entry.dir.isEmpty())
            result = record.discardDownload(entry.version, entry.dir, workers);
        // The record goes last, whatever discardDownload() returned.
        record.remove();
        return result;
    }));
}
