/*
 * Holds one directory's descriptor and the path it was asked for, and gives callers the argument
 * pair at() and name() for the *at() calls. hold() and holdBelow() swap in another directory, or
 * do nothing when the same path is asked for again.
 */
#include "install/openeddirectory.h"

#include "core/directorywalk.h"

#include <QFile>

#include <QStringList>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

void OpenedDirectory::hold(const QString &path)
{
    if (holds(path))
        return;
    fd.reset(::open(QFile::encodeName(path).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    missing = !fd.isValid() && (errno == ENOENT || errno == ENOTDIR);
    // Recorded even where the open failed: a repeated hold() then does not try again, and name()
    // builds whole paths from it.
    heldPath = path;
    held = true;
    belowPrivate = false;
}

bool OpenedDirectory::holdBelow(const QString &root, const QString &relative)
{
    const QString path =
        relative == QStringLiteral(".") ? root : root + QLatin1Char('/') + relative;
    if (holds(path))
        return true;
    release();
    DirectoryWalk walk;
    if (!walk.open(root, relative))
        return false;
    // A duplicate, so that the descriptor kept here does not hang on the lifetime of the local
    // walk.
    fd.reset(::fcntl(walk.directory(), F_DUPFD_CLOEXEC, 0));
    if (!fd.isValid())
        return false;
    heldPath = path;
    held = true;
    belowPrivate = walk.isPrivate();
    return true;
}

void OpenedDirectory::release()
{
    fd.reset();
    heldPath.clear();
    held = false;
    belowPrivate = false;
    missing = false;
}

int OpenedDirectory::at() const
{
    return fd.isValid() ? fd.get() : AT_FDCWD;
}

QByteArray OpenedDirectory::name(const QString &name) const
{
    if (fd.isValid())
        return QFile::encodeName(name);
    return QFile::encodeName(heldPath + QLatin1Char('/') + name);
}
