#pragma once

#include <QString>

#include <functional>

// Writes `source` gzip-compressed (best compression) to `target`. On success
// returns an empty text and gives the MD5 text and length of the bytes that
// were packed, read in the same pass; otherwise returns why it failed.
// `packed` hears of every block read, with its length.
QString packFile(const QString &target, const QString &source, QString *sourceChecksum,
                 qint64 *sourceSize, const std::function<void(qint64)> &packed = {});
