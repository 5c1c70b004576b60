/*
 * Decodes one zstd frame, with the mapped old file as its prefix, into a temporary file that then
 * replaces the output by a rename. decode() picks the temporary name, calls decodeInto() and
 * either renames the result or removes it. decodeInto() compares the length stated in the frame
 * with the listed one, then works block by block: decoded bytes go to the MD5 digest and to
 * Output, which writes them plain or through gzip. Both functions return an empty string on
 * success and the reason otherwise.
 */
#include "download/deltadecoder.h"

#include "core/filedescriptor.h"
#include "transfer/filecopy.h"
#include "transfer/md5digest.h"

#include <QFile>
#include <QFileInfo>

#include <zlib.h>
#include <zstd.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/mman.h>
#include <sys/stat.h>
#include <vector>

namespace
{

constexpr size_t inputBlock = 1 << 20;
constexpr size_t outputBlock = 1 << 20;

struct DCtxFree {
    void operator()(ZSTD_DCtx *context) const { ZSTD_freeDCtx(context); }
};
using DCtx = std::unique_ptr<ZSTD_DCtx, DCtxFree>;

struct GzClose {
    void operator()(gzFile_s *file) const { gzclose(file); }
};
using GzFile = std::unique_ptr<gzFile_s, GzClose>;

// A read-only mapping of a whole file, unmapped when it goes.
class Mapping
{
public:
    Mapping() = default;
    ~Mapping()
    {
        if (address != MAP_FAILED && length > 0)
            ::munmap(address, length);
    }
    Mapping(const Mapping &) = delete;
    Mapping &operator=(const Mapping &) = delete;

