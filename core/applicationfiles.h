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
// The updater's own state in the installation directory ("update.ini",
// "update.lock", "update.log", "update.log.1"): no product list writes or removes them.
const QStringList &getOwnStateFileNames();
// Whether a product list may write (install) the path, relative to the
// installation directory: never the updater's own state, and "mirrors.ini"
// only from a list that verified against a trusted key.
bool mayListWrite(const QString &relativePath, bool listVerified);
// Whether a list's "delete" group may remove the path: never the updater's
// own state, "mirrors.ini" (without it no later run can start; a verified
// list replaces it through an entry) or the updater itself ("update"; a new
// one arrives as an entry), whoever signed the list.
bool mayListDelete(const QString &relativePath);
// Deletes the moved-aside special files in the directory, and what a write
// of "update.ini" killed half-way left ("update.ini." and six letters).
// Called while the installation's lock is held.
void removeOldFiles(const QString &directory);
