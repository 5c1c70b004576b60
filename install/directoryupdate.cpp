#include "install/directoryupdate.h"

#include "core/applicationfiles.h"
#include "core/productfilelist.h"
#include "core/productlistformat.h"
#include "install/installpaths.h"
#include "install/installsurvey.h"

#include <QDir>
#include <QFile>
#include <QStringList>
#include <QThread>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentMap>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <unistd.h>
#include <utility>

using InstallPaths::entryExists;
using InstallPaths::nameOf;
using InstallPaths::parentOf;
using InstallPaths::systemReason;

DirectoryUpdate::DirectoryUpdate(QObject *parent)
    : QObject(parent),
      batch({[this](const QString &text) { emit message(text); },
             [this](Step step, const QString &path) { stepReached(step, path); },
             [this](const QString &text, const QString &reason) { recordFailure(text, reason); }})
{
}

DirectoryUpdate::~DirectoryUpdate() = default;

QString DirectoryUpdate::stagingPrefix()
{
    return QStringLiteral(".kvl_new_");
}

void DirectoryUpdate::stepReached(Step, const QString &) {}

bool DirectoryUpdate::updateContent(UpdateQuestions *questions, const QString &source,
                                    const QString &productIni, const QString &target)
{
    // Its signals are direct calls into objects of this thread.
    Q_ASSERT(QThread::currentThread() == thread());
    failed = 0;
    firstFailureText.clear();
    firstFailedPath.clear();
    firstReason.clear();
    targetRoot = QDir(target).absolutePath();
    // The trees may have changed since an earlier call.
    staging.reset();
    batch.reset(targetRoot);

    // A missing or unreadable file is no empty list, which would install
    // nothing and count as done.
    QFile list(productIni);
    bool readable = list.open(QIODevice::ReadOnly);
    // A list changed since the download verified it is not read at all.
    const QByteArray text = readable ? list.readAll() : QByteArray();
    readable = readable && list.error() == QFile::NoError &&
               (listContent.isEmpty() || text == listContent);
    list.close();
    ProductFileList files;
    if (readable && !listContent.isEmpty() && listEntries.getSize() > 0)
        files = std::exchange(listEntries, ProductFileList());
    else
        readable = readable && files.initializeByProductText(text);
    const QStringList obsolete = files.deletedPaths();
    if (!readable) {
        if (!beforeInstall || beforeInstall(0)) {
            emit message(QStringLiteral("Update content"));
            emit message(QStringLiteral("Unable to read %1.").arg(productIni));
        }
        return false;
    }

    const QDir sourceDir(source);
    const QDir targetDir(target);

    const int count = files.getSize();
    InstallSurvey survey;
    // The download itself, when it lies on this file system, is most of what
    // the first batch's sync has to write: that starts with the first file to
    // install, beside the survey and staging.
    // Marks of another list say nothing of this one.
    survey.run(files, sourceDir, targetDir, listVerified,
               upToDate.size() == count ? upToDate : QBitArray(count),
               [this] { earlySync.start(targetRoot); });
    const int filesTotal = survey.filesTotal();
    if (beforeInstall && !beforeInstall(survey.bytesNeeded())) {
        // Waited for here, on the install's thread, not by whoever
        // destroys this object.
        earlySync.wait();
        return false;
    }
    emit message(QStringLiteral("Update content"));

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

    removeStagingLeftovers(survey.directories());
    int filesDone = 0;

    emit message(QStringLiteral("Copy/unpack files..."));
    // Counted in the bytes an entry puts into the installation, unpacked,
    // and within a packed file as it is unpacked: a large one moves the bar.
    quint64 total = 0;
    for (int i = 0; i < count; ++i)
        total += files.installedSize(i);
    quint64 done = 0;
    quint64 shown = 0;
    const auto report = [this, &shown, &total](quint64 bytes) {
        // A file tried again, or one that failed half-way, does not move
        // the bar back.
        if (bytes <= shown && shown != 0)
            return;
        shown = bytes;
        emit progress(bytes, total);
    };
    emit progress(done, total);
    emit fileProgress(filesDone, filesTotal);
    staging.setProgress([&report, &done](quint64 written) { report(done + written); });

    bool aborted = false;
    for (int i = 0; i < count; ++i) {
        // Not downloaded (the installed file is up to date), or a file that
        // is the updater's own and no list may replace.
        if (!survey.toInstall(i)) {
            done += files.installedSize(i);
            report(done);
            continue;
        }
        ProductFileEntry entry;
        files.get(i, &entry);
        const QString sourceRelative = entry.directory + QLatin1Char('/') + entry.fileName;
        const QString sourcePath = sourceDir.absoluteFilePath(sourceRelative);
        const QString installedPath =
            targetDir.absoluteFilePath(entry.isPacked() ? entry.unpackedFileName : entry.fileName);

        if (!aborted && stopRequested.load()) {
            const QString stopped = QStringLiteral("Installing stopped");
            emit message(stopped);
            if (firstFailureText.isEmpty())
                firstFailureText = stopped;
            batch.commit(nullptr);
            aborted = true;
        }
        if (aborted) {
            ++failed;
            continue;
        }
        if (installEntry(questions, entry, sourcePath, sourceRelative, installedPath) ==
            Answer::Abort) {
            // What is staged already is applied; the rest stays as it was.
            batch.commit(nullptr);
            aborted = true;
            continue;
        }
        done += files.installedSize(i);
        report(done);
        emit fileProgress(++filesDone, filesTotal);
        if (batch.isFull() && batch.commit(questions) == Answer::Abort)
            aborted = true;
    }
    staging.setProgress({});
    batch.commit(aborted ? nullptr : questions);
    batch.finish();
    earlySync.wait();

    emit updateFinished();
    return true;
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
    const QString stagingPath =
        parentOf(installedPath) + QLatin1Char('/') + stagingPrefix() + nameOf(installedPath);
    for (;;) {
        QString errorText;
        QString reason;
        StagedFile staged;
        bool swap = false;
        if (isSpecialFileName(nameOf(installedPath)) && entryExists(installedPath)) {
            bool moved = false;
            const Answer answer = moveAside(questions, installedPath, &moved, &swap);
            if (answer == Answer::Retry)
                continue;
            if (answer == Answer::Abort) {
                recordFailure(cannotWrite, QString());
                return answer;
            }
            // Ignored: the running updater's file is still in the way, and
            // the person chose to skip it.
            if (!moved) {
                emit message(cannotWrite);
                recordFailure(cannotWrite, QString());
                return Answer::Ignore;
            }
        }
        if (errorText.isEmpty())
            errorText = staging.stage(entry, sourcePath, sourceRelative, stagingPath, installedPath,
                                      &reason, &staged);
        if (errorText.isEmpty()) {
            staged.staging = stagingPath;
            staged.installed = installedPath;
            staged.sourceRelative = sourceRelative;
            staged.bytes = entry.isPacked() ? entry.unpackedSize : entry.fileSize;
            if (swap) {
                staged.placement = StagedFile::Placement::SwapAside;
                staged.aside = asideName(installedPath);
            }
            batch.add(staged);
            stepReached(Step::Staged, stagingPath);
            return Answer::Ignore;
        }
        emit message(errorText);
        if (!reason.isEmpty())
            emit message(QStringLiteral("%1: %2").arg(installedPath, reason));
        // The person is told which installed file and why, in words; the
        // log keeps the download's name.
        const QString shownReason =
            reason.isEmpty() ? tr("the downloaded file does not match the list") : reason;
        const Answer answer =
            questions ? questions->askAbortRetryIgnore(
                            tr("%1 could not be installed: %2.")
                                .arg(entry.isPacked() ? entry.unpackedFileName : entry.fileName,
                                     shownReason))
                      : Answer::Ignore;
        if (answer == Answer::Retry)
            continue;
        recordFailure(errorText, reason, installedPath);
        return answer;
    }
}

