#pragma once

#include <QString>

// unzipFile(target, source) that also yields what fileMd5(target) gives
// afterwards, without reading the unpacked file a second time: the digest is
// taken from the bytes as they are written.
bool unzipFileWithMD5(const QString &target, const QString &source, QString *targetMD5);
