#pragma once

#include <QString>

// Copies the file `source` to the new file `target`, as QFile::copy does:
// fails when anything exists at `target` (a symbolic link included, which is
// never followed), gives the copy the source's permission bits and leaves no
// partial target behind on failure. The data moves inside the kernel where
// the file system allows it. On failure `errorText`, when given, gets the
// system's reason.
bool copyFile(const QString &source, const QString &target, QString *errorText = nullptr);
