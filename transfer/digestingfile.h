#pragma once

#include "transfer/md5digest.h"

#include <QFile>

// A file being written that keeps the MD5 of its content as the bytes go
// in, so that a finished download need not be read back for its checksum.
// The digest stands for the content only while every write has continued
// where the last one ended, from offset 0 of a file that was empty when it
// was opened.
class DigestingFile : public QFile
{
    Q_OBJECT

public:
    explicit DigestingFile(const QString &name);

    // Only a file opened by name keeps a digest. Opened for writing, a
    // symbolic link at the name fails the open (O_NOFOLLOW).
    using QFile::open;
    bool open(OpenMode mode) override;
    // The MD5 text of the bytes written, when they are all of a file of
    // `length` bytes; an empty text when the file must be read to know.
    // Call once, after the last write.
    QString contentMD5(qint64 length);

protected:
    qint64 writeData(const char *data, qint64 length) override;

private:
    Md5Digest digest;
    bool contiguous = false;
};
