/*
 * Writes the progress of a file fetched in parts as one line of text into an extended attribute of
 * the copy, and reads it back in a later run. have holds the bytes of each part that count as on
 * disk, ahead those written but perhaps not synced. store() saves what format() builds; both
 * read() overloads pass the raw value to fromAttribute(), where parse() checks it before the
 * caller's record is touched. format() and parse() must agree on the order of the words, and a
 * change to it needs a new layout word.
 */
#include "download/partrecord.h"

#include <QFile>
#include <QList>

#include <cerrno>
#include <sys/xattr.h>

namespace
{
const char attributeName[] = "user.kvl.parts";
// The first word: a record of another layout reads as unusable.
const char layout[] = "kvlparts2";
// A file is split into this many parts at most, so the record stays one
// small attribute.
constexpr int maxParts = 2048;
// The whole value must fit, the parts under way included: a longer one makes the read fail with
// ERANGE, which fromAttribute() reports as Unusable.
constexpr int maxLength = 256 + maxParts;

// Written bytes count as in only in the boot that wrote them.
const QByteArray &bootId()
{
    // Read once per process, as the id cannot change while the process runs.
    static const QByteArray id = [] {
        QFile file(QStringLiteral("/proc/sys/kernel/random/boot_id"));
        const QByteArray text = file.open(QIODevice::ReadOnly) ? file.readAll().trimmed() : "";
        // Never a word of its own in the record, never empty.
        return text.isEmpty() || text.contains(' ') ? QByteArray("-") : text;
    }();
    return id;
}
} // namespace

// Raises the part size where the file would need more than maxParts: 4 GiB asked for in parts of 1
// MiB gets parts of 2 MiB. Callers must therefore go by partSize(), not by what they passed.
PartRecord::PartRecord(qint64 fileSize, qint64 partSize, const QString &checksum)
    : size(fileSize), part(qMax<qint64>(partSize, (fileSize + maxParts - 1) / maxParts)),
      md5(checksum.toLower())
{
    // Rounded up, so the last part may be shorter: 10 bytes in parts of 4 make 3 parts, the last
    // from 8 to 10.
    const qint64 count = part > 0 ? (size + part - 1) / part : 0;
    have = QVector<qint64>(static_cast<int>(count), 0);
    ahead = have;
}

void PartRecord::setBytesIn(int index, qint64 bytes)
{
    // Kept within the part's length; reaching that length is what makes isDone() true.
    have[index] = qBound<qint64>(0, bytes, partEnd(index) - partStart(index));
}

void PartRecord::setBytesWritten(int index, qint64 bytes)
{
    ahead[index] = qBound<qint64>(0, bytes, partEnd(index) - partStart(index));
}

PartRecord::State PartRecord::fromAttribute(ssize_t n, QByteArray value, qint64 fileSize,
                                            const QString &checksum, PartRecord *record)
{
    // errno is still that of the getxattr call, so read() must do nothing in between that could
    // change it. A copy without the attribute, or a file system without support for it, is simply
    // no record.
    if (n < 0)
        return errno == ENODATA || errno == ENOTSUP ? State::None : State::Unusable;
    // The buffer was made at full length and left uninitialized; only the first n bytes are the
    // attribute's.
    value.truncate(n);
    // Parsed into a local object, because parse() may fail after it has already set fields.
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
    // The l variant does not follow a symbolic link, so a link never passes for the copy it points
    // to.
    const ssize_t n = ::lgetxattr(QFile::encodeName(path).constData(), attributeName, value.data(),
                                  static_cast<size_t>(value.size()));
    return fromAttribute(n, value, fileSize, checksum, record);
}

bool PartRecord::store(const QString &path) const
{
    const QByteArray value = format();
    // Flags of 0 create the attribute or replace the one that is there.
    return ::lsetxattr(QFile::encodeName(path).constData(), attributeName, value.constData(),
                       static_cast<size_t>(value.size()), 0) == 0;
}

void PartRecord::remove(const QString &path)
{
    ::lremovexattr(QFile::encodeName(path).constData(), attributeName);
}

QByteArray PartRecord::format() const
{
    // With 10 bytes in parts of 4, the first done and the second with 1 byte synced and 3 written,
    // the text ends in "100 1:1:3".
    QByteArray text = QByteArray(layout) + ' ' + QByteArray::number(size) + ' ' +
                      QByteArray::number(part) + ' ' + md5.toLatin1() + ' ' + bootId() + ' ';
    QByteArray under;
    for (int i = 0; i < have.size(); ++i) {
        text += isDone(i) ? '1' : '0';
        // Finished parts are left out: their flag says it all, and parse() refuses an entry for
        // one.
        if (!isDone(i) && bytesWritten(i) > 0)
            under += (under.isEmpty() ? "" : ",") + QByteArray::number(i) + ':' +
                     QByteArray::number(have[i]) + ':' + QByteArray::number(bytesWritten(i));
    }
    // The parts under way, as index:synced:written, when there are any.
    if (!under.isEmpty())
        text += ' ' + under;
    return text;
}

bool PartRecord::parse(const QByteArray &text, qint64 fileSize, const QString &checksum)
{
    const QList<QByteArray> words = text.split(' ');
    if ((words.size() != 6 && words.size() != 7) || words[0] != layout)
        return false;
    bool sizeOk = false;
    bool partOk = false;
    const qint64 readSize = words[1].toLongLong(&sizeOk);
    const qint64 readPart = words[2].toLongLong(&partOk);
    if (!sizeOk || !partOk || readSize != fileSize || readPart <= 0 || readSize <= 0)
        return false;
    if (QString::fromLatin1(words[3]).compare(checksum, Qt::CaseInsensitive) != 0)
        return false;
    // "-" stands for an unknown boot and matches nothing, not even itself, so only synced bytes
    // count then.
    const bool sameBoot = words[4] == bootId() && words[4] != "-";
    const QByteArray &flags = words[5];
    const qint64 count = (readSize + readPart - 1) / readPart;
    // Checked before the vectors are sized, so a damaged length or part size cannot ask for a huge
    // allocation.
    if (count != flags.size() || count > maxParts)
        return false;
    size = readSize;
    part = readPart;
    md5 = checksum.toLower();
    have = QVector<qint64>(static_cast<int>(count), 0);
    ahead = have;
    for (int i = 0; i < have.size(); ++i) {
        const char c = flags.at(i);
        if (c != '0' && c != '1')
            return false;
        if (c == '1')
            setDone(i);
    }
    if (words.size() == 7) {
        for (const QByteArray &item : words[6].split(',')) {
            const QList<QByteArray> fields = item.split(':');
            bool indexOk = false;
            bool syncedOk = false;
            bool writtenOk = false;
            const int index = fields.size() == 3 ? fields[0].toInt(&indexOk) : -1;
            const qint64 synced = fields.size() == 3 ? fields[1].toLongLong(&syncedOk) : -1;
            const qint64 written = fields.size() == 3 ? fields[2].toLongLong(&writtenOk) : -1;
            if (!indexOk || !syncedOk || !writtenOk || index < 0 || index >= have.size() ||
                isDone(index) || synced < 0 || written < synced || written <= 0 ||
                written >= partEnd(index) - partStart(index))
                return false;
            // After a restart, bytes that were never synced may be lost. The entry 1:1:3 thus
            // gives 3 bytes in the boot that wrote it and 1 in a later one.
            have[index] = sameBoot ? written : synced;
            ahead[index] = have[index];
        }
    }
    return true;
}
