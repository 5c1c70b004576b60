#include "session/directoryupdate.h"

#include "app/executablepermissions.h"
#include "app/applicationfiles.h"
#include "session/directoryupdateunpack.h"
#include "session/taskspecification.h"
#include "transfer/filecopy.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
// For the answer values only; the box itself is in directoryupdatequestion.cpp.
#include <QMessageBox>
#include <QSettings>
#include <QStringList>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace
{

// Keys of the "delete" group come from the mirror: only paths that stay
// inside the installation directory are acted on.
bool isConfinedPath(const QString &path)
{
    if (QDir::isAbsolutePath(path))
        return false;
    const QString cleaned = QDir::cleanPath(path);
    return cleaned != QLatin1String("..") && !cleaned.startsWith(QLatin1String("../"));
}

// The text before the last "/"; "/" itself for an entry at the root.
QString parentOf(const QString &path)
{
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    if (slash < 0)
        return QStringLiteral(".");
    return slash == 0 ? QStringLiteral("/") : path.left(slash);
}

// lstat semantics: a dangling symbolic link is still an entry to remove.
bool entryExists(const QString &path)
{
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}

// Renames the entry itself (a link stays a link) and never replaces an
// existing entry of the new name. Returns an empty text or the reason.
QString renameNoReplace(const QString &from, const QString &to)
{
    const QByteArray fromName = QFile::encodeName(from);
    const QByteArray toName = QFile::encodeName(to);
    if (::renameat2(AT_FDCWD, fromName.constData(), AT_FDCWD, toName.constData(),
                    RENAME_NOREPLACE) == 0)
        return QString();
    if (errno != EINVAL && errno != ENOSYS)
        return QString::fromLocal8Bit(std::strerror(errno));
    // File systems without RENAME_NOREPLACE: a hard link fails on an
    // existing name just the same.
    if (::linkat(AT_FDCWD, fromName.constData(), AT_FDCWD, toName.constData(), 0) != 0)
        return QString::fromLocal8Bit(std::strerror(errno));
    if (::unlink(fromName.constData()) != 0) {
        const QString reason = QString::fromLocal8Bit(std::strerror(errno));
        ::unlink(toName.constData());
        return reason;
    }
    return QString();
}

} // namespace

DirectoryUpdate::DirectoryUpdate(QObject *parent) : QObject(parent) {}

bool DirectoryUpdate::updateContent(bool unattended, const QString &source,
                                    const QString &productIni, const QString &target)
{
    emit message(QStringLiteral("Update content"));

    QSettings settings(productIni, QSettings::IniFormat);
    TaskSpecification files;
    if (!files.initializeByProductIni(&settings)) {
        emit message(QStringLiteral("Unable to read %1.").arg(productIni));
        return false;
    }

    const QDir sourceDir(source);
    const QDir targetDir(target);

    settings.beginGroup(QStringLiteral("delete"));
    const QStringList obsolete = settings.allKeys();
    if (!obsolete.isEmpty()) {
        emit message(QStringLiteral("Remove extra files..."));
        for (const QString &key : obsolete) {
            if (isConfinedPath(key))
                QFile::remove(targetDir.absoluteFilePath(key));
        }
    }
    settings.endGroup();

    emit message(QStringLiteral("Copy/unpack files..."));
    quint64 done = 0;
    const quint64 total = files.totalSize;
    emit progress(done, total);

    const int count = files.getSize();
    for (int i = 0; i < count; ++i) {
        FileSpecification entry;
        files.get(i, &entry);
        const QString sourceRelative = entry.directory + QLatin1Char('/') + entry.fileName;
        const QString sourcePath = sourceDir.absoluteFilePath(sourceRelative);
        const QString installedPath =
            targetDir.absoluteFilePath(entry.isPacked() ? entry.unpackedFileName : entry.fileName);

        int answer = QMessageBox::Ignore;
        for (;;) {
            if (!QFileInfo::exists(sourcePath)) {
                answer = QMessageBox::Ignore;
                break;
            }
            answer = ensureFileRemoved(unattended, installedPath);
            if (answer == QMessageBox::Retry)
                continue;
            if (answer == QMessageBox::Abort)
                break;
            if (answer != QMessageBox::Ignore)
                break;

            QString errorText;
            const QString directory = parentOf(installedPath);
            if (!QDir().mkpath(directory)) {
                errorText = QStringLiteral("FAILED creating subdirectory: %1").arg(directory);
                emit message(errorText);
            }

            if (entry.isPacked()) {
                QString unpackedChecksum;
                if (!unzipFileWithMD5(installedPath, sourcePath, &unpackedChecksum)) {
                    errorText = QStringLiteral("Can't unzip %1!").arg(sourceRelative);
                    emit message(errorText);
                }
                if (unpackedChecksum != entry.unpackedChecksum) {
                    errorText = QStringLiteral("Wrong checksum %1!").arg(installedPath);
                    emit message(errorText);
                }
                const QFileInfo installed(installedPath);
                const quint64 length = installed.exists() ? quint64(installed.size()) : 0;
                if (length != entry.unpackedSize) {
                    errorText = QStringLiteral("Wrong length %1!").arg(installedPath);
                    emit message(errorText);
                }
            } else if (!copyFile(sourcePath, installedPath)) {
                errorText = QStringLiteral("Can't copy %1!").arg(sourceRelative);
                emit message(errorText);
            }

            makeSingleFileExecutable(installedPath);

            answer = (errorText.isEmpty() || unattended) ? int(QMessageBox::Ignore)
                                                         : askQuestion(errorText);
            if (answer != QMessageBox::Retry)
                break;
        }
        if (answer == QMessageBox::Abort)
            break;
        done += entry.fileSize;
        emit progress(done, total);
    }

    emit updateFinished();
    return true;
}

int DirectoryUpdate::ensureFileRemoved(bool unattended, const QString &path)
{
    if (!entryExists(path))
        return QMessageBox::Ignore;

    const int slash = path.lastIndexOf(QLatin1Char('/'));
    const QString directory = parentOf(path);
    const QString name = path.mid(slash + 1);

    QString reason;
    if (!isSpecialFileName(name)) {
        QFile file(path);
        if (file.remove())
            return QMessageBox::Ignore;
        reason = file.errorString();
        emit message(QStringLiteral("FAILED to remove file: %1").arg(path));
    } else {
        // The running updater still uses this file: move it aside, it is
        // deleted at the next start.
        const QString newPath =
            QDir(directory).absoluteFilePath(getSpecialFileRenamePrefix() + name);
        reason = renameNoReplace(path, newPath);
        if (reason.isEmpty())
            return QMessageBox::Ignore;
        emit message(QStringLiteral("FAILED to rename file: %1 to %2").arg(path, newPath));
    }

    if (unattended)
        return QMessageBox::Ignore;
    return askQuestion(
        tr("Can't overwrite %1.\n%2\nDo you wish to stop update?").arg(path, reason));
}
