#include "tools/versionsource.h"

#include "core/filedescriptor.h"

#include <QDateTime>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

namespace
{

// The updater reads at most 31 bytes of the reply and drops the rest.
constexpr int longestText = 31;
constexpr qint64 longestFile = 4096;
// A file changed more recently than this may still be in the middle of
// being written, and its stamp may not show a rewrite within one tick of the
// file system's clock: it is read again at each look, and only a complete,
// valid line is taken from it.
constexpr long long settledNs = 2000000000LL;

QString quoted(const QByteArray &text)
{
    return QLatin1Char('"') + QString::fromLatin1(text) + QLatin1Char('"');
}

} // namespace

bool VersionSource::Stamp::operator==(const Stamp &other) const
{
    return exists == other.exists && device == other.device && inode == other.inode &&
           size == other.size && modifiedNs == other.modifiedNs && changedNs == other.changedNs;
}

namespace
{
template <typename Stamp> Stamp stampOfInfo(const struct stat &info)
{
    Stamp stamp;
    stamp.exists = true;
    stamp.device = info.st_dev;
    stamp.inode = info.st_ino;
    stamp.size = info.st_size;
    stamp.modifiedNs = info.st_mtim.tv_sec * 1000000000LL + info.st_mtim.tv_nsec;
    stamp.changedNs = info.st_ctim.tv_sec * 1000000000LL + info.st_ctim.tv_nsec;
    return stamp;
}
} // namespace

VersionSource::Stamp VersionSource::stampOf(const QString &path)
{
    struct stat info;
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return Stamp();
    return stampOfInfo<Stamp>(info);
}

VersionSource::Stamp VersionSource::stampOf(int fd)
{
    struct stat info;
    if (::fstat(fd, &info) != 0)
        return Stamp();
    return stampOfInfo<Stamp>(info);
}

void VersionSource::setFile(const QString &filePath)
{
    path = filePath;
    looked = false;
    lastNote.clear();
    answer.clear();
}

QString VersionSource::report(const QString &note)
{
    if (note == lastNote)
        return QString();
    lastNote = note;
    return note;
}

QString VersionSource::refresh()
{
    if (path.isEmpty())
        return QString();
    const Stamp now = stampOf(path);
    const long long ageNs = QDateTime::currentMSecsSinceEpoch() * 1000000LL - now.modifiedNs;
    const bool young = ageNs <= settledNs;
    if (looked && now == seen && !young)
        return QString();
    looked = true;
    seen = now;

    const QString keeping = answer.isEmpty() ? QStringLiteral("not answering until it is mended")
                                             : QStringLiteral("still answering ") + quoted(answer);
    FileDescriptor file(::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC));
    if (!file.isValid())
        return report(QStringLiteral("cannot read versions file %1: %2; %3")
                          .arg(path, QString::fromLocal8Bit(std::strerror(errno)), keeping));
    const Stamp before = stampOf(file.get());
    QByteArray content(longestFile, Qt::Uninitialized);
    qint64 got = 0;
    while (got < longestFile) {
        const ssize_t part = ::read(file.get(), content.data() + got, longestFile - got);
        if (part < 0 && errno == EINTR)
            continue;
        if (part <= 0)
            break;
        got += part;
    }
    content.truncate(static_cast<int>(got));
    // Written to while it was read: the text may be half old, half new.
    if (!(stampOf(file.get()) == before)) {
        seen = Stamp();
        return QString();
    }
    seen = before;

    bool complete = false;
    const QByteArray text = textOfFile(content, &complete);
    const QString problem = checkText(text);
    if (young && (!complete || !problem.isEmpty())) {
        // Perhaps only the first part of the text is there yet: look again,
        // also once it has settled.
        seen = Stamp();
        return QString();
    }
    if (!problem.isEmpty())
        return report(QStringLiteral("versions file %1: %2; %3").arg(path, problem, keeping));
    lastNote.clear();
    if (text == answer)
        return QString();
    answer = text;
    return QStringLiteral("versions file %1 read: answering %2").arg(path, quoted(answer));
}

QByteArray VersionSource::textOfFile(const QByteArray &content, bool *complete)
{
    int start = 0;
    while (start < content.size()) {
        int end = content.indexOf('\n', start);
        const bool ended = end >= 0;
        if (!ended)
            end = content.size();
        const QByteArray trimmed = content.mid(start, end - start).trimmed();
        if (!trimmed.isEmpty() && !trimmed.startsWith('#')) {
            if (complete)
                *complete = ended;
            return trimmed;
        }
        start = end + 1;
    }
    if (complete)
        *complete = false;
    return QByteArray();
}

QString VersionSource::checkText(const QByteArray &text)
{
    if (text.isEmpty())
        return QStringLiteral("no versions text");
    if (text.size() > longestText)
        return QStringLiteral("the versions text is longer than %1 bytes").arg(longestText);
    for (const char ch : text) {
        if (ch < 0x20 || ch > 0x7e)
            return QStringLiteral("the versions text may hold only printable ASCII");
    }
    // The updater takes the first non-empty comma-separated field as the
    // client version to install.
    QByteArray client;
    for (const QByteArray &field : text.split(',')) {
        if (!field.isEmpty()) {
            client = field;
            break;
        }
    }
    bool ok = false;
    client.toInt(&ok, 10);
    if (!ok)
        return QStringLiteral("the client version (the first field) is not a decimal number");
    return QString();
}
