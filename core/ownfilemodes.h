#pragma once

#include <QString>

// Modes of what the updater makes for itself, whatever the umask: the
// download holds what the mirror served before it is checked, and
// "update.ini" may hold the proxy's password, so neither is anyone else's.

// Creates `path` and whichever of its parents are missing, each new one
// 0700; the ones that exist stay as they are. False, with errno set, when
// one cannot be made.
bool makePrivateDirectories(const QString &path);
// Makes the settings file 0600 before a QSettings rewrites it, and creates it
// empty with that mode when it is missing: QSettings keeps the mode of the
// file it replaces, but makes a new one through the umask.
void prepareSettingsFile(const QString &path);
