/*
 * Reads and writes files for the tests, and turns directories and access logs into values that can
 * be compared directly. treeOf maps relative paths to MD5s, so two trees are equal when names and
 * contents agree, whatever the modes. wholeFiles and requestedFiles split log lines at spaces and
 * take the path from the second field.
 */
#include "tests/e2e/e2etestsupport.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

const QString clientType = QStringLiteral("client_linux_amd64");
const QStringList ownFiles{"update", "mirrors.ini", "update.ini", "update.log", "update.log.1"};

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeFile(const QString &path, const QByteArray &data)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
}

QMap<QString, QByteArray> treeOf(const QString &dir, const QStringList &except)
{
    QMap<QString, QByteArray> tree;
    QDirIterator it(dir, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString relative = QDir(dir).relativeFilePath(path);
        if (except.contains(relative))
            continue;
        QFile file(path);
        QCryptographicHash hash(QCryptographicHash::Md5);
        if (file.open(QIODevice::ReadOnly))
            hash.addData(&file);
        tree.insert(relative, hash.result().toHex());
    }
    return tree;
}

mode_t modeOf(const QString &path)
{
    // The mask keeps the permission, setuid, setgid and sticky bits and drops the file type. A
    // failing stat gives 0.
    struct stat info;
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

QStringList wholeFiles(const QStringList &logLines, const QMap<QString, qint64> &sizes)
{
    QStringList paths;
    for (const QString &line : logLines) {
        const QStringList parts = line.split(' ');
        // A broken transfer is logged with status 200 too, so the byte count in the fourth field
        // decides: 12000 of 20000 bytes is not whole.
        if (parts.size() >= 4 && parts[2] == "200" && sizes.contains(parts[1]) &&
            parts[3].toLongLong() == sizes.value(parts[1]))
            paths << parts[1];
    }
    return paths;
}

QStringList requestedFiles(const QStringList &logLines)
{
    QStringList paths;
    for (const QString &line : logLines) {
        const QString path = line.section(' ', 1, 1);
        if (!path.endsWith(clientType + ".ini"))
            paths << path;
    }
    return paths;
}
