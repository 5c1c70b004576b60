#include "tools/publishrecord.h"

#include "core/filedescriptor.h"
#include "transfer/filecopy.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace
{

const QByteArray magic = QByteArrayLiteral("kvl-publish record 1");
constexpr time_t trustMarginSeconds = 2;

bool earlier(const timespec &a, const timespec &b)
{
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

QByteArray digestOf(const QByteArray &text)
{
    return QCryptographicHash::hash(text, QCryptographicHash::Md5).toHex();
}

bool readNumber(const QByteArray &field, qint64 *value)
{
    bool ok = false;
    *value = field.toLongLong(&ok, 10);
    return ok;
}

bool readUnsigned(const QByteArray &field, quint64 *value)
{
    bool ok = false;
    *value = field.toULongLong(&ok, 10);
    return ok;
}

bool readTime(const QByteArray &seconds, const QByteArray &nanoseconds, timespec *value)
{
    qint64 s = 0;
    qint64 ns = 0;
    if (!readNumber(seconds, &s) || !readNumber(nanoseconds, &ns) || ns < 0 || ns > 999999999)
        return false;
    value->tv_sec = static_cast<time_t>(s);
    value->tv_nsec = static_cast<long>(ns);
    return true;
}

void appendTime(const timespec &value, QByteArray *out)
{
    out->append(QByteArray::number(static_cast<qint64>(value.tv_sec)));
    out->append('\t');
    out->append(QByteArray::number(static_cast<qint64>(value.tv_nsec)));
}

} // namespace

PublishRecord::SourceState PublishRecord::SourceState::of(const struct stat &info)
{
    SourceState state;
    state.device = static_cast<quint64>(info.st_dev);
    state.inode = static_cast<quint64>(info.st_ino);
    state.size = static_cast<qint64>(info.st_size);
    state.modified = info.st_mtim;
    state.changed = info.st_ctim;
    return state;
}

bool PublishRecord::SourceState::operator==(const SourceState &other) const
{
    return device == other.device && inode == other.inode && size == other.size &&
           modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec &&
           changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
}

QString PublishRecord::pathFor(const QString &iniPath)
{
    const QString list = QFileInfo(iniPath).canonicalFilePath();
    const QString cache = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    if (list.isEmpty() || cache.isEmpty())
        return QString();
    return cache + QLatin1String("/kvl-publish/") +
           QString::fromLatin1(digestOf(QFile::encodeName(list))) + QLatin1String(".record");
}

bool PublishRecord::isTrusted(const File &file) const
{
    if (!file.source.isKnown() || file.source.size != file.contentSize)
        return false;
    timespec trusted = started;
    trusted.tv_sec -= trustMarginSeconds;
    return earlier(file.source.changed, trusted) && earlier(file.source.modified, trusted);
}

bool PublishRecord::read(const QString &iniPath)
{
    files.clear();
    QFile list(iniPath);
    QFile record(pathFor(iniPath));
    if (!list.open(QIODevice::ReadOnly) || !record.open(QIODevice::ReadOnly))
        return false;
    const QByteArray listText = list.readAll();
    const QByteArray text = record.readAll();
    // Header: magic, the list's size and MD5, the group, the start time.
    const qsizetype headerEnd = text.indexOf('\n');
    if (headerEnd < 0)
        return false;
    const QList<QByteArray> header = text.left(headerEnd).split('\t');
    qint64 listSize = 0;
    if (header.size() != 6 || header.at(0) != magic || !readNumber(header.at(1), &listSize) ||
        listSize != listText.size() || header.at(2) != digestOf(listText) ||
        !readTime(header.at(4), header.at(5), &started))
        return false;
    group = QString::fromUtf8(header.at(3));

    QVector<File> read;
    read.reserve(text.count('\n'));
    const char *at = text.constData() + headerEnd + 1;
    const char *const end = text.constData() + text.size();
    // Fields taken in place; the path last, as it may hold tabs of its own.
    const auto field = [&at, end](const char *lineEnd) {
        const char *stop = static_cast<const char *>(std::memchr(at, '\t', lineEnd - at));
        if (!stop)
            stop = lineEnd;
        const QByteArray value = QByteArray::fromRawData(at, stop - at);
        at = stop < lineEnd ? stop + 1 : stop;
        return value;
    };
    while (at < end) {
        const char *lineEnd = static_cast<const char *>(std::memchr(at, '\n', end - at));
        if (!lineEnd)
            return false;
        File file;
        const QByteArray packed = field(lineEnd);
        file.checksum = QString::fromLatin1(field(lineEnd));
        const bool sizes = readNumber(field(lineEnd), &file.size);
        file.contentChecksum = QString::fromLatin1(field(lineEnd));
        const QByteArray contentSize = field(lineEnd);
        const QByteArray device = field(lineEnd);
        const QByteArray inode = field(lineEnd);
        const QByteArray modifiedSeconds = field(lineEnd);
        const QByteArray modifiedNanoseconds = field(lineEnd);
        const QByteArray changedSeconds = field(lineEnd);
        const QByteArray changedNanoseconds = field(lineEnd);
        if (at >= lineEnd || (packed != "0" && packed != "1") || !sizes ||
            !readNumber(contentSize, &file.contentSize) ||
            !readUnsigned(device, &file.source.device) ||
            !readUnsigned(inode, &file.source.inode) ||
            !readTime(modifiedSeconds, modifiedNanoseconds, &file.source.modified) ||
            !readTime(changedSeconds, changedNanoseconds, &file.source.changed))
            return false;
        file.packed = packed == "1";
        file.source.size = file.contentSize;
        file.installedPath = QString::fromUtf8(at, lineEnd - at);
        at = lineEnd + 1;
        read.append(file);
    }
    files = read;
    return true;
}

bool PublishRecord::write(const QString &iniPath, const QByteArray &listText, QString *error) const
{
    QByteArray text = magic;
    text += '\t' + QByteArray::number(listText.size()) + '\t' + digestOf(listText) + '\t' +
            group.toUtf8() + '\t';
    appendTime(started, &text);
    text += '\n';
    text.reserve(text.size() + files.size() * 160);
    const auto number = [&text](auto value) {
        char digits[24];
        const auto done = std::to_chars(digits, digits + sizeof digits, value);
        text.append(digits, done.ptr - digits);
        text.append('\t');
    };
    for (const File &file : files) {
        text += file.packed ? "1\t" : "0\t";
        text += file.checksum.toLatin1();
        text += '\t';
        number(file.size);
        text += file.contentChecksum.toLatin1();
        text += '\t';
        number(file.contentSize);
        number(file.source.device);
        number(file.source.inode);
        number(static_cast<qint64>(file.source.modified.tv_sec));
        number(static_cast<qint64>(file.source.modified.tv_nsec));
        number(static_cast<qint64>(file.source.changed.tv_sec));
        number(static_cast<qint64>(file.source.changed.tv_nsec));
        text += file.installedPath.toUtf8();
        text += '\n';
    }

    const QString path = pathFor(iniPath);
    if (path.isEmpty()) {
        *error = QStringLiteral("no cache directory to keep the record of %1 in").arg(iniPath);
        return false;
    }
    const QString directory = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(directory)) {
        *error = QStringLiteral("cannot create %1").arg(directory);
        return false;
    }
    const QByteArray temporary = QFile::encodeName(path + QLatin1String(".tmp"));
    ::unlink(temporary.constData());
    FileDescriptor out(
        ::open(temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!out.isValid() || !writeAll(out.get(), text.constData(), text.size()) || !out.close() ||
        ::rename(temporary.constData(), QFile::encodeName(path).constData()) != 0) {
        ::unlink(temporary.constData());
        *error = QStringLiteral("cannot write %1").arg(path);
        return false;
    }
    return true;
}
