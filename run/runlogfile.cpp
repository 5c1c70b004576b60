#include "run/runlogfile.h"

#include "core/passwordredaction.h"

#include <QDir>

#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>

namespace
{
constexpr mode_t logFileMode = 0644;
} // namespace

bool RunLogFile::open(const QString &rootPath)
{
    if (tried)
        return file.isOpen();
    tried = true;
    const QDir root(rootPath);
    const QString path = root.absoluteFilePath(QStringLiteral("update.log"));
    const QString previous = root.absoluteFilePath(QStringLiteral("update.log.1"));
    // rename(2) replaces the older copy in one step, also when it is a link.
    const QByteArray previousName = QFile::encodeName(previous);
    if (std::rename(QFile::encodeName(path).constData(), previousName.constData()) == 0)
        (void)::fchmodat(AT_FDCWD, previousName.constData(), logFileMode, AT_SYMLINK_NOFOLLOW);
    file.setFileName(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text))
        return false;
    // Passwords are left out of it: support may read it, nobody else writes it.
    (void)::fchmod(file.handle(), logFileMode);
    return true;
}

void RunLogFile::write(const QString &line)
{
    if (!file.isOpen())
        return;
    file.write(withoutUrlPasswords(line).toUtf8() + '\n');
    file.flush();
}
