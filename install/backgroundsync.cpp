#include "install/backgroundsync.h"

#include "core/filedescriptor.h"

#include <QFile>

#include <fcntl.h>
#include <unistd.h>

namespace
{

void syncDescriptor(int descriptor)
{
    if (descriptor < 0 || ::syncfs(descriptor) != 0)
        ::sync();
}

} // namespace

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
        syncDescriptor(owned.get());
    });
}

void BackgroundSync::wait()
{
    if (thread.joinable())
        thread.join();
}

void BackgroundSync::syncNow(const QString &directory)
{
    FileDescriptor dir(
        ::open(QFile::encodeName(directory).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    syncDescriptor(dir.get());
}
