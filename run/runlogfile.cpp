#include "run/runlogfile.h"

#include "core/passwordredaction.h"

#include <QDir>

#include <cstdio>

bool RunLogFile::open(const QString &rootPath)
{
    if (tried)
        return file.isOpen();
    tried = true;
    const QDir root(rootPath);
    const QString path = root.absoluteFilePath(QStringLiteral("update.log"));
    const QString previous = root.absoluteFilePath(QStringLiteral("update.log.1"));
    // rename(2) replaces the older copy in one step, also when it is a link.
    (void)std::rename(QFile::encodeName(path).constData(), QFile::encodeName(previous).constData());
    file.setFileName(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text);
}

void RunLogFile::write(const QString &line)
{
    if (!file.isOpen())
        return;
    file.write(withoutUrlPasswords(line).toUtf8() + '\n');
    file.flush();
}