    bool map(int fd, size_t bytes)
    {
        length = bytes;
        // mmap refuses a length of zero, so an empty file counts as mapped without a mapping;
        // data() is then null and the destructor has nothing to unmap.
        if (bytes == 0)
            return true;
        address = ::mmap(nullptr, bytes, PROT_READ, MAP_PRIVATE, fd, 0);
        if (address == MAP_FAILED)
            return false;
        // Matches are looked up all over the old content.
        ::madvise(address, bytes, MADV_WILLNEED);
        return true;
    }
    const void *data() const { return length > 0 ? address : nullptr; }
    size_t size() const { return length; }

private:
    void *address = MAP_FAILED;
    size_t length = 0;
};

QString systemReason()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

QString zstdReason(size_t code)
{
    return QString::fromLatin1(ZSTD_getErrorName(code));
}

// Gives the smallest exponent from 10 to 31 whose power of two is at least bytes: 5,000,000 gives
// 23, since 2^22 is 4,194,304 and 2^23 is 8,388,608.
int windowLogFor(qint64 bytes)
{
    int log = 10;
    while (log < 31 && (qint64(1) << log) < bytes)
        ++log;
    return log;
}

// Where the decoded bytes go: the file itself, or a stored gzip stream.
class Output
{
public:
    bool open(const QString &path, bool packed, QString *reason)
    {
        // O_TRUNC drops what an interrupted run may have left under this name, and O_NOFOLLOW
        // makes the open fail if the name is a symbolic link.
        fd.reset(::open(QFile::encodeName(path).constData(),
                        O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd.isValid()) {
            *reason = systemReason();
            return false;
        }
        if (!packed)
            return true;
        // gzclose() closes the descriptor it was given, so the gzip stream gets a duplicate and fd
        // keeps its own, to be closed and checked separately in close(). Until gzdopen() succeeds
        // the duplicate belongs to this function, which closes it by hand on failure.
        const int own = ::dup(fd.get());
        if (own < 0) {
            *reason = systemReason();
            return false;
        }
        gz.reset(gzdopen(own, "wb0"));
        if (!gz) {
            ::close(own);
            *reason = QStringLiteral("cannot start the gzip stream");
            return false;
        }
        gzbuffer(gz.get(), 256 * 1024);
        return true;
    }

    bool write(const char *data, size_t length, QString *reason)
    {
        if (!gz) {
            if (writeAll(fd.get(), data, length))
                return true;
            *reason = systemReason();
            return false;
        }
        while (length > 0) {
            // gzwrite() takes an unsigned length but returns an int, so a part is held to 1 GiB,
            // which fits both. Nothing is written for a length of zero.
            const unsigned part = unsigned(qMin<size_t>(length, 1u << 30));
            if (gzwrite(gz.get(), data, part) != int(part)) {
                int status = Z_OK;
                *reason = QString::fromLatin1(gzerror(gz.get(), &status));
                return false;
            }
            data += part;
            length -= part;
        }
        return true;
    }

    bool close(QString *reason)
    {
        // gzclose() writes out what is still buffered and the gzip trailer, so a full disk may
        // show only here. release() comes first because gzclose() frees the stream even when it
        // fails, and the deleter must not close it a second time.
        if (gz && gzclose(gz.release()) != Z_OK) {
            *reason = QStringLiteral("cannot finish the gzip stream");
            return false;
        }
        if (!fd.close()) {
            *reason = systemReason();
            return false;
        }
        return true;
    }

private:
    FileDescriptor fd;
    GzFile gz;
};

QString decodeInto(const DeltaDecoder::Job &job, const QString &temporary,
                   const std::atomic<bool> &cancelled)
{
    // With O_NONBLOCK the open does not hang if the path is a FIFO; the S_ISREG test below then
    // turns it away.
    const FileDescriptor base(
        ::open(QFile::encodeName(job.base).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat baseInfo;
    if (!base.isValid() || ::fstat(base.get(), &baseInfo) != 0)
        return QStringLiteral("cannot read the installed file: %1").arg(systemReason());
    if (!S_ISREG(baseInfo.st_mode))
        return QStringLiteral("the installed file is no regular file");
    Mapping prefix;
    if (!prefix.map(base.get(), size_t(baseInfo.st_size)))
        return QStringLiteral("cannot map the installed file: %1").arg(systemReason());

    const FileDescriptor delta(
        ::open(QFile::encodeName(job.delta).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!delta.isValid())
        return QStringLiteral("cannot read the delta: %1").arg(systemReason());

    std::vector<char> input(inputBlock);
    std::vector<char> output(outputBlock);
    ssize_t got = ::read(delta.get(), input.data(), input.size());
    if (got < 0)
        return QStringLiteral("cannot read the delta: %1").arg(systemReason());

    // The frame must say it makes the listed length: zstd then keeps no
    // more of it in memory than that length and its block buffers, and the
    // window may reach no further back than both contents.
    const int windowLog = windowLogFor(qMax<qint64>(baseInfo.st_size, job.targetSize));
    // Reads the frame header from the first block alone. An empty delta, or one whose header is
    // incomplete in that block, ends as ZSTD_CONTENTSIZE_ERROR and is refused before the output is
    // created.
    const unsigned long long content = ZSTD_getFrameContentSize(input.data(), size_t(got));
    if (content == ZSTD_CONTENTSIZE_ERROR || content == ZSTD_CONTENTSIZE_UNKNOWN)
        return QStringLiteral("the delta's zstd frame does not give its content size");
    if (content != quint64(job.targetSize))
        return QStringLiteral("the delta makes %1 bytes, not %2").arg(content).arg(job.targetSize);

    DCtx context(ZSTD_createDCtx());
    if (!context)
        return QStringLiteral("out of memory");
    size_t status = ZSTD_DCtx_setParameter(context.get(), ZSTD_d_windowLogMax, windowLog);
    // zstd only refers to the prefix and does not copy it, so the mapping must stay in place until
    // decoding ends; prefix is declared before context and so outlives it. An empty old file sets
    // no prefix.
    if (!ZSTD_isError(status) && prefix.size() > 0)
        status = ZSTD_DCtx_refPrefix(context.get(), prefix.data(), prefix.size());
    if (ZSTD_isError(status))
        return zstdReason(status);

    Output out;
    QString reason;
    if (!out.open(temporary, job.packed, &reason))
        return QStringLiteral("cannot write %1: %2").arg(temporary, reason);
    Md5Digest digest;
    qint64 written = 0;
    bool frameDone = false;
    while (got > 0) {
        ZSTD_inBuffer in{input.data(), size_t(got), 0};
        while (in.pos < in.size) {
            if (cancelled.load(std::memory_order_relaxed))
                return QStringLiteral("cancelled");
            // One frame: a second would decode without the prefix.
            if (frameDone)
                return QStringLiteral("the delta holds more than one frame");
            ZSTD_outBuffer to{output.data(), output.size(), 0};
            const size_t left = ZSTD_decompressStream(context.get(), &to, &in);
            if (ZSTD_isError(left))
                return zstdReason(left);
            // Tested before the write, so the file never gets more than targetSize bytes and the
            // difference cannot turn negative. With 100 bytes listed and 90 written, a block of 11
            // is refused.
            if (qint64(to.pos) > job.targetSize - written)
                return QStringLiteral("the delta makes more than %1 bytes").arg(job.targetSize);
            if (to.pos > 0) {
                digest.addData(output.data(), qint64(to.pos));
                if (!out.write(output.data(), to.pos, &reason))
                    return QStringLiteral("cannot write %1: %2").arg(temporary, reason);
                written += qint64(to.pos);
            }
            // zstd returns 0 only when the frame is fully decoded and flushed. Input left over
            // after that starts another pass of the loop, which the test above rejects.
            frameDone = left == 0;
        }
        do {
            got = ::read(delta.get(), input.data(), input.size());
        } while (got < 0 && errno == EINTR);
        if (got < 0)
            return QStringLiteral("cannot read the delta: %1").arg(systemReason());
    }
    // The last output can still sit in zstd's buffers after the input.
    while (!frameDone) {
        // An empty input asks zstd only to flush. Each pass must give some output or end the
        // frame; a pass that does neither means that input is missing, and without that test the
        // loop would not end.
        ZSTD_inBuffer in{nullptr, 0, 0};
        ZSTD_outBuffer to{output.data(), output.size(), 0};
        const size_t left = ZSTD_decompressStream(context.get(), &to, &in);
        if (ZSTD_isError(left))
            return zstdReason(left);
        if (to.pos == 0 && left != 0)
            return QStringLiteral("the delta is cut short");
        if (qint64(to.pos) > job.targetSize - written)
            return QStringLiteral("the delta makes more than %1 bytes").arg(job.targetSize);
        digest.addData(output.data(), qint64(to.pos));
        if (!out.write(output.data(), to.pos, &reason))
            return QStringLiteral("cannot write %1: %2").arg(temporary, reason);
        written += qint64(to.pos);
        frameDone = left == 0;
    }
    // Closed before the last checks, so that a late write error is reported and the file is
    // complete before decode() renames it.
    if (!out.close(&reason))
        return QStringLiteral("cannot write %1: %2").arg(temporary, reason);
    if (written != job.targetSize)
        return QStringLiteral("the result has %1 bytes, not %2").arg(written).arg(job.targetSize);
    // The digest saw the decoded bytes before any gzip wrapping, so for a packed job targetMd5
    // must be that of the unpacked content.
    if (digest.result().compare(job.targetMd5, Qt::CaseInsensitive) != 0)
        return QStringLiteral("the result does not have the listed MD5");
    return QString();
}

} // namespace

QString DeltaDecoder::temporaryPath(const QString &output)
{
    const QFileInfo info(output);
    // The temporary file shares the output's directory because rename() cannot cross file systems:
    // "a/b.bin" gives "a/.kvl_delta_b.bin".
    return info.path() + QStringLiteral("/.kvl_delta_") + info.fileName();
}

QString DeltaDecoder::decode(const Job &job, const std::atomic<bool> &cancelled)
{
    const QString temporary = temporaryPath(job.output);
    const QString reason = decodeInto(job, temporary, cancelled);
    const QByteArray from = QFile::encodeName(temporary);
    if (!reason.isEmpty()) {
        ::unlink(from.constData());
        return reason;
    }
    if (::rename(from.constData(), QFile::encodeName(job.output).constData()) != 0) {
        // The reason is taken before unlink(), which may overwrite errno.
        const QString why = systemReason();
        ::unlink(from.constData());
        return QStringLiteral("cannot rename %1: %2").arg(temporary, why);
    }
    return QString();
}
