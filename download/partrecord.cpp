#include "download/partrecord.h"

#include <QFile>
#include <QList>

#include <cerrno>
#include <sys/xattr.h>

namespace
{
const char attributeName[] = "user.kvl.parts";
// The first word: a record of another layout reads as unusable.
const char layout[] = "kvlparts1";
// A file is split into this many parts at most, so the record stays one
// small attribute.
constexpr int maxParts = 2048;
constexpr int maxLength = 128 + maxParts;
} // namespace

PartRecord::PartRecord(qint64 fileSize, qint64 partSize, const QString &checksum)
    : size(fileSize), part(qMax<qint64>(partSize, (fileSize + maxParts - 1) / maxParts)),
      md5(checksum.toLower())
{
    const qint64 count = part > 0 ? (size + part - 1) / part : 0;
    done = QVector<bool>(static_cast<int>(count), false);
}

PartRecord::State PartRecord::fromAttribute(ssize_t n, QByteArray value, qint64 fileSize,
                                            const QString &checksum, PartRecord *record)
{
    if (n < 0)
        return errno == ENODATA || errno == ENOTSUP ? State::None : State::Unusable;
    value.truncate(n);
    PartRecord parsed;
    if (!parsed.parse(value, fileSize, checksum))
        return State::Unusable;
    if (record)
        *record = parsed;
    return State::Valid;
}

PartRecord::State PartRecord::read(int fd, qint64 fileSize, const QString &checksum,
                                   PartRecord *record)
{
    QByteArray value(maxLength, Qt::Uninitialized);
    const ssize_t n =
        ::fgetxattr(fd, attributeName, value.data(), static_cast<size_t>(value.size()));
    return fromAttribute(n, value, fileSize, checksum, record);
}

PartRecord::State PartRecord::read(const QString &path, qint64 fileSize, const QString &checksum,
                                   PartRecord *record)
{
    QByteArray value(maxLength, Qt::Uninitialized);
    const ssize_t n = ::lgetxattr(QFile::encodeName(path).constData(), attributeName, value.data(),
                                  static_cast<size_t>(value.size()));
    return fromAttribute(n, value, fileSize, checksum, record);
}

bool PartRecord::store(const QString &path) const
{
    const QByteArray value = format();
    return ::lsetxattr(QFile::encodeName(path).constData(), attributeName, value.constData(),
                       static_cast<size_t>(value.size()), 0) == 0;
}

void PartRecord::remove(const QString &path)
{
    ::lremovexattr(QFile::encodeName(path).constData(), attributeName);
}

QByteArray PartRecord::format() const
{
    QByteArray text = QByteArray(layout) + ' ' + QByteArray::number(size) + ' ' +
                      QByteArray::number(part) + ' ' + md5.toLatin1() + ' ';
    for (const bool in : done)
        text += in ? '1' : '0';
    return text;
}

bool PartRecord::parse(const QByteArray &text, qint64 fileSize, const QString &checksum)
{
    const QList<QByteArray> words = text.split(' ');
    if (words.size() != 5 || words[0] != layout)
        return false;
    bool sizeOk = false;
    bool partOk = false;
    const qint64 readSize = words[1].toLongLong(&sizeOk);
    const qint64 readPart = words[2].toLongLong(&partOk);
    if (!sizeOk || !partOk || readSize != fileSize || readPart <= 0 || readSize <= 0)
        return false;
    if (QString::fromLatin1(words[3]).compare(checksum, Qt::CaseInsensitive) != 0)
        return false;
    const qint64 count = (readSize + readPart - 1) / readPart;
    if (count != words[4].size() || count > maxParts)
        return false;
    QVector<bool> bits(static_cast<int>(count));
    for (int i = 0; i < bits.size(); ++i) {
        const char c = words[4].at(i);
        if (c != '0' && c != '1')
            return false;
        bits[i] = c == '1';
    }
    size = readSize;
    part = readPart;
    md5 = checksum.toLower();
    done = bits;
    return true;
}
