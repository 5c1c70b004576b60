#pragma once

#include <QString>

#include <thread>

// Writes back what is waiting to be written on one file system, on a thread
// of its own, while the caller goes on: a sync that must wait later then
// finds less left to do. It promises nothing about durability and reports
// nothing: a batch is durable only by its own sync (DurableSync).
class BackgroundSync
{
public:
    BackgroundSync() = default;
    // Waits for the sync under way.
    ~BackgroundSync();
    BackgroundSync(const BackgroundSync &) = delete;
    BackgroundSync &operator=(const BackgroundSync &) = delete;

    // Starts syncing the file system that holds `directory`; waits first for
    // a sync started before.
    void start(const QString &directory);
    void wait();

private:
    std::thread thread;
};
