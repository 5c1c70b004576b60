#include "transfer/digestingfile.h"

DigestingFile::DigestingFile(const QString &name) : QFile(name) {}

bool DigestingFile::open(OpenMode mode)
{
    if (!QFile::open(mode))
        return false;
    contiguous = digest.isValid() && digest.length() == 0 && size() == 0 && pos() == 0;
    return true;
}

QString DigestingFile::contentMD5(qint64 length)
{
    if (!contiguous || digest.length() != length)
        return QString();
    contiguous = false;
    return digest.result();
}

qint64 DigestingFile::writeData(const char *data, qint64 length)
{
    // pos() is where this write lands; anything but the end of what was
    // digested leaves a gap or overwrites.
    const bool inOrder = contiguous && pos() == digest.length();
    const qint64 written = QFile::writeData(data, length);
    if (!inOrder) {
        contiguous = false;
    } else if (written > 0) {
        digest.addData(data, written);
        contiguous = digest.isValid();
    }
    return written;
}
