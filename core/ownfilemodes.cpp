#include "core/ownfilemodes.h"

#include "core/filedescriptor.h"

#include <QDir>
#include <QFile>
#include <QStringList>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
constexpr mode_t privateDirectoryMode = 0700;
constexpr mode_t privateFileMode = 0600;
} // namespace

bool makePrivateDirectories(const QString &path)
{
    QString at = QDir::cleanPath(QDir(path).absolutePath());
    QStringList missing;
    struct stat info;
    while (::stat(QFile::encodeName(at).constData(), &info) != 0) {
        if (errno != ENOENT)
            return false;
        missing.prepend(at);
        const qsizetype slash = at.lastIndexOf(QLatin1Char('/'));
        if (slash <= 0)
            break;
        at.truncate(slash);
    }
    if (missing.isEmpty() && !S_ISDIR(info.st_mode)) {
        errno = ENOTDIR;
        return false;
    }
    for (const QString &directory : std::as_const(missing)) {
        const QByteArray name = QFile::encodeName(directory);
        if (::mkdir(name.constData(), privateDirectoryMode) != 0) {
            // Another stream may have made it meanwhile.
            if (errno == EEXIST)
                continue;
            return false;
        }
        // mkdir's mode went through the umask.
        ::chmod(name.constData(), privateDirectoryMode);
    }
    return true;
}

void prepareSettingsFile(const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    const FileDescriptor file(::open(name.constData(),
                                     O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK,
                                     privateFileMode));
    if (file.isValid())
        ::fchmod(file.get(), privateFileMode);
}
