#include "install/openeddirectory.h"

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
    heldPath = path;
    held = true;
}

bool OpenedDirectory::holdBelow(const QString &root, const QString &relative)
{
    const QString path =
        relative == QStringLiteral(".") ? root : root + QLatin1Char('/') + relative;
    if (holds(path))
        return true;
    release();
    fd.reset(::open(QFile::encodeName(root).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    for (const QString &component : relative.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        if (!fd.isValid())
            return false;
        if (component == QStringLiteral("."))
            continue;
        if (component == QStringLiteral("..")) {
            fd.reset();
            errno = EACCES;
            return false;
        }
        const QByteArray name = QFile::encodeName(component);
        const int next =
            ::openat(fd.get(), name.constData(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const int error = errno;
        struct stat info;
        const bool isLink =
            next < 0 && ::fstatat(fd.get(), name.constData(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(info.st_mode);
        fd.reset(next);
        errno = isLink ? ELOOP : error;
    }
    if (!fd.isValid())
        return false;
    heldPath = path;
    held = true;
    return true;
}

void OpenedDirectory::release()
{
    fd.reset();
    heldPath.clear();
    held = false;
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
