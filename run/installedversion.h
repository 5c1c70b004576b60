#pragma once

#include <QString>

// The version and client type an update last installed, in "update.ini"
// (group "installed"), so that an older version is not put back unasked.
class InstalledVersion
{
public:
    // rootPath is the installation directory that holds "update.ini".
    explicit InstalledVersion(const QString &rootPath);

    // False when nothing usable is recorded.
    bool read(int *version, QString *type) const;
    void write(int version, const QString &type) const;

private:
    QString iniPath;
};
