/*
 * Runs one syncfs() at a time on a thread that owns the directory's descriptor; start() and the
 * destructor first join the thread before it.
 */
#include "install/backgroundsync.h"

#include "core/filedescriptor.h"

#include <QFile>

#include <fcntl.h>
#include <unistd.h>

BackgroundSync::~BackgroundSync()
{
    wait();
}

void BackgroundSync::start(const QString &directory)
{
    wait();
    const int descriptor =
        ::open(QFile::encodeName(directory).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    thread = std::thread([descriptor] {
        FileDescriptor owned(descriptor);
        // A failure is the batch's sync to find and report.
        if (owned.isValid())
            (void)::syncfs(owned.get());
    });
}

void BackgroundSync::wait()
{
    // False before the first start and after a join, so wait() may be called repeatedly.
    if (thread.joinable())
        thread.join();
}
