/*
 * Reads and writes two keys in the "installed" group of update.ini, through a QSettings that lasts
 * for one call. The version is stored as decimal text.
 */
#include "run/installedversion.h"

#include "core/ownfilemodes.h"

#include <QDir>
#include <QSettings>

InstalledVersion::InstalledVersion(const QString &rootPath)
    : iniPath(QDir(rootPath).absoluteFilePath(QStringLiteral("update.ini")))
{
}

bool InstalledVersion::read(int *version, QString *type) const
{
    QSettings ini(iniPath, QSettings::IniFormat);
    ini.beginGroup(QStringLiteral("installed"));
    bool ok = false;
    // A missing version gives an empty string, which fails the conversion just as "12a" does.
    const int number = ini.value(QStringLiteral("version")).toString().toInt(&ok, 10);
    const QString recordedType = ini.value(QStringLiteral("type")).toString();
    // Both values must be usable before either is handed out; on false the caller's variables are
    // untouched.
    if (!ok || recordedType.isEmpty())
        return false;
    *version = number;
    *type = recordedType;
    return true;
}

void InstalledVersion::write(int version, const QString &type) const
{
    prepareSettingsFile(iniPath);
    QSettings ini(iniPath, QSettings::IniFormat);
    ini.beginGroup(QStringLiteral("installed"));
    ini.setValue(QStringLiteral("version"), QString::number(version));
    ini.setValue(QStringLiteral("type"), type);
    ini.endGroup();
    ini.sync();
}
