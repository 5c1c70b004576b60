/*
 * Holds the name rules of the installation directory and the clean-up that relies on them.
 * Deleting is judged by the rule for writing plus one more name, so a new state file added to
 * getOwnStateFileNames is protected from both.
 */
#include "core/applicationfiles.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <sys/stat.h>
#include <unistd.h>

// Needs the application object, so it is called only after that has been made.
QString getAppRootPath()
{
    return QCoreApplication::applicationDirPath();
}

QString getClientBinaryName()
{
    return QStringLiteral("kvlclient_linux_amd64");
}

const QString &getSpecialFileRenamePrefix()
{
    static const QString prefix = QStringLiteral("_old_");
    return prefix;
}

const QStringList &getSpecialFileNames()
{
    static const QStringList names = {QStringLiteral("update"), QStringLiteral("libQtCore.so.4"),
                                      QStringLiteral("libQtGui.so.4"),
                                      QStringLiteral("libQtNetwork.so.4")};
    return names;
}

bool isSpecialFileName(const QString &name)
{
    return getSpecialFileNames().contains(name, Qt::CaseSensitive);
}

const QStringList &getOwnStateFileNames()
{
    static const QStringList names = {QStringLiteral("update.ini"), QStringLiteral("update.lock"),
                                      QStringLiteral("update.log"), QStringLiteral("update.log.1")};
    return names;
}

bool mayListWrite(const QString &relativePath, bool listVerified)
{
    // These names matter only at the top of the installation.
    const QString path = QDir::cleanPath(relativePath);
    // Compared after cleaning, so "./update.ini" and "data/../update.ini" are caught as well,
    // while "data/update.ini" is another file and passes.
    if (getOwnStateFileNames().contains(path, Qt::CaseSensitive))
        return false;
    return listVerified || path != QLatin1String("mirrors.ini");
}

bool mayListDelete(const QString &relativePath)
{
    const QString path = QDir::cleanPath(relativePath);
    // Passing false refuses "mirrors.ini" here even when the list was verified.
    return mayListWrite(path, false) && path != QLatin1String("update");
}

void removeOldFiles(const QString &directory)
{
    const QDir dir(directory);
    // The result is ignored, since usually there is no such file to remove.
    for (const QString &name : getSpecialFileNames())
        QFile::remove(dir.absoluteFilePath(getSpecialFileRenamePrefix() + name));
    // QSettings writes update.ini under such a name and renames it over the
    // old one; under the lock no other updater is in the middle of that.
    static const QRegularExpression settingsTemporary(
        QStringLiteral("^update\\.ini\\.[A-Za-z]{6}$"));
    // The wildcard is only a first selection: "update.ini.123456" passes it but fails the
    // expression, which wants letters.
    const QStringList leftovers = dir.entryList({QStringLiteral("update.ini.??????")},
                                                QDir::Files | QDir::Hidden | QDir::System);
    for (const QString &name : leftovers) {
        const QByteArray path = QFile::encodeName(dir.absoluteFilePath(name));
        struct stat info;
        // lstat does not follow a symbolic link, so a link with a matching name is not a regular
        // file and stays.
        if (settingsTemporary.match(name).hasMatch() && ::lstat(path.constData(), &info) == 0 &&
            S_ISREG(info.st_mode))
            ::unlink(path.constData());
    }
}
