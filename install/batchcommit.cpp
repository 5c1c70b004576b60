#include "install/batchcommit.h"

#include "install/installpaths.h"
#include "transfer/filecopy.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QThread>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentMap>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

using InstallPaths::nameOf;
using InstallPaths::parentOf;
using InstallPaths::systemReason;
using Step = InstallStep::Step;

BatchCommit::BatchCommit(Hooks hooks) : hooks(std::move(hooks)) {}

BatchCommit::~BatchCommit()
{
    discard();
}

void BatchCommit::reset(const QString &root)
{
    discard();
    targetRoot = root;
    placed = false;
    writeFailureText.clear();
    placedDirectories.clear();
    retrySource.release();
    durable.open(root);
}

void BatchCommit::add(const StagedFile &staged)
{
    batch.append(staged);
    stagedBytes += staged.bytes;
}

bool BatchCommit::isFull() const
{
    return batch.size() >= batchFiles || stagedBytes >= batchBytes;
}

BatchCommit::Answer BatchCommit::commit(UpdateQuestions *questions)
{
    if (batch.isEmpty())
        return Answer::Ignore;
    // One sync for a whole batch of files instead of one per file.
    const bool synced = makeDurable([this] {
        QStringList files;
        for (const StagedFile &staged : std::as_const(batch))
            files << (staged.placement == StagedFile::Placement::LinkDownload ? staged.linkFrom
                                                                              : staged.staging);
        return files;
    });
    if (!synced) {
        // What may not be on the disk never takes an installed name.
        for (int i = 0; i < batch.size(); ++i)
            hooks.failure(writeFailureText, QString());
        discard();
        return Answer::Abort;
    }
    hooks.step(Step::Synced, QString());
    const QVector<StagedFile> renaming = std::exchange(batch, {});
    stagedBytes = 0;
    const std::vector<int> errors = placeBatch(renaming);

    // Failures are put to the user one after the other, in list order.
    Answer result = Answer::Ignore;
    OpenedDirectory directory;
    bool asked = false;
    for (int i = 0; i < renaming.size(); ++i) {
        if (errors[size_t(i)] == 0)
            continue;
        const StagedFile &staged = renaming[i];
        if (result == Answer::Abort) {
            ::unlink(QFile::encodeName(staged.staging).constData());
            hooks.failure(QString(), QString());
            continue;
        }
        int error = errors[size_t(i)];
        // What the user did for an earlier question may have cleared this
        // one's way too: it is tried again before it is asked about.
        if (asked && (error = placeEntry(staged, directory, retrySource)) == 0) {
            placed = true;
            continue;
        }
        asked = true;
        for (;;) {
            const QString reason = systemReason(error);
            const QString text = QStringLiteral("FAILED to rename file: %1 to %2")
                                     .arg(staged.staging, staged.installed);
            hooks.message(text);
            const Answer answer =
                questions
                    ? questions->askAbortRetryIgnore(
                          QCoreApplication::translate("DirectoryUpdate",
                                                      "%1 could not be replaced: %2.")
                              .arg(QDir(targetRoot).relativeFilePath(staged.installed), reason))
                    : Answer::Ignore;
            if (answer == Answer::Retry) {
                error = placeEntry(staged, directory, retrySource);
                if (error == 0) {
                    placed = true;
                    break;
                }
                continue;
            }
            ::unlink(QFile::encodeName(staged.staging).constData());
            hooks.failure(text, reason);
            if (answer == Answer::Abort)
                result = Answer::Abort;
            break;
        }
    }
    return result;
}

void BatchCommit::finish()
{
    if (!placed || !writeFailureText.isEmpty())
        return;
    // The renames themselves: once this returns, a power loss keeps the new tree.
    if (!makeDurable(
            [this] { return QStringList(placedDirectories.begin(), placedDirectories.end()); }))
        hooks.failure(writeFailureText, QString());
}

bool BatchCommit::makeDurable(const std::function<QStringList()> &fallback)
{
    QString failedPath;
    const int error = durable.sync(fallback, &failedPath);
    if (error == 0)
        return true;
    writeFailureText =
        QCoreApplication::translate("DirectoryUpdate", "Could not write %1 to disk: %2")
            .arg(failedPath, systemReason(error));
    hooks.message(writeFailureText);
    return false;
}

