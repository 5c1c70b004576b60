#include "install/directoryupdate.h"

#include "core/applicationfiles.h"
#include "core/executablepermissions.h"
#include "core/filedescriptor.h"
#include "core/freespace.h"
#include "core/productfilelist.h"
#include "core/productlistformat.h"
#include "install/directoryupdateunpack.h"
#include "install/spacecount.h"
#include "transfer/filecopy.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSet>
#include <QSettings>
#include <QStringList>
#include <QtConcurrent/QtConcurrentMap>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace
{

constexpr mode_t fileMode = 0644;
constexpr mode_t programMode = 0755;
constexpr mode_t directoryMode = 0755;

// The text before the last "/"; "/" itself for an entry at the root.
QString parentOf(const QString &path)
{
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    if (slash < 0)
        return QStringLiteral(".");
    return slash == 0 ? QStringLiteral("/") : path.left(slash);
}

QString nameOf(const QString &path)
{
    return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}

QString systemReason(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

bool lstatPath(const QString &path, struct stat *info)
{
    return ::lstat(QFile::encodeName(path).constData(), info) == 0;
}

// lstat semantics: a dangling symbolic link is still an entry.
bool entryExists(const QString &path)
{
    struct stat info;
    return lstatPath(path, &info);
}

// Creates the missing directories of `path` with 0755, whatever the umask.
// Returns an empty text or the reason.
QString makeDirectories(const QString &path)
{
    if (QFileInfo(path).isDir())
        return QString();
    const QString parent = parentOf(path);
    if (parent != path) {
        const QString reason = makeDirectories(parent);
        if (!reason.isEmpty())
            return reason;
    }
    const QByteArray name = QFile::encodeName(path);
    if (::mkdir(name.constData(), directoryMode) != 0) {
        const int error = errno;
        if (error == EEXIST)
            return QFileInfo(path).isDir() ? QString() : systemReason(ENOTDIR);
        return systemReason(error);
    }
    // mkdir's mode went through the umask.
    ::chmod(name.constData(), directoryMode);
    return QString();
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
    return systemReason(errno);
}

} // namespace

DirectoryUpdate::DirectoryUpdate(QObject *parent) : QObject(parent) {}

DirectoryUpdate::~DirectoryUpdate()
{
    discardBatch();
}

QString DirectoryUpdate::stagingPrefix()
{
    return QStringLiteral(".kvl_new_");
}

void DirectoryUpdate::stepReached(Step, const QString &) {}

bool DirectoryUpdate::updateContent(UpdateQuestions *questions, const QString &source,
                                    const QString &productIni, const QString &target)
{
    failed = 0;
    firstFailureText.clear();
    anyRenamed = false;
    linksWork = false;
    discardBatch();
    // The trees may have changed since an earlier call.
    sourceDirectory.release();
    targetDirectory.release();

    targetRoot = QDir(target).absolutePath();

    QSettings settings(productIni, QSettings::IniFormat);
    ProductFileList files;
    if (!files.initializeByProductIni(&settings)) {
        if (!beforeInstall || beforeInstall(0)) {
            emit message(QStringLiteral("Update content"));
            emit message(QStringLiteral("Unable to read %1.").arg(productIni));
        }
        return false;
    }

    const QDir sourceDir(source);
    const QDir targetDir(target);

    const int count = files.getSize();
    const Survey survey = surveyEntries(files, sourceDir, targetDir);
    const int filesTotal = survey.filesTotal;
    if (beforeInstall && !beforeInstall(survey.bytesNeeded)) {
        // Waited for here, on the install's thread, not by whoever
        // destroys this object.
        earlySync.wait();
        return false;
    }
    emit message(QStringLiteral("Update content"));

    settings.beginGroup(ProductListFormat::deleteGroup);
    const QStringList obsolete = settings.allKeys();
    if (!obsolete.isEmpty()) {
        emit message(QStringLiteral("Remove extra files..."));
        for (const QString &key : obsolete) {
            // Keys come from the mirror: only paths inside the installation count,
            // and never the updater's own files.
            if (!ProductListFormat::isConfinedPath(key))
                continue;
            if (mayListDelete(key))
                QFile::remove(targetDir.absoluteFilePath(key));
            else
                emit message(tr("Not removing %1: the updater keeps it.").arg(key));
        }
    }
    settings.endGroup();

    removeStagingLeftovers(survey.directories);
    int filesDone = 0;

    emit message(QStringLiteral("Copy/unpack files..."));
    quint64 done = 0;
    const quint64 total = files.totalSize;
    emit progress(done, total);
    emit fileProgress(filesDone, filesTotal);

    bool aborted = false;
    for (int i = 0; i < count; ++i) {
        ProductFileEntry entry;
        files.get(i, &entry);
        const QString sourceRelative = entry.directory + QLatin1Char('/') + entry.fileName;
        const QString sourcePath = sourceDir.absoluteFilePath(sourceRelative);
        const QString installedPath =
            targetDir.absoluteFilePath(entry.isPacked() ? entry.unpackedFileName : entry.fileName);

        // Not downloaded (the installed file is up to date), or a file that
        // is the updater's own and no list may replace.
        if (!survey.toInstall[i]) {
            done += entry.fileSize;
            emit progress(done, total);
            continue;
        }
        if (!aborted && stopRequested.load()) {
            const QString stopped = QStringLiteral("Installing stopped");
            emit message(stopped);
            if (firstFailureText.isEmpty())
                firstFailureText = stopped;
            commit(nullptr);
            aborted = true;
        }
        if (aborted) {
            ++failed;
            continue;
        }
        if (installEntry(questions, entry, sourcePath, sourceRelative, installedPath) ==
            Answer::Abort) {
            // What is staged already is applied; the rest stays as it was.
            commit(nullptr);
            aborted = true;
            continue;
        }
        done += entry.fileSize;
        emit progress(done, total);
        emit fileProgress(++filesDone, filesTotal);
        if ((batch.size() >= batchFiles || batchStagedBytes >= batchBytes) &&
            commit(questions) == Answer::Abort)
            aborted = true;
    }
    commit(aborted ? nullptr : questions);
    // The renames themselves: once this returns, a power loss keeps the new tree.
    if (anyRenamed)
        BackgroundSync::syncNow(targetRoot);
    earlySync.wait();

    emit updateFinished();
    return true;
}

DirectoryUpdate::Survey DirectoryUpdate::surveyEntries(const ProductFileList &files,
                                                       const QDir &sourceDir, const QDir &targetDir)
{
    Survey survey;
    const int count = files.getSize();
    survey.toInstall.fill(false, count);
    SpaceCount space(sourceDir.absolutePath(), targetRoot, batchFiles, batchBytes);
    QSet<QString> seen;
    OpenedDirectory installedDirectory;
    for (int i = 0; i < count; ++i) {
        ProductFileEntry entry;
        files.get(i, &entry);
        const QString installedPath =
            targetDir.absoluteFilePath(entry.isPacked() ? entry.unpackedFileName : entry.fileName);
        const QString directory = parentOf(installedPath);
        if (!seen.contains(directory)) {
            seen.insert(directory);
            survey.directories.append(directory);
        }
        const QString sourcePath =
            sourceDir.absoluteFilePath(entry.directory + QLatin1Char('/') + entry.fileName);
        sourceDirectory.hold(parentOf(sourcePath));
        struct stat info;
        survey.toInstall[i] =
            ::fstatat(sourceDirectory.at(), sourceDirectory.name(nameOf(sourcePath)).constData(),
                      &info, AT_SYMLINK_NOFOLLOW) == 0 &&
            mayListWrite(entry.isPacked() ? entry.unpackedFileName : entry.fileName, listVerified);
        if (!survey.toInstall[i])
            continue;
        // The download itself, when it lies on this file system, is most of
        // what the first batch's sync has to write: that starts with the
        // first file to install, beside this pass and staging.
        if (++survey.filesTotal == 1)
            earlySync.start(targetRoot);
        installedDirectory.hold(directory);
        struct stat old;
        const bool hasOld = ::fstatat(installedDirectory.at(),
                                      installedDirectory.name(nameOf(installedPath)).constData(),
                                      &old, AT_SYMLINK_NOFOLLOW) == 0 &&
                            S_ISREG(old.st_mode);
        space.add(entry, hasOld ? quint64(old.st_size) : 0);
    }
    survey.bytesNeeded = space.needed();
    return survey;
}

DirectoryUpdate::Answer DirectoryUpdate::installEntry(UpdateQuestions *questions,
                                                      const ProductFileEntry &entry,
                                                      const QString &sourcePath,
                                                      const QString &sourceRelative,
                                                      const QString &installedPath)
{
    const QString cannotWrite =
        (entry.isPacked() ? QStringLiteral("Can't unzip %1!") : QStringLiteral("Can't copy %1!"))
            .arg(sourceRelative);
    const QString staging =
        parentOf(installedPath) + QLatin1Char('/') + stagingPrefix() + nameOf(installedPath);
    for (;;) {
        QString errorText;
        QString reason;
        Staged staged;
        if (isSpecialFileName(nameOf(installedPath)) && entryExists(installedPath)) {
            bool moved = false;
            const Answer answer = moveAside(questions, installedPath, &moved);
            if (answer == Answer::Retry)
                continue;
            if (answer == Answer::Abort) {
                recordFailure(cannotWrite, QString());
                return answer;
            }
            // Ignored: the running updater's file is still in the way.
            if (!moved)
                errorText = cannotWrite;
        }
        if (errorText.isEmpty())
            errorText =
                stage(entry, sourcePath, sourceRelative, staging, installedPath, &reason, &staged);
        if (errorText.isEmpty()) {
            staged.staging = staging;
            staged.installed = installedPath;
            staged.sourceRelative = sourceRelative;
            staged.bytes = entry.isPacked() ? entry.unpackedSize : entry.fileSize;
            batch.append(staged);
            batchStagedBytes += staged.bytes;
            stepReached(Step::Staged, staging);
            return Answer::Ignore;
        }
        emit message(errorText);
        if (!reason.isEmpty())
            emit message(QStringLiteral("%1: %2").arg(installedPath, reason));
        const Answer answer =
            questions ? questions->askAbortRetryIgnore(errorText) : Answer::Ignore;
        if (answer == Answer::Retry)
            continue;
        recordFailure(errorText, reason);
        return answer;
    }
}

QString DirectoryUpdate::stage(const ProductFileEntry &entry, const QString &sourcePath,
                               const QString &sourceRelative, const QString &staging,
                               const QString &installedPath, QString *reason, Staged *staged)
{
    const QString cannotWrite =
        (entry.isPacked() ? QStringLiteral("Can't unzip %1!") : QStringLiteral("Can't copy %1!"))
            .arg(sourceRelative);
    const QString wrongLength = QStringLiteral("Wrong length %1!").arg(installedPath);
    const QString directory = parentOf(installedPath);
    // Entries of one directory follow each other: it is made and opened once.
    if (!targetDirectory.holds(directory)) {
        *reason = makeDirectories(directory);
        if (!reason->isEmpty())
            return QStringLiteral("FAILED creating subdirectory: %1").arg(directory);
        targetDirectory.hold(directory);
    }
    const int targetAt = targetDirectory.at();

    struct stat installed;
    const bool hasInstalled =
        ::fstatat(targetAt, targetDirectory.name(nameOf(installedPath)).constData(), &installed,
                  AT_SYMLINK_NOFOLLOW) == 0;
    if (hasInstalled && S_ISDIR(installed.st_mode)) {
        *reason = systemReason(EISDIR);
        return cannotWrite;
    }

    const QByteArray stagingName = targetDirectory.name(nameOf(staging));
    // Leftover staging names were removed before the install began; one
    // found now is taken away and the step tried once more.
    const auto retryOverLeftover = [&](auto step) {
        int result = step();
        if (result < 0 && errno == EEXIST) {
            ::unlinkat(targetAt, stagingName.constData(), 0);
            result = step();
        }
        return result;
    };

    // A link planted in the download directory is never followed; O_NONBLOCK
    // keeps a planted FIFO from blocking the open.
    sourceDirectory.hold(parentOf(sourcePath));
    const QByteArray sourceName = sourceDirectory.name(nameOf(sourcePath));
    FileDescriptor in(::openat(sourceDirectory.at(), sourceName.constData(),
                               O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat info;
    if (!in.isValid() || ::fstat(in.get(), &info) != 0) {
        *reason = systemReason(errno);
        return cannotWrite;
    }
    if (!S_ISREG(info.st_mode)) {
        *reason = QStringLiteral("Not a regular file");
        return cannotWrite;
    }
    const mode_t mode = isExecutableFileName(installedPath) ? programMode : fileMode;

    if (entry.isPacked()) {
        FileDescriptor out(retryOverLeftover([&] {
            return ::openat(targetAt, stagingName.constData(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        }));
        if (!out.isValid()) {
            *reason = systemReason(errno);
            return cannotWrite;
        }
        QString md5;
        const UnpackOutcome outcome =
            unpackCapped(in.get(), out.get(), entry.unpackedSize, &md5, reason);
        QString errorText;
        struct stat written;
        if (outcome == UnpackOutcome::Failed)
            errorText = cannotWrite;
        else if (outcome == UnpackOutcome::TooLong)
            errorText = wrongLength;
        else if (::fstat(out.get(), &written) != 0 ||
                 quint64(written.st_size) != entry.unpackedSize)
            errorText = wrongLength;
        else if (md5 != entry.unpackedChecksum)
            errorText = QStringLiteral("Wrong checksum %1!").arg(installedPath);
        else if (::fchmod(out.get(), mode) != 0 || !out.close()) {
            *reason = systemReason(errno);
            errorText = cannotWrite;
        }
        if (!errorText.isEmpty())
            ::unlinkat(targetAt, stagingName.constData(), 0);
        return errorText;
    }

    if (quint64(info.st_size) != entry.fileSize)
        return wrongLength;
    // Nothing to replace: once the batch is durable the file's own name is
    // linked to the download, as atomic as the rename and one change of the
    // directory instead of three. Only where linking has worked already.
    if (!hasInstalled && linksWork &&
        ((info.st_mode & 07777) == mode || ::fchmod(in.get(), mode) == 0)) {
        staged->linkFrom = sourcePath;
        staged->device = info.st_dev;
        staged->inode = info.st_ino;
        staged->modified = info.st_mtim;
        return QString();
    }
    // On the same file system the downloaded file itself becomes the new
    // one: no data is copied, and the download stays complete until the
    // temporary directory is removed.
    if (retryOverLeftover([&] {
            return ::linkat(sourceDirectory.at(), sourceName.constData(), targetAt,
                            stagingName.constData(), 0);
        }) == 0) {
        // The name may have been swapped since the open: only the file
        // whose length was checked may be installed.
        struct stat linked;
        if (::fstatat(targetAt, stagingName.constData(), &linked, AT_SYMLINK_NOFOLLOW) == 0 &&
            linked.st_dev == info.st_dev && linked.st_ino == info.st_ino &&
            ((info.st_mode & 07777) == mode || ::fchmod(in.get(), mode) == 0)) {
            staged->sameFile =
                hasInstalled && installed.st_dev == info.st_dev && installed.st_ino == info.st_ino;
            linksWork = true;
            return QString();
        }
    }
    ::unlinkat(targetAt, stagingName.constData(), 0);
    if (!copyToNewFile(in.get(), staging, mode, reason))
        return cannotWrite;
    return QString();
}

DirectoryUpdate::Answer DirectoryUpdate::moveAside(UpdateQuestions *questions, const QString &path,
                                                   bool *moved)
{
    *moved = true;
    // The running updater still uses this file: keep it under the moved-aside
    // name, deleted at the next start. A second name for the same file leaves
    // it in place until the new one replaces it in one rename.
    const QString newPath =
        parentOf(path) + QLatin1Char('/') + getSpecialFileRenamePrefix() + nameOf(path);
    const QByteArray from = QFile::encodeName(path);
    const QByteArray to = QFile::encodeName(newPath);
    QString reason;
    if (::link(from.constData(), to.constData()) == 0) {
        stepReached(Step::MovedAside, newPath);
        return Answer::Ignore;
    }
    const int error = errno;
    if (error == EPERM || error == EOPNOTSUPP || error == EMLINK) {
        // No hard links here: move it aside as such.
        reason = renameNoReplace(path, newPath);
        if (reason.isEmpty()) {
            stepReached(Step::MovedAside, newPath);
            return Answer::Ignore;
        }
    } else {
        reason = systemReason(error);
    }
    *moved = false;
    emit message(QStringLiteral("FAILED to rename file: %1 to %2").arg(path, newPath));
    if (!questions)
        return Answer::Ignore;
    return questions->askAbortRetryIgnore(
        tr("Can't overwrite %1.\n%2\nDo you wish to stop update?").arg(path, reason));
}

DirectoryUpdate::Answer DirectoryUpdate::commit(UpdateQuestions *questions)
{
    if (batch.isEmpty())
        return Answer::Ignore;
    // One sync for a whole batch of files instead of one per file.
    BackgroundSync::syncNow(targetRoot);
    stepReached(Step::Synced, QString());
    const QVector<Staged> renaming = std::exchange(batch, {});
    batchStagedBytes = 0;
    const std::vector<int> errors = placeBatch(renaming);

    // Failures are put to the user one after the other, in list order.
    Answer result = Answer::Ignore;
    OpenedDirectory directory;
    bool asked = false;
    for (int i = 0; i < renaming.size(); ++i) {
        if (errors[size_t(i)] == 0)
            continue;
        const Staged &staged = renaming[i];
        if (result == Answer::Abort) {
            ::unlink(QFile::encodeName(staged.staging).constData());
            ++failed;
            continue;
        }
        int error = errors[size_t(i)];
        // What the user did for an earlier question may have cleared this
        // one's way too: it is tried again before it is asked about.
        if (asked && (error = placeEntry(staged, directory, sourceDirectory)) == 0) {
            anyRenamed = true;
            continue;
        }
        asked = true;
        for (;;) {
            const QString reason = systemReason(error);
            const QString text = QStringLiteral("FAILED to rename file: %1 to %2")
                                     .arg(staged.staging, staged.installed);
            emit message(text);
            const Answer answer =
                questions ? questions->askAbortRetryIgnore(
                                tr("Can't overwrite %1.\n%2\nDo you wish to stop update?")
                                    .arg(staged.installed, reason))
                          : Answer::Ignore;
            if (answer == Answer::Retry) {
                error = placeEntry(staged, directory, sourceDirectory);
                if (error == 0) {
                    anyRenamed = true;
                    break;
                }
                continue;
            }
            ::unlink(QFile::encodeName(staged.staging).constData());
            recordFailure(text, reason);
            if (answer == Answer::Abort)
                result = Answer::Abort;
            break;
        }
    }
    return result;
}

std::vector<int> DirectoryUpdate::placeBatch(const QVector<Staged> &renaming)
{
    // A name is changed under its directory's lock: the directories of a
    // batch are worked on side by side, each in list order, so that entries
    // of one path still end as the last one wants.
    QHash<QString, int> groupOf;
    QVector<QVector<int>> groups;
    for (int i = 0; i < renaming.size(); ++i) {
        const QString directory = parentOf(renaming[i].installed);
        auto found = groupOf.constFind(directory);
        if (found == groupOf.constEnd()) {
            found = groupOf.insert(directory, int(groups.size()));
            groups.append(QVector<int>());
        }
        groups[found.value()].append(i);
    }
    std::vector<int> errors(size_t(renaming.size()), 0);
    const auto placeGroup = [this, &renaming, &errors](const QVector<int> &group) {
        OpenedDirectory target;
        OpenedDirectory source;
        for (int i : group)
            errors[size_t(i)] = placeEntry(renaming[i], target, source);
    };
    if (groups.size() == 1)
        placeGroup(groups.first());
    else
        QtConcurrent::blockingMap(groups, placeGroup);
    if (std::find(errors.begin(), errors.end(), 0) != errors.end())
        anyRenamed = true;
    return errors;
}

int DirectoryUpdate::placeEntry(const Staged &staged, OpenedDirectory &directory,
                                OpenedDirectory &source)
{
    directory.hold(parentOf(staged.installed));
    const QByteArray stagingName = directory.name(nameOf(staged.staging));
    if (place(staged, directory, source, stagingName, directory.name(nameOf(staged.installed))) !=
        0)
        return errno ? errno : EIO;
    // Both names for one file (an install cut off after this rename, now
    // run again): rename leaves both in place.
    if (staged.sameFile)
        ::unlinkat(directory.at(), stagingName.constData(), 0);
    const std::lock_guard<std::mutex> lock(stepMutex);
    stepReached(Step::Renamed, staged.installed);
    return 0;
}

int DirectoryUpdate::place(const Staged &staged, OpenedDirectory &directory,
                           OpenedDirectory &source, const QByteArray &stagingName,
                           const QByteArray &installedName)
{
    if (staged.linkFrom.isEmpty())
        return ::renameat(directory.at(), stagingName.constData(), directory.at(),
                          installedName.constData());
    source.hold(parentOf(staged.linkFrom));
    const QByteArray sourceName = source.name(nameOf(staged.linkFrom));
    const auto isChecked = [&staged](int at, const QByteArray &name) {
        struct stat linked;
        return ::fstatat(at, name.constData(), &linked, AT_SYMLINK_NOFOLLOW) == 0 &&
               linked.st_dev == staged.device && linked.st_ino == staged.inode &&
               linked.st_mtim.tv_sec == staged.modified.tv_sec &&
               linked.st_mtim.tv_nsec == staged.modified.tv_nsec;
    };
    if (::linkat(source.at(), sourceName.constData(), directory.at(), installedName.constData(),
                 0) == 0) {
        if (isChecked(directory.at(), installedName))
            return 0;
        // Swapped in the download since the check: not the file to install.
        ::unlinkat(directory.at(), installedName.constData(), 0);
        errno = ESTALE;
        return -1;
    }
    if (errno != EEXIST)
        return -1;
    // Something took the name since the entry was staged (an entry of the
    // same path earlier in the batch): it is replaced as an old file is.
    ::unlinkat(directory.at(), stagingName.constData(), 0);
    if (::linkat(source.at(), sourceName.constData(), directory.at(), stagingName.constData(), 0) !=
        0)
        return -1;
    if (!isChecked(directory.at(), stagingName)) {
        ::unlinkat(directory.at(), stagingName.constData(), 0);
        errno = ESTALE;
        return -1;
    }
    if (::renameat(directory.at(), stagingName.constData(), directory.at(),
                   installedName.constData()) == 0)
        return 0;
    // The staging name was made here: a retry that finds the name free
    // links it directly and must not leave this one behind.
    const int error = errno;
    ::unlinkat(directory.at(), stagingName.constData(), 0);
    errno = error;
    return -1;
}

void DirectoryUpdate::discardBatch()
{
    for (const Staged &staged : batch)
        ::unlink(QFile::encodeName(staged.staging).constData());
    batch.clear();
    batchStagedBytes = 0;
}

void DirectoryUpdate::removeStagingLeftovers(const QStringList &directories)
{
    const QStringList filter{stagingPrefix() + QLatin1Char('*')};
    for (const QString &directory : directories) {
        const QDir dir(directory);
        for (const QString &name :
             dir.entryList(filter, QDir::Files | QDir::Hidden | QDir::System, QDir::Unsorted))
            ::unlink(QFile::encodeName(dir.absoluteFilePath(name)).constData());
    }
}

void DirectoryUpdate::recordFailure(const QString &text, const QString &reason)
{
    ++failed;
    if (firstFailureText.isEmpty())
        firstFailureText = reason.isEmpty() ? text : QStringLiteral("%1 (%2)").arg(text, reason);
}
