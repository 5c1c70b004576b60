#include "transfer/filecopy.h"

#include "core/filedescriptor.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// Large enough that a copy between file systems costs few system calls.
constexpr size_t fallbackBlockSize = 1 << 20;
// What one copy_file_range call is asked for; the kernel may do less.
constexpr size_t rangeChunkSize = size_t(1) << 30;

// Copies from the current offsets to the end of `in` through user memory.
bool copyByReadWrite(int in, int out)
{
    std::unique_ptr<char[]> buffer(new char[fallbackBlockSize]);
    for (;;) {
        const ssize_t got = ::read(in, buffer.get(), fallbackBlockSize);
        if (got == 0)
            return true;
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (!writeAll(out, buffer.get(), size_t(got)))
            return false;
    }
}

bool copyData(int in, int out)
{
    bool copiedAny = false;
    for (;;) {
        const ssize_t copied = ::copy_file_range(in, nullptr, out, nullptr, rangeChunkSize, 0);
        if (copied > 0) {
            copiedAny = true;
            continue;
        }
        if (copied == 0) {
            // Some pseudo-files report 0 from the start though they have
            // content; reading them tells for sure.
            return copiedAny || copyByReadWrite(in, out);
        }
        if (errno == EINTR)
            continue;
        // Not supported for this pair of files: copy the rest by hand, from
        // where the kernel stopped.
        if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)
            return copyByReadWrite(in, out);
        return false;
    }
}

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

} // namespace

bool writeAll(int fd, const char *data, size_t length)
{
    while (length > 0) {
        const ssize_t written = ::write(fd, data, length);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += written;
        length -= size_t(written);
    }
    return true;
}

bool copyToNewFile(int sourceFd, const QString &target, unsigned mode, QString *errorText)
{
    const QByteArray targetName = QFile::encodeName(target);
    auto fail = [errorText](int error) {
        if (errorText)
            *errorText = systemError(error);
        return false;
    };
    // O_EXCL: an existing target, or a link at its name, is never written
    // through.
    FileDescriptor out(::open(targetName.constData(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                              S_IRUSR | S_IWUSR));
    if (!out.isValid())
        return fail(errno);

    bool ok = copyData(sourceFd, out.get());
    int error = ok ? 0 : errno;
    // Set explicitly rather than through the creation mode, so that the
    // umask does not change the bits.
    if (ok && ::fchmod(out.get(), mode & 07777) != 0) {
        ok = false;
        error = errno;
    }
    if (!out.close() && ok) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        ::unlink(targetName.constData());
        return fail(error);
    }
    if (errorText)
        errorText->clear();
    return true;
}

bool copyFile(const QString &source, const QString &target, QString *errorText)
{
    const QByteArray sourceName = QFile::encodeName(source);
    auto fail = [errorText](int error) {
        if (errorText)
            *errorText = systemError(error);
        return false;
    };

    FileDescriptor in(::open(sourceName.constData(), O_RDONLY | O_CLOEXEC));
    if (!in.isValid())
        return fail(errno);
    struct stat info;
    if (::fstat(in.get(), &info) != 0)
        return fail(errno);
    if (S_ISDIR(info.st_mode))
        return fail(EISDIR);
    return copyToNewFile(in.get(), target, info.st_mode & 0777, errorText);
}
