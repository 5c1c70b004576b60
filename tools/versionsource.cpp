#include "tools/versionsource.h"

#include <QDateTime>
#include <QFile>

#include <sys/stat.h>

namespace
{

// The updater reads at most 31 bytes of the reply and drops the rest.
constexpr int longestText = 31;
constexpr qint64 longestFile = 4096;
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

VersionSource::Stamp VersionSource::stampOf(const QString &path)
{
    Stamp stamp;
    struct stat info;
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return stamp;
    stamp.exists = true;
    stamp.device = info.st_dev;
    stamp.inode = info.st_ino;
    stamp.size = info.st_size;
    stamp.modifiedNs = info.st_mtim.tv_sec * 1000000000LL + info.st_mtim.tv_nsec;
    stamp.changedNs = info.st_ctim.tv_sec * 1000000000LL + info.st_ctim.tv_nsec;
    return stamp;
}

void VersionSource::setFile(const QString &filePath)
{
    path = filePath;
    looked = false;
    answer.clear();
}

QString VersionSource::refresh()
{
    if (path.isEmpty())
        return QString();
    const Stamp now = stampOf(path);
    // A rewrite within one tick of the file system's clock keeps the stamp;
    // a file changed that recently is read again until it has settled.
    const long long ageNs = QDateTime::currentMSecsSinceEpoch() * 1000000LL - now.modifiedNs;
    if (looked && now == seen && ageNs > settledNs)
        return QString();
    looked = true;
    seen = now;

    const QString keeping = answer.isEmpty() ? QStringLiteral("not answering until it is mended")
                                             : QStringLiteral("still answering ") + quoted(answer);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("cannot read versions file %1: %2; %3")
            .arg(path, file.errorString(), keeping);
    const QByteArray text = textOfFile(file.read(longestFile));
    const QString problem = checkText(text);
    if (!problem.isEmpty())
        return QStringLiteral("versions file %1: %2; %3").arg(path, problem, keeping);
    if (text == answer)
        return QString();
    answer = text;
    return QStringLiteral("versions file %1 read: answering %2").arg(path, quoted(answer));
}

QByteArray VersionSource::textOfFile(const QByteArray &content)
{
    for (const QByteArray &line : content.split('\n')) {
        const QByteArray trimmed = line.trimmed();
        if (!trimmed.isEmpty() && !trimmed.startsWith('#'))
            return trimmed;
    }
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
