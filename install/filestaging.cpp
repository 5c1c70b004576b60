#include "install/filestaging.h"

#include "core/applicationfiles.h"
#include "core/executablepermissions.h"
#include "core/filedescriptor.h"
#include "core/productfilelist.h"
#include "install/directoryupdateunpack.h"
#include "install/installpaths.h"
#include "transfer/filecopy.h"
#include "transfer/md5digest.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using InstallPaths::nameOf;
using InstallPaths::parentOf;
using InstallPaths::systemReason;

namespace
{
constexpr mode_t fileMode = 0644;
constexpr mode_t programMode = 0755;
constexpr size_t readBlock = 256 * 1024;
} // namespace

QString FileStaging::plainChecksum(int descriptor)
{
    Md5Digest digest;
    buffer.resize(readBlock);
    off_t offset = 0;
    for (;;) {
        const ssize_t got = ::pread(descriptor, buffer.data(), buffer.size(), offset);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return QString();
        if (got == 0)
            break;
        digest.addData(buffer.data(), got);
        offset += got;
    }
    return digest.result();
}

void FileStaging::reset()
{
    sourceDirectory.release();
    targetDirectory.release();
    linksWork = false;
}

QString FileStaging::stage(const ProductFileEntry &entry, const QString &sourcePath,
                           const QString &sourceRelative, const QString &staging,
                           const QString &installedPath, QString *reason, StagedFile *staged)
{
    const QString cannotWrite =
        (entry.isPacked() ? QStringLiteral("Can't unzip %1!") : QStringLiteral("Can't copy %1!"))
            .arg(sourceRelative);
    const QString wrongLength = QStringLiteral("Wrong length %1!").arg(installedPath);
    const QString directory = parentOf(installedPath);
    // Entries of one directory follow each other: it is made and opened once.
    if (!targetDirectory.holds(directory)) {
        *reason = InstallPaths::makeDirectories(directory);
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

    // A link planted in the download directory is never followed, neither as
    // the file nor as a directory on its way; O_NONBLOCK keeps a planted FIFO
    // from blocking the open.
    const QString suffix = QLatin1Char('/') + sourceRelative;
    if (!sourcePath.endsWith(suffix)) {
        sourceDirectory.hold(parentOf(sourcePath));
    } else if (!sourceDirectory.holdBelow(sourcePath.chopped(suffix.size()),
                                          parentOf(sourceRelative))) {
        *reason = systemReason(errno);
        return cannotWrite;
    }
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
        const UnpackOutcome outcome = unpackCapped(in.get(), out.get(), entry.unpackedSize, &md5,
                                                   reason, [this](std::uint64_t written) {
                                                       if (progress)
                                                           progress(quint64(written));
                                                   });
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
    // The check before the download saw this file's name, not what it names
    // now: where someone else may change the names on the way, or the file
    // itself, only the bytes the list names are installed. The file opened
    // is the one hashed, linked or copied.
    // A file of someone else's is never installed; one of ours that others
    // may write loses that before it is hashed.
    const bool othersWrite = (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    if (!sourceDirectory.isPrivateBelow() || othersWrite || info.st_uid != ::geteuid()) {
        if (info.st_uid != ::geteuid() || (othersWrite && ::fchmod(in.get(), mode) != 0)) {
            *reason = systemReason(EPERM);
            return cannotWrite;
        }
        if (othersWrite)
            info.st_mode = (info.st_mode & ~07777) | mode;
        if (plainChecksum(in.get()) != entry.checksum)
            return QStringLiteral("Wrong checksum %1!").arg(installedPath);
    }
    // Nothing to replace: once the batch is durable the file's own name is
    // linked to the download, as atomic as the rename and one change of the
    // directory instead of three. Only where linking has worked already.
    if (!hasInstalled && linksWork &&
        ((info.st_mode & 07777) == mode || ::fchmod(in.get(), mode) == 0)) {
        staged->placement = StagedFile::Placement::LinkDownload;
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
            const bool secondLink =
                hasInstalled && installed.st_dev == info.st_dev && installed.st_ino == info.st_ino;
            staged->placement = secondLink ? StagedFile::Placement::RenameSecondLink
                                           : StagedFile::Placement::Rename;
            linksWork = true;
            return QString();
        }
    }
    ::unlinkat(targetAt, stagingName.constData(), 0);
    if (!copyToNewFile(in.get(), staging, mode, reason))
        return cannotWrite;
    return QString();
}
