#pragma once

#include <QString>

#include <cstddef>

// Copies the file `source` to the new file `target`, as QFile::copy does:
// fails when anything exists at `target` (a symbolic link included, which is
// never followed), gives the copy the source's permission bits and leaves no
// partial target behind on failure. The data moves inside the kernel where
// the file system allows it. On failure `errorText`, when given, gets the
// system's reason.
bool copyFile(const QString &source, const QString &target, QString *errorText = nullptr);
// Copies what the open file `sourceFd` holds from its current offset into
// the new file `target`, created with exactly `mode` (the umask does not
// apply). Fails when anything exists at `target`, a symbolic link included;
// leaves no partial target behind.
bool copyToNewFile(int sourceFd, const QString &target, unsigned mode,
                   QString *errorText = nullptr);
// Writes all of `data` to `fd`, going on after short writes and EINTR;
// false with errno set on a failure.
bool writeAll(int fd, const char *data, std::size_t length);
