#include "core/directorywalk.h"

#include <QFile>
#include <QStringList>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

bool DirectoryWalk::open(const QString &root, const QString &relative)
{
    current.reset(::open(QFile::encodeName(root).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    return walk(relative);
}

bool DirectoryWalk::open(int root, const QString &relative)
{
    current.reset(::fcntl(root, F_DUPFD_CLOEXEC, 0));
    return walk(relative);
}

bool DirectoryWalk::isOwnAlone(int descriptor)
{
    struct stat info;
    return ::fstat(descriptor, &info) == 0 && info.st_uid == ::geteuid() &&
           (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool DirectoryWalk::walk(const QString &relative)
{
    failedName.clear();
    if (!current.isValid()) {
        privateSoFar = false;
        return false;
    }
    privateSoFar = isOwnAlone(current.get());
    for (const QString &component : relative.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        if (component == QStringLiteral("."))
            continue;
        const QByteArray name = QFile::encodeName(component);
        if (component == QStringLiteral("..")) {
            failedName = name;
            errno = EACCES;
            return false;
        }
        // O_PATH with O_NOFOLLOW would open a link itself; O_DIRECTORY then
        // refuses it as ENOTDIR, told from a file by a look at the name.
        const int next = ::openat(current.get(), name.constData(),
                                  O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            const int error = errno;
            struct stat info;
            const bool isLink =
                ::fstatat(current.get(), name.constData(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISLNK(info.st_mode);
            failedName = name;
            errno = isLink ? ELOOP : error;
            return false;
        }
        current.reset(next);
        privateSoFar = privateSoFar && isOwnAlone(current.get());
    }
    return true;
}
