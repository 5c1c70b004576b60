#pragma once

#include <QString>

// Path and error texts shared by the install's passes.
namespace InstallPaths
{

// The text before the last "/"; "/" itself for an entry at the root.
QString parentOf(const QString &path);
QString nameOf(const QString &path);
QString systemReason(int error);
// lstat semantics: a dangling symbolic link is still an entry.
bool entryExists(const QString &path);
// Creates the missing directories of `path` with 0755, whatever the umask.
// Returns an empty text or the reason.
QString makeDirectories(const QString &path);
// Renames the entry itself (a link stays a link) and never replaces an
// existing entry of the new name. Returns an empty text or the reason.
QString renameNoReplace(const QString &from, const QString &to);

} // namespace InstallPaths
