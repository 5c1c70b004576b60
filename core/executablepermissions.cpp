#include "core/executablepermissions.h"

#include <QFile>
#include <QFileInfo>
#include <QStringList>

namespace
{
const QStringList executableFiles = {QStringLiteral("kvlclient_linux_x86"),
                                     QStringLiteral("update"),
                                     QStringLiteral("kvlclient_linux_amd64")};
const QStringList executableSuffixes = {QStringLiteral("so"), QStringLiteral("so.4")};
} // namespace

bool isExecutableFileName(const QString &path)
{
    const QFileInfo info(path);
    return executableFiles.contains(info.fileName()) ||
           executableSuffixes.contains(info.completeSuffix());
}

void makeSingleFileExecutable(const QString &path)
{
    if (!isExecutableFileName(path))
        return;
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                    QFileDevice::ExeOwner | QFileDevice::ReadGroup |
                                    QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                    QFileDevice::ExeOther);
}
