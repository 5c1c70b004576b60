/*
 * Splits paths as plain text and wraps the few file system calls the install's passes share. Calls
 * that can fail hand back the system's message, and an empty text means success, so callers test
 * isEmpty() instead of an error code.
 */
#include "install/installpaths.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace InstallPaths
{

namespace
{
constexpr mode_t directoryMode = 0755;
} // namespace

QString parentOf(const QString &path)
{
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    // "a/b" gives "a", "/a" gives "/" and a bare "a" gives ".".
    if (slash < 0)
        return QStringLiteral(".");
    return slash == 0 ? QStringLiteral("/") : path.left(slash);
}

QString nameOf(const QString &path)
{
    // Without a slash lastIndexOf gives -1, so the whole text is the name.
    return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}

QString systemReason(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

bool entryExists(const QString &path)
{
    struct stat info;
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0;
}

QString makeDirectories(const QString &path)
{
    if (QFileInfo(path).isDir())
        return QString();
    const QString parent = parentOf(path);
    // "/" and "." are their own parents, which ends the recursion.
    if (parent != path) {
        const QString reason = makeDirectories(parent);
        if (!reason.isEmpty())
            return reason;
    }
    const QByteArray name = QFile::encodeName(path);
    if (::mkdir(name.constData(), directoryMode) != 0) {
        const int error = errno;
        // The name may have been taken since the check above, or be a dangling link: only a
        // directory there counts as success.
        if (error == EEXIST)
            return QFileInfo(path).isDir() ? QString() : systemReason(ENOTDIR);
        return systemReason(error);
    }
    // mkdir's mode went through the umask.
    ::chmod(name.constData(), directoryMode);
    return QString();
}

QString renameNoReplace(const QString &from, const QString &to)
{
    const QByteArray fromName = QFile::encodeName(from);
    const QByteArray toName = QFile::encodeName(to);
    // The kernel checks and renames in one step, so no entry can slip in between; a taken name
    // fails with EEXIST.
    if (::renameat2(AT_FDCWD, fromName.constData(), AT_FDCWD, toName.constData(),
                    RENAME_NOREPLACE) == 0)
        return QString();
    return systemReason(errno);
}

} // namespace InstallPaths
