#include "install/openeddirectory.h"

#include <QFile>

#include <fcntl.h>

void OpenedDirectory::hold(const QString &path)
{
    if (holds(path))
        return;
    fd.reset(::open(QFile::encodeName(path).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    heldPath = path;
    held = true;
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