std::vector<int> BatchCommit::placeBatch(const QVector<StagedFile> &renaming)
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
    // A blocking wait for the global pool from one of its own threads would
    // hold a thread the map needs: there the groups go one after the other.
    const bool onGlobalPool = QThreadPool::globalInstance()->contains(QThread::currentThread());
    if (groups.size() == 1 || onGlobalPool) {
        for (const QVector<int> &group : groups)
            placeGroup(group);
    } else {
        QtConcurrent::blockingMap(groups, placeGroup);
    }
    if (std::find(errors.begin(), errors.end(), 0) != errors.end())
        placed = true;
    return errors;
}

int BatchCommit::placeEntry(const StagedFile &staged, OpenedDirectory &directory,
                            OpenedDirectory &source)
{
    directory.hold(parentOf(staged.installed));
    const QByteArray stagingName = directory.name(nameOf(staged.staging));
    if (place(staged, directory, source, stagingName, directory.name(nameOf(staged.installed))) !=
        0)
        return errno ? errno : EIO;
    if (staged.placement == StagedFile::Placement::RenameSecondLink)
        ::unlinkat(directory.at(), stagingName.constData(), 0);
    const std::lock_guard<std::mutex> lock(stepMutex);
    placedDirectories.insert(parentOf(staged.installed));
    // A swapped file has told its steps already.
    if (staged.placement != StagedFile::Placement::SwapAside)
        hooks.step(Step::Renamed, staged.installed);
    return 0;
}

int BatchCommit::place(const StagedFile &staged, OpenedDirectory &directory,
                       OpenedDirectory &source, const QByteArray &stagingName,
                       const QByteArray &installedName)
{
    if (staged.placement == StagedFile::Placement::SwapAside)
        return swapAside(staged, directory, stagingName, installedName);
    if (staged.placement != StagedFile::Placement::LinkDownload)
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

int BatchCommit::swapAside(const StagedFile &staged, OpenedDirectory &directory,
                           const QByteArray &stagingName, const QByteArray &installedName)
{
    const int at = directory.at();
    const QByteArray asideName = directory.name(nameOf(staged.aside));
    const auto step = [this](Step reached, const QString &path) {
        const std::lock_guard<std::mutex> lock(stepMutex);
        hooks.step(reached, path);
    };
    // The new file takes the name and the old one the staging name at once:
    // the name is never without a whole updater.
    if (::renameat2(at, stagingName.constData(), at, installedName.constData(), RENAME_EXCHANGE) ==
        0) {
        step(Step::Renamed, staged.installed);
        // Should this fail, the old file stays under the staging name, which
        // the next install removes.
        if (::renameat2(at, stagingName.constData(), at, asideName.constData(), RENAME_NOREPLACE) ==
            0)
            step(Step::MovedAside, staged.aside);
        return 0;
    }
    if (errno != EINVAL && errno != EOPNOTSUPP)
        return -1;
    // No swap on this file system: the moved-aside name gets a copy of the
    // old file first, the running updater keeps its own open file anyway.
    const QString prefix = nameOf(staged.staging).chopped(nameOf(staged.installed).size());
    const QString copyPath =
        parentOf(staged.installed) + QLatin1Char('/') + prefix + nameOf(staged.aside);
    const QByteArray copyName = directory.name(nameOf(copyPath));
    FileDescriptor old(::openat(at, installedName.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info;
    if (!old.isValid() || ::fstat(old.get(), &info) != 0)
        return -1;
    ::unlinkat(at, copyName.constData(), 0);
    QString reason;
    if (!copyToNewFile(old.get(), copyPath, info.st_mode & 07777, &reason)) {
        errno = EIO;
        return -1;
    }
    if (::renameat2(at, copyName.constData(), at, asideName.constData(), RENAME_NOREPLACE) != 0) {
        const int error = errno;
        ::unlinkat(at, copyName.constData(), 0);
        errno = error;
        return -1;
    }
    step(Step::MovedAside, staged.aside);
    if (::renameat(at, stagingName.constData(), at, installedName.constData()) != 0)
        return -1;
    step(Step::Renamed, staged.installed);
    return 0;
}

void BatchCommit::discard()
{
    for (const StagedFile &staged : batch)
        ::unlink(QFile::encodeName(staged.staging).constData());
    batch.clear();
    stagedBytes = 0;
}
