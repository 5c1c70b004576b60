/*
 * Brings one source file to its target by the cheapest way that holds. If the recorded state of
 * the source still matches, the earlier published file is linked or copied without opening the
 * source; if only the size matches, the source is hashed and the earlier file is taken when the
 * checksums agree; otherwise the source is written or packed into a new file. The ways that read
 * the source compare its state before and after. The target must not exist yet, and the result is
 * complete only when the returned string is empty.
 */
#include "tools/sourcefilepublisher.h"

#include "core/filedescriptor.h"
#include "transfer/filecopy.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// Mirrors must be able to read what is published, whatever the source's modes.
constexpr mode_t publishedFileMode = 0644;
// Serves both as the size from which a source gets the sequential read hint and as the size from
// which the output's writing to disk is started early.
constexpr qint64 earlyWritebackBytes = 1 << 20;

QString systemReason(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

bool sameState(const struct stat &a, const struct stat &b)
{
    // The ctime is left out, so a new hard link to the source during the read, which changes only
    // that, does not fail the publish.
    return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
           a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ino == b.st_ino && a.st_dev == b.st_dev;
}

QString changedWhileRead(const QString &source)
{
    return QStringLiteral("%1 changed while it was read; publish again once the tree is "
                          "left alone")
        .arg(source);
}

// The earlier version's bytes under the new name: a hard link where the file
// system allows it, else a copy (never packed again).
bool reuse(const SourceFilePublisher::Previous &previous, const QString &target, bool *linked,
           QString *reason)
{
    const QByteArray from = QFile::encodeName(previous.publishedPath);
    struct stat info = {};
    // False with an empty reason means that the earlier file cannot serve, and publish() goes on
    // to the next way; false with a reason ends the publish.
    if (::lstat(from.constData(), &info) != 0 || !S_ISREG(info.st_mode) ||
        info.st_size != previous.size)
        return false;
    const QByteArray to = QFile::encodeName(target);
    if (::link(from.constData(), to.constData()) == 0) {
        *linked = true;
        return true;
    }
    // These errors say that a link is impossible here, for example across file systems or at the
    // link limit, and lead to the copy. Others, such as a target that already exists, would stop a
    // copy too.
    if (errno != EXDEV && errno != EPERM && errno != EMLINK && errno != EOPNOTSUPP) {
        *reason = systemReason(errno);
        return false;
    }
    const FileDescriptor in(::open(from.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!in.isValid())
        return false;
    *linked = false;
    return copyToNewFile(in.get(), target, publishedFileMode, reason);
}

} // namespace

QString SourceFilePublisher::publish(const QString &source, const QString &target, bool packed,
                                     const Previous *previous, Result *result,
                                     std::atomic<qint64> *progress)
{
    const QByteArray sourceName = QFile::encodeName(source);
    *result = Result();
    // Untouched since an earlier publish read it: that version's bytes,
    // without opening the source, let alone reading it.
    if (previous && previous->packed == packed && previous->untouched.isKnown()) {
        struct stat now = {};
        // lstat does not follow a symbolic link, in line with O_NOFOLLOW on the open below.
        if (::lstat(sourceName.constData(), &now) == 0 && S_ISREG(now.st_mode) &&
            previous->untouched == PublishRecord::SourceState::of(now)) {
            QString reason;
            if (reuse(*previous, target, &result->linked, &reason)) {
                // Progress counts source bytes, so a file taken over adds its full size although
                // nothing was read.
                if (progress)
                    *progress += now.st_size;
                result->source = PublishRecord::SourceState::of(now);
                result->reused = true;
                result->digests = {previous->contentChecksum, previous->contentSize,
                                   previous->checksum, previous->size};
                return QString();
            }
            if (!reason.isEmpty())
                return QStringLiteral("cannot take %1 from the previous version: %2")
                    .arg(previous->publishedPath, reason);
        }
    }

    const FileDescriptor in(::open(sourceName.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    // Taken from the open descriptor before the first read, so it describes the file whose bytes
    // are read even if the name is given to another one meanwhile.
    struct stat before = {};
    if (!in.isValid() || ::fstat(in.get(), &before) != 0)
        return QStringLiteral("cannot read %1: %2").arg(source, systemReason(errno));
    if (!S_ISREG(before.st_mode))
        return QStringLiteral("%1 is no longer a regular file").arg(source);
    if (before.st_size >= earlyWritebackBytes)
        ::posix_fadvise(in.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

    // The number of bytes read must also match: if fstat told 1000 and the read gave 990, the
    // source is refused even with equal times.
    const auto unchanged = [&in, &before](qint64 contentSize) {
        struct stat after = {};
        return ::fstat(in.get(), &after) == 0 && sameState(before, after) &&
               contentSize == before.st_size;
    };
    result->source = PublishRecord::SourceState::of(before);
    // Content of another size cannot be the same, so hashing it first would only cost a second
    // read. The packing must agree as well, because the published bytes are taken as they are.
    if (previous && previous->packed == packed && previous->contentSize == before.st_size) {
        qint64 size = 0;
        // Counted apart from `progress`: when the checksum differs, the file is read again below
        // and its bytes would count twice.
        std::atomic<qint64> hashed = 0;
        const QString checksum = hashOpenFile(in.get(), &size, &hashed);
        if (checksum.isEmpty())
            return QStringLiteral("cannot read %1: %2").arg(source, systemReason(errno));
        if (!unchanged(size))
            return changedWhileRead(source);
        QString reason;
        if (checksum == previous->contentChecksum &&
            reuse(*previous, target, &result->linked, &reason)) {
            if (progress)
                *progress += hashed;
            result->reused = true;
            result->digests = {previous->contentChecksum, previous->contentSize, previous->checksum,
                               previous->size};
            return QString();
        }
        if (!reason.isEmpty())
            return QStringLiteral("cannot take %1 from the previous version: %2")
                .arg(previous->publishedPath, reason);
        // After the hash, writing has to start at the first byte again.
        if (::lseek(in.get(), 0, SEEK_SET) != 0)
            return QStringLiteral("cannot read %1: %2").arg(source, systemReason(errno));
    }

    const QByteArray targetName = QFile::encodeName(target);
    // O_EXCL matters beyond name clashes: a published file may share its inode with an earlier
    // version through a hard link, and truncating it in place would change both.
    FileDescriptor out(::open(targetName.constData(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                              publishedFileMode));
    if (!out.isValid())
        return QStringLiteral("cannot create %1: %2").arg(target, systemReason(errno));
    QString error;
    // Only a umask that takes away some of the bits needs the extra call.
    static const bool umaskStrips = [] {
        // The mask can only be read by setting it, and it belongs to the whole process, so the
        // static does this once and keeps the outcome.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        // A mask of 022 shares no bit with 0644, so no fchmod is needed; 077 leaves 044, and the
        // modes are set explicitly.
        return (mask & publishedFileMode) != 0;
    }();
    if (umaskStrips && ::fchmod(out.get(), publishedFileMode) != 0)
        error = QStringLiteral("cannot set the modes of %1: %2").arg(target, systemReason(errno));
    if (error.isEmpty()) {
        error = writePublishedFile(in.get(), out.get(), packed, &result->digests, progress);
        if (!error.isEmpty())
            error = QStringLiteral("%1 to %2: %3").arg(source, target, error);
    }
    // Checked after the last read, so that bytes mixed from two states of the source are reported
    // as an error.
    if (error.isEmpty() && !unchanged(result->digests.contentSize))
        error = changedWhileRead(source);
    // Started now, the writing of a large file to disk goes on beside the
    // work on others; small ones go in the periodic syncs of the whole tree,
    // which cost far less than one request each.
    if (error.isEmpty() && result->digests.size >= earlyWritebackBytes)
        ::sync_file_range(out.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
    // Some file systems report a failed write only at close; an earlier error keeps precedence as
    // the more telling one.
    if (!out.close() && error.isEmpty())
        error = QStringLiteral("cannot write %1: %2").arg(target, systemReason(errno));
    return error;
}
