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
    have = QVector<qint64>(static_cast<int>(count), 0);
}

void PartRecord::setBytesIn(int index, qint64 bytes)
{
    have[index] = qBound<qint64>(0, bytes, partEnd(index) - partStart(index));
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
    QByteArray under;
    for (int i = 0; i < have.size(); ++i) {
        text += isDone(i) ? '1' : '0';
        if (!isDone(i) && have[i] > 0)
            under += (under.isEmpty() ? "" : ",") + QByteArray::number(i) + ':' +
                     QByteArray::number(have[i]);
    }
    // The parts under way, as index:bytes, when there are any.
    if (!under.isEmpty())
        text += ' ' + under;
    return text;
}

bool PartRecord::parse(const QByteArray &text, qint64 fileSize, const QString &checksum)
{
    const QList<QByteArray> words = text.split(' ');
    if ((words.size() != 5 && words.size() != 6) || words[0] != layout)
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
    size = readSize;
    part = readPart;
    md5 = checksum.toLower();
    have = QVector<qint64>(static_cast<int>(count), 0);
    for (int i = 0; i < have.size(); ++i) {
        const char c = words[4].at(i);
        if (c != '0' && c != '1')
            return false;
        if (c == '1')
            setDone(i);
    }
    if (words.size() == 6) {
        for (const QByteArray &item : words[5].split(',')) {
            const QList<QByteArray> pair = item.split(':');
            bool indexOk = false;
            bool bytesOk = false;
            const int index = pair.size() == 2 ? pair[0].toInt(&indexOk) : -1;
            const qint64 bytes = pair.size() == 2 ? pair[1].toLongLong(&bytesOk) : -1;
            if (!indexOk || !bytesOk || index < 0 || index >= have.size() || isDone(index) ||
                bytes <= 0 || bytes >= partEnd(index) - partStart(index))
                return false;
            have[index] = bytes;
        }
    }
    return true;
}
