#include "run/updaterecord.h"

#include "core/ownfilemodes.h"
#include "transfer/directorycleanup.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QtConcurrent/QtConcurrentMap>

#include <sys/stat.h>
#include <unistd.h>

namespace
{
const QString group = QStringLiteral("current");

// "dir" of the record comes from a file anyone with access to the
// installation may edit, and it is emptied recursively: only a directory
// this updater made (by name, kind and owner) is taken for a record.
bool isOurTemporaryDirectory(const QString &path)
{
    struct stat info;
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return false;
    return S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() &&
           QFileInfo(path).fileName().startsWith(UpdateRecord::temporaryPrefix());
}
} // namespace

UpdateRecord::UpdateRecord(const QString &rootPath) : rootPath(rootPath) {}

QString UpdateRecord::temporaryPrefix()
{
    return QStringLiteral("korvalink_temp_");
}

QString UpdateRecord::filePath(const QString &name) const
{
    return QDir(rootPath).absoluteFilePath(name);
}

bool UpdateRecord::read(Entry *entry) const
{
    QSettings settings(filePath(QStringLiteral("update.ini")), QSettings::IniFormat);
    settings.beginGroup(group);
    Entry stored;
    stored.version = settings.value(QStringLiteral("version")).toString();
    stored.dir = settings.value(QStringLiteral("dir")).toString();
    stored.type = settings.value(QStringLiteral("type")).toString();
    // Version and type become parts of file names: a slash would lead them
    // out of their directories.
    if (stored.version.isEmpty() || stored.dir.isEmpty() ||
        stored.version.contains(QLatin1Char('/')) || stored.type.contains(QLatin1Char('/')) ||
        !isOurTemporaryDirectory(stored.dir))
        return false;
    if (entry)
        *entry = stored;
    return true;
}

void UpdateRecord::write(const Entry &entry) const
{
    prepareSettingsFile(filePath(QStringLiteral("update.ini")));
    QSettings settings(filePath(QStringLiteral("update.ini")), QSettings::IniFormat);
    settings.beginGroup(group);
    settings.setValue(QStringLiteral("version"), entry.version);
    settings.setValue(QStringLiteral("dir"), entry.dir);
    settings.setValue(QStringLiteral("type"), entry.type);
}

void UpdateRecord::remove() const
{
    prepareSettingsFile(filePath(QStringLiteral("update.ini")));
    QSettings settings(filePath(QStringLiteral("update.ini")), QSettings::IniFormat);
    settings.remove(group);
}

UpdateRecord::Removal UpdateRecord::discardDownload(const QString &version, const QString &dir,
                                                    QThreadPool *workers) const
{
    // Directories apart are emptied side by side: the file system takes
    // removals from different directories at once. No link is followed.
    QStringList directories{dir};
    QDirIterator below(
        dir, QDir::Dirs | QDir::Hidden | QDir::System | QDir::NoSymLinks | QDir::NoDotAndDotDot,
        QDirIterator::Subdirectories);
    while (below.hasNext())
        directories << below.next();
    QtConcurrent::blockingMap(workers, directories,
                              [](const QString &path) { removeFilesIn(path); });
    cleanupDirectory(dir);
    QFile::remove(filePath(QStringLiteral("session_") + version + QStringLiteral(".ini")));
    const QFileInfo info(dir);
    QDir parent = info.absoluteDir();
    if (!parent.exists() || !parent.isReadable())
        return Removal::NotTried;
    return parent.rmdir(info.fileName()) ? Removal::Removed : Removal::Failed;
}
