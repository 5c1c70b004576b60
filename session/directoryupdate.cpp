/*
 * Installs a downloaded tree over an existing one, one listed entry at a time. updateContent reads
 * the product ini, removes obsolete files, then for each entry clears the installed path through
 * ensureFileRemoved, writes the new file and checks packed ones by checksum and length. An Answer
 * steers this: Ignore goes on, Retry runs the same entry again from the top, Abort ends the list.
 * Files with a special name are renamed rather than deleted, by a rename that refuses to replace
 * anything. Progress and log texts leave as signals along the way.
 */
#include "session/directoryupdate.h"

#include "core/applicationfiles.h"
#include "core/executablepermissions.h"
#include "core/productlistformat.h"
#include "session/directoryupdateunpack.h"
#include "session/productfilelist.h"
#include "transfer/filecopy.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
// For the answer values only; the box itself is in directoryupdatequestion.cpp.
#include <QSettings>
#include <QStringList>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace
{

// The text before the last "/"; "/" itself for an entry at the root.
QString parentOf(const QString &path)
{
    // For /opt/app/a.bin this gives /opt/app; a name without a slash gives ".".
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
    // Any other error is final, such as EEXIST for a taken name; the hard link below is only for a
    // kernel or file system without the flag.
    if (errno != EINVAL && errno != ENOSYS)
        return QString::fromLocal8Bit(std::strerror(errno));
    // File systems without RENAME_NOREPLACE: a hard link fails on an
    // existing name just the same.
    if (::linkat(AT_FDCWD, fromName.constData(), AT_FDCWD, toName.constData(), 0) != 0)
        return QString::fromLocal8Bit(std::strerror(errno));
    if (::unlink(fromName.constData()) != 0) {
        // The text is taken before the second unlink, which may overwrite errno. That unlink drops
        // the new name again so that the entry keeps just its old one.
        const QString reason = QString::fromLocal8Bit(std::strerror(errno));
        ::unlink(toName.constData());
        return reason;
    }
    return QString();
}

} // namespace

DirectoryUpdate::DirectoryUpdate(QObject *parent) : QObject(parent) {}

bool DirectoryUpdate::updateContent(UpdateQuestions *questions, const QString &source,
                                    const QString &productIni, const QString &target)
{
    emit message(QStringLiteral("Update content"));

    QSettings settings(productIni, QSettings::IniFormat);
    ProductFileList files;
    // Runs before anything in the target is touched, so a false return leaves the installation as
    // it was and comes without updateFinished.
    if (!files.initializeByProductIni(&settings)) {
        emit message(QStringLiteral("Unable to read %1.").arg(productIni));
        return false;
    }

    const QDir sourceDir(source);
    const QDir targetDir(target);

    settings.beginGroup(ProductListFormat::deleteGroup);
    const QStringList obsolete = settings.allKeys();
    if (!obsolete.isEmpty()) {
        emit message(QStringLiteral("Remove extra files..."));
        for (const QString &key : obsolete) {
            // Keys come from the mirror: only paths inside the installation count.
            if (ProductListFormat::isConfinedPath(key))
                QFile::remove(targetDir.absoluteFilePath(key));
        }
    }
    settings.endGroup();

    emit message(QStringLiteral("Copy/unpack files..."));
    quint64 done = 0;
    // Sums the listed fileSize values, so progress counts packed sizes: entries of 100 and 300
    // report 0, 100 and 400 of 400.
    const quint64 total = files.totalSize;
    emit progress(done, total);

    const int count = files.getSize();
    for (int i = 0; i < count; ++i) {
        ProductFileEntry entry;
        files.get(i, &entry);
        const QString sourceRelative = entry.directory + QLatin1Char('/') + entry.fileName;
        const QString sourcePath = sourceDir.absoluteFilePath(sourceRelative);
        // The entry's directory only locates the source. With directory bin, fileName a.gz and
        // unpackedFileName app/a, bin/a.gz is read from the source and app/a is written in the
        // target.
        const QString installedPath =
            targetDir.absoluteFilePath(entry.isPacked() ? entry.unpackedFileName : entry.fileName);

        Answer answer = Answer::Ignore;
        for (;;) {
            // Checked ahead of the removal: an entry with no source file keeps its installed copy
            // and still counts towards progress.
            if (!QFileInfo::exists(sourcePath)) {
                answer = Answer::Ignore;
                break;
            }
            answer = ensureFileRemoved(questions, installedPath);
            if (answer == Answer::Retry)
                continue;
            if (answer == Answer::Abort)
                break;
            if (answer != Answer::Ignore)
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
                // Compared even after a failed unzip. Each failure is logged, but a later one
                // replaces errorText, so the question shows the last.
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

            // Retry starts over at the source check, so a faulty file just written is removed
            // before the next attempt.
            answer = (errorText.isEmpty() || !questions)
                         ? Answer::Ignore
                         : questions->askAbortRetryIgnore(errorText);
            if (answer != Answer::Retry)
                break;
        }
        // The breaks above only leave the retry loop. Abort ends the list here, keeps entries
        // already installed and still reaches updateFinished.
        if (answer == Answer::Abort)
            break;
        done += entry.fileSize;
        emit progress(done, total);
    }

    emit updateFinished();
    return true;
}

DirectoryUpdate::Answer DirectoryUpdate::ensureFileRemoved(UpdateQuestions *questions,
                                                           const QString &path)
{
    if (!entryExists(path))
        return Answer::Ignore;

    const int slash = path.lastIndexOf(QLatin1Char('/'));
    const QString directory = parentOf(path);
    const QString name = path.mid(slash + 1);

    QString reason;
    if (!isSpecialFileName(name)) {
        QFile file(path);
        if (file.remove())
            return Answer::Ignore;
        reason = file.errorString();
        emit message(QStringLiteral("FAILED to remove file: %1").arg(path));
    } else {
        // The running updater still uses this file: move it aside, it is
        // deleted at the next start.
        const QString newPath =
            QDir(directory).absoluteFilePath(getSpecialFileRenamePrefix() + name);
        // A copy moved aside earlier and still present makes this fail instead of being
        // overwritten.
        reason = renameNoReplace(path, newPath);
        if (reason.isEmpty())
            return Answer::Ignore;
        emit message(QStringLiteral("FAILED to rename file: %1 to %2").arg(path, newPath));
    }

    // As with a chosen Ignore, the caller then still tries to write to the path.
    if (!questions)
        return Answer::Ignore;
    return questions->askAbortRetryIgnore(
        tr("Can't overwrite %1.\n%2\nDo you wish to stop update?").arg(path, reason));
}
