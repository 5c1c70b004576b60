#pragma once

#include <QString>
#include <QStringList>

// The application directory: where the running updater lies, which is also
// the installation directory that updates are applied to.
QString getAppRootPath();
// File name of the client executable in the application directory.
QString getClientBinaryName();
// Prefix under which a special file is moved aside ("_old_").
const QString &getSpecialFileRenamePrefix();
// Files of the running updater that are moved aside instead of deleted.
const QStringList &getSpecialFileNames();
// True when the single path component is a special file name (case-sensitive).
bool isSpecialFileName(const QString &name);
// Deletes the moved-aside special files in the directory.
void removeOldFiles(const QString &directory);
