#pragma once

#include <QString>

// Bytes that the user may still write on the file system that holds `path`
// (statvfs). False when the file system cannot be asked.
bool freeSpaceOf(const QString &path, quint64 *bytes);
// "Not enough free space in %1: %2 needed, %3 free", or an empty text when
// `needed` fits (or the file system cannot be asked: the writes will tell).
QString checkFreeSpace(const QString &directory, quint64 needed);
// a + b, stopping at the largest value instead of wrapping.
quint64 addSaturating(quint64 a, quint64 b);