DirectoryUpdate::Answer DirectoryUpdate::moveAside(UpdateQuestions *questions, const QString &path,
                                                   bool *moved, bool *swap)
{
    *moved = true;
    *swap = false;
    // The running updater still uses this file: keep it under the moved-aside
    // name, deleted at the next start. A second name for the same file leaves
    // it in place until the new one replaces it in one rename.
    const QString newPath = asideName(path);
    const QByteArray from = QFile::encodeName(path);
    const QByteArray to = QFile::encodeName(newPath);
    QString reason;
    if (::link(from.constData(), to.constData()) == 0) {
        stepReached(Step::MovedAside, newPath);
        return Answer::Ignore;
    }
    const int error = errno;
    if (error == EPERM || error == EOPNOTSUPP || error == EMLINK || error == EXDEV) {
        // No hard links here. Moved aside now, the file would have neither
        // name's content under its own name until the new one is staged,
        // synced and renamed: it is moved when the new one takes its name.
        if (!entryExists(newPath)) {
            *swap = true;
            return Answer::Ignore;
        }
        reason = systemReason(EEXIST);
    } else {
        reason = systemReason(error);
    }
    *moved = false;
    emit message(QStringLiteral("FAILED to rename file: %1 to %2").arg(path, newPath));
    if (!questions)
        return Answer::Ignore;
    return questions->askAbortRetryIgnore(
        tr("%1 could not be replaced: %2.").arg(QDir(targetRoot).relativeFilePath(path), reason));
}

QString DirectoryUpdate::asideName(const QString &path)
{
    return parentOf(path) + QLatin1Char('/') + getSpecialFileRenamePrefix() + nameOf(path);
}

void DirectoryUpdate::removeStagingLeftovers(const QStringList &directories)
{
    // Read raw: a directory of thousands of names would otherwise be
    // decoded and matched name by name.
    const QByteArray prefix = QFile::encodeName(stagingPrefix());
    const auto sweep = [&prefix](const QString &directory) {
        const int fd =
            ::open(QFile::encodeName(directory).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            return;
        // closedir() closes the descriptor too.
        const std::unique_ptr<DIR, int (*)(DIR *)> listing(::fdopendir(fd), ::closedir);
        if (!listing) {
            ::close(fd);
            return;
        }
        while (const dirent *entry = ::readdir(listing.get())) {
            if (std::strncmp(entry->d_name, prefix.constData(), size_t(prefix.size())) == 0 &&
                entry->d_type != DT_DIR)
                ::unlinkat(fd, entry->d_name, 0);
        }
    };
    // Reading a large directory costs the file system a hash per name: the
    // directories are read side by side, as a batch is placed, while this
    // thread waits. A blocking wait from one of the global pool's own
    // threads would hold a thread the map needs: there they go in turn.
    if (directories.size() < 2 ||
        QThreadPool::globalInstance()->contains(QThread::currentThread())) {
        for (const QString &directory : directories)
            sweep(directory);
        return;
    }
    QtConcurrent::blockingMap(QStringList(directories), sweep);
}

void DirectoryUpdate::recordFailure(const QString &text, const QString &reason,
                                    const QString &installedPath)
{
    ++failed;
    if (!firstFailureText.isEmpty())
        return;
    firstFailureText = reason.isEmpty() ? text : QStringLiteral("%1 (%2)").arg(text, reason);
    firstFailedPath = installedPath;
    firstReason = reason;
}
