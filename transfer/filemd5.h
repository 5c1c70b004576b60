#pragma once

#include <QFile>
#include <QString>

// MD5 of a file's content as 32 lowercase hex digits; empty when the file
// cannot be opened.
QString fileMd5(const QString &path);
// MD5 of an already open file's whole content; rewinds first, leaves it open.
QString fileMd5(QFile &file);
// Unpacks the gzip file `source` into `target` (note the order).
bool unzipFile(const QString &target, const QString &source);
