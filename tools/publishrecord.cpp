/*
 * Keeps a text record in the user's cache directory for a product list: the checksums and sizes of
 * its files, with the stat data their sources had. read() takes a record only when its header
 * matches the list's present size and MD5, then parses the file lines on several threads.
 * filesText() builds those lines and write() puts the header before them, so the column order
 * there and in readLines() must change together. The start time in the header is what isTrusted()
 * later measures the source times against.
 */
#include "tools/publishrecord.h"

#include "core/filedescriptor.h"
#include "transfer/filecopy.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

const QByteArray magic = QByteArrayLiteral("kvl-publish record 1");
constexpr time_t trustMarginSeconds = 2;

// Strict: equal times are not earlier.
bool earlier(const timespec &a, const timespec &b)
{
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

QByteArray digestOf(const QByteArray &text)
{
    return QCryptographicHash::hash(text, QCryptographicHash::Md5).toHex();
}

// The whole file, in place, for as long as `file` stays open.
QByteArray mapped(QFile *file)
{
    const qint64 size = file->size();
    // An empty file and a failed mapping both give a null array; read() tells them apart by the
    // file's size.
    if (size <= 0)
        return QByteArray();
    const uchar *data = file->map(0, size);
    if (!data)
        return QByteArray();
    return QByteArray::fromRawData(reinterpret_cast<const char *>(data), size);
}

// The number must fill the whole field: "12x" stops short of `to`, an empty field has nothing to
// convert, and a value too large for the type sets an error.
template <typename Number> bool readNumber(const char *from, const char *to, Number *value)
{
    const auto done = std::from_chars(from, to, *value, 10);
    return done.ec == std::errc() && done.ptr == to && from != to;
}

bool readNumber(const QByteArray &field, qint64 *value)
{
    return readNumber(field.constData(), field.constData() + field.size(), value);
}

// Seconds may be negative, for times before 1970, but nanoseconds must lie within one second.
// `value` is left alone on failure.
bool readTime(const char *seconds, const char *secondsEnd, const char *nanoseconds,
              const char *nanosecondsEnd, timespec *value)
{
    qint64 s = 0;
    qint64 ns = 0;
    if (!readNumber(seconds, secondsEnd, &s) || !readNumber(nanoseconds, nanosecondsEnd, &ns) ||
        ns < 0 || ns > 999999999)
        return false;
    value->tv_sec = static_cast<time_t>(s);
    value->tv_nsec = static_cast<long>(ns);
    return true;
}

bool readTime(const QByteArray &seconds, const QByteArray &nanoseconds, timespec *value)
{
    return readTime(seconds.constData(), seconds.constData() + seconds.size(),
                    nanoseconds.constData(), nanoseconds.constData() + nanoseconds.size(), value);
}

// The lines [at, end) into files from `into` on, one file a line.
bool readLines(const char *at, const char *const end, PublishRecord::File *into)
{
    constexpr int fieldCount = 11;
    while (at < end) {
        // Always found: read() refuses a body without a final newline and cuts pieces only just
        // after one.
        const char *const lineEnd = static_cast<const char *>(std::memchr(at, '\n', end - at));
        // Fields taken in place; the path last, as it may hold tabs of its own.
        const char *from[fieldCount];
        const char *to[fieldCount];
        for (int i = 0; i < fieldCount; ++i) {
            // The search stops at the line's end, so a line with too few tabs fails instead of
            // taking fields from the next.
            const char *stop = static_cast<const char *>(std::memchr(at, '\t', lineEnd - at));
            if (!stop)
                return false;
            from[i] = at;
            to[i] = stop;
            at = stop + 1;
        }
        if (at >= lineEnd || to[0] - from[0] != 1 || (*from[0] != '0' && *from[0] != '1'))
            return false;
        PublishRecord::File &file = *into++;
        file.packed = *from[0] == '1';
        file.checksum = QString::fromLatin1(from[1], to[1] - from[1]);
        // The same text twice for every file that is not packed: shared.
        const QLatin1String content(from[3], to[3] - from[3]);
        file.contentChecksum = content == file.checksum ? file.checksum : QString(content);
        if (!readNumber(from[2], to[2], &file.size) ||
            !readNumber(from[4], to[4], &file.contentSize) ||
            !readNumber(from[5], to[5], &file.source.device) ||
            !readNumber(from[6], to[6], &file.source.inode) ||
            !readTime(from[7], to[7], from[8], to[8], &file.source.modified) ||
            !readTime(from[9], to[9], from[10], to[10], &file.source.changed))
            return false;
        // The source size has no column of its own; the content size stands for both.
        file.source.size = file.contentSize;
        file.installedPath = QString::fromUtf8(at, lineEnd - at);
        at = lineEnd + 1;
    }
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

// The change time counts as well as the modification time, because a program can set the latter
// back but not the former. The inode tells a file replaced by another of equal size and times.
bool PublishRecord::SourceState::operator==(const SourceState &other) const
{
    return device == other.device && inode == other.inode && size == other.size &&
           modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec &&
           changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
}

QString PublishRecord::pathFor(const QString &iniPath)
{
    // The canonical path gives one record however the list is reached, through a link or directly.
    // It is empty for a list that does not exist, so the list must be in place before its record
    // is written.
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
    // File times can be coarse, so a source changed close to the start might change again without
    // a new time. With a start of 1000.5 s the limit is 998.5 s: a file last touched at 998.4 is
    // trusted, one at 998.5 is not.
    timespec trusted = started;
    trusted.tv_sec -= trustMarginSeconds;
    return earlier(file.source.changed, trusted) && earlier(file.source.modified, trusted);
}

// On failure `files` stays empty, but once the header has been accepted `group` and `started`
// already hold its values.
bool PublishRecord::read(const QString &iniPath, int jobs)
{
    files.clear();
    // Mapped rather than read: no copy of either, and no fresh pages to
    // fault in while the tree is scanned beside.
    QFile list(iniPath);
    QFile record(pathFor(iniPath));
    if (!list.open(QIODevice::ReadOnly) || !record.open(QIODevice::ReadOnly))
        return false;
    const QByteArray listText = mapped(&list);
    const QByteArray text = mapped(&record);
    if ((listText.isNull() && list.size() != 0) || text.isEmpty())
        return false;
    // Header: magic, the list's size and MD5, the group, the start time.
    const qsizetype headerEnd = text.indexOf('\n');
    if (headerEnd < 0)
        return false;
    const QList<QByteArray> header = text.left(headerEnd).split('\t');
    qint64 listSize = 0;
    // The digest ties the record to the exact bytes of the list, so a list edited or replaced
    // since then makes the record unusable.
    if (header.size() != 6 || header.at(0) != magic || !readNumber(header.at(1), &listSize) ||
        listSize != listText.size() || header.at(2) != digestOf(listText) ||
        !readTime(header.at(4), header.at(5), &started))
        return false;
    group = QString::fromUtf8(header.at(3));

    const char *const body = text.constData() + headerEnd + 1;
    const char *const end = text.constData() + text.size();
    if (body < end && end[-1] != '\n')
        return false;
    // In pieces of whole lines, side by side: a record of 100,000 files is
    // read at the start of every publish that follows.
    // More threads than a few only wait on each other's allocations.
    constexpr qint64 pieceBytes = 1 << 20;
    constexpr int mostPieces = 4;
    // One piece for each full MiB, within the limits: 2.5 MiB with 8 jobs gives 2 pieces, 10 MiB
    // gives 4, and anything under 2 MiB is parsed by the calling thread alone. The inner clamp
    // keeps the upper limit at 1 or more even for zero jobs.
    const int pieces = static_cast<int>(
        std::clamp<qint64>((end - body) / pieceBytes, 1, std::clamp(jobs, 1, mostPieces)));
    std::vector<const char *> bounds(pieces + 1, end);
    std::vector<qsizetype> firsts(pieces + 1, 0);
    bounds[0] = body;
    for (int k = 1; k < pieces; ++k) {
        // Each even cut moves forward to the start of the next line. A very long line can carry
        // one bound past the next even cut; the max then keeps the bounds in order.
        const char *from = std::max(bounds[k - 1], body + (end - body) / pieces * k);
        const char *lineEnd = static_cast<const char *>(std::memchr(from, '\n', end - from));
        bounds[k] = lineEnd ? lineEnd + 1 : end;
    }
    // Running line counts give each piece its own range of slots: pieces of 3 and 5 lines make
    // firsts 0, 3, 8, so the second writes from slot 3 on. The threads therefore need no lock.
    for (int k = 0; k < pieces; ++k)
        firsts[k + 1] = firsts[k] + std::count(bounds[k], bounds[k + 1], '\n');
    QVector<File> read(firsts[pieces]);
    // Taken before the threads start, as data() may detach the vector.
    File *const into = read.data();
    // Not std::vector<bool>, whose packed bits would make threads writing neighbouring flags race.
    std::vector<char> ok(pieces, 0);
    const auto parse = [&](int k) {
        ok[k] = readLines(bounds[k], bounds[k + 1], into + firsts[k]);
    };
    std::vector<std::thread> threads;
    for (int k = 1; k < pieces; ++k)
        threads.emplace_back(parse, k);
    parse(0);
    for (std::thread &thread : threads)
        thread.join();
    // One bad line rejects the whole record; no partial result reaches `files`.
    if (std::count(ok.cbegin(), ok.cend(), 0) != 0)
        return false;
    files = std::move(read);
    return true;
}

QByteArray PublishRecord::filesText() const
{
    QByteArray text;
    // Only an estimate of the line length, to spare reallocations.
    text.reserve(files.size() * 160);
    const auto number = [&text](auto value) {
        // Enough for any 64-bit value, which takes at most 20 characters with its sign.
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
    return text;
}

// `group` and `started` must be set beforehand, and `listText` must be the exact bytes of the list
// on disk, or read() will not accept the record.
bool PublishRecord::write(const QString &iniPath, const QByteArray &listText,
                          const QByteArray &filesText, QString *error) const
{
    QByteArray header = magic;
    header += '\t' + QByteArray::number(listText.size()) + '\t' + digestOf(listText) + '\t' +
              group.toUtf8() + '\t';
    appendTime(started, &header);
    header += '\n';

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
    // A leftover from an interrupted run has to go first, since O_EXCL refuses an existing name.
    const QByteArray temporary = QFile::encodeName(path + QLatin1String(".tmp"));
    ::unlink(temporary.constData());
    FileDescriptor out(
        ::open(temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    // The rename comes last and only after every write and the close have succeeded, as some write
    // errors show only at close. It replaces the old record in one step, so a reader finds either
    // the old or the new one, and a failure before it leaves the old one in place.
    if (!out.isValid() || !writeAll(out.get(), header.constData(), header.size()) ||
        !writeAll(out.get(), filesText.constData(), filesText.size()) || !out.close() ||
        ::rename(temporary.constData(), QFile::encodeName(path).constData()) != 0) {
        ::unlink(temporary.constData());
        *error = QStringLiteral("cannot write %1").arg(path);
        return false;
    }
    return true;
}
