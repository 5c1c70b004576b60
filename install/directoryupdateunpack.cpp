/*
 * Decompresses a gzip stream block by block into an open file and hashes the output in the same
 * pass. Each block passes the limit check, is written, then hashed, then reported, so a reported
 * count covers only bytes already written. The target is neither truncated nor removed here: after
 * Failed or TooLong it may hold the blocks that came before.
 */
#include "install/directoryupdateunpack.h"

#include "transfer/filecopy.h"
#include "transfer/md5digest.h"

#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <unistd.h>

namespace
{

// Large blocks: fewer system calls and digest calls on files of many MB.
constexpr unsigned blockSize = 256 * 1024;

struct GzFileDeleter {
    void operator()(gzFile_s *file) const { gzclose(file); }
};
using GzFilePtr = std::unique_ptr<gzFile_s, GzFileDeleter>;

QString systemReason(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

} // namespace

UnpackOutcome unpackCapped(int sourceFd, int targetFd, std::uint64_t limit, QString *md5,
                           QString *reason, const std::function<void(std::uint64_t)> &progress)
{
    Md5Digest digest;
    // gzclose closes the descriptor it was given: hand it a duplicate.
    const int ownFd = ::dup(sourceFd);
    if (ownFd < 0 || !digest.isValid()) {
        if (ownFd >= 0)
            ::close(ownFd);
        *reason = systemReason(errno);
        return UnpackOutcome::Failed;
    }
    // The duplicate shares its file offset with sourceFd, so reading here moves the caller's
    // position too.
    GzFilePtr in(gzdopen(ownFd, "rb"));
    // Without a gzFile nothing owns the duplicate yet, so it is closed by hand; from here on the
    // deleter's gzclose does it.
    if (!in) {
        ::close(ownFd);
        *reason = systemReason(ENOMEM);
        return UnpackOutcome::Failed;
    }
    // zlib takes a new buffer size only before the first read.
    gzbuffer(in.get(), blockSize);

    std::unique_ptr<char[]> buffer(new char[blockSize]);
    std::uint64_t written = 0;
    for (;;) {
        const int got = gzread(in.get(), buffer.get(), blockSize);
        if (got == 0) {
            // A gzip stream cut short ends like a complete one; zlib only
            // flags it in its error state.
            int status = Z_OK;
            const char *text = gzerror(in.get(), &status);
            if (status != Z_OK) {
                *reason = QString::fromLatin1(text);
                return UnpackOutcome::Failed;
            }
            *md5 = digest.result();
            return md5->isEmpty() ? UnpackOutcome::Failed : UnpackOutcome::Unpacked;
        }
        if (got < 0) {
            int status = Z_OK;
            const char *text = gzerror(in.get(), &status);
            *reason = status == Z_ERRNO ? systemReason(errno) : QString::fromLatin1(text);
            return UnpackOutcome::Failed;
        }
        // written never exceeds limit, so the subtraction cannot wrap. With a limit of 300000, a
        // first block of 262144 leaves 37856; a second of 40000 is then refused whole, before any
        // of it is written.
        if (std::uint64_t(got) > limit - written)
            return UnpackOutcome::TooLong;
        if (!writeAll(targetFd, buffer.get(), size_t(got))) {
            *reason = systemReason(errno);
            return UnpackOutcome::Failed;
        }
        written += std::uint64_t(got);
        digest.addData(buffer.get(), got);
        if (progress)
            progress(written);
    }
}
