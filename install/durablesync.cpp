/*
 * Flushes an installation to disk through one descriptor on its root directory, held from open()
 * to close(). sync() tries that descriptor first and walks the fallback paths only if it is not
 * valid or the system has no syncfs, stopping at the first path that fails.
 */
#include "install/durablesync.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

void DurableSync::open(const QString &path)
{
    rootPath = path;
    root.reset(::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

void DurableSync::close()
{
    root.reset();
    rootPath.clear();
}

int DurableSync::sync(const std::function<QStringList()> &fallback, QString *failedPath) const
{
    if (root.isValid()) {
        if (::syncfs(root.get()) == 0)
            return 0;
        // Only a missing call leads on to the fallback; an error such as EIO is a real failure.
        if (errno != ENOSYS) {
            const int error = errno;
            *failedPath = rootPath;
            return error;
        }
    }
    // sync() would be the other way, but it cannot tell of a failure.
    for (const QString &path : fallback()) {
        FileDescriptor file(
            ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!file.isValid() || ::fsync(file.get()) != 0) {
            const int error = errno;
            *failedPath = path;
            return error;
        }
    }
    return 0;
}
