#pragma once

#include <QString>

// Gives programs and shared libraries the permissions 0755, judged by the
// path's last component; anything else is left alone. Silent on failure.
void makeSingleFileExecutable(const QString &path);
// True when `path`'s last component names a program or a shared library.
bool isExecutableFileName(const QString &path);
