/*
 * Streams an open file in 256 KiB blocks, hashing it and, when publishing, writing it out plain or
 * gzip-compressed. Plain blocks go straight to send(), which hashes and writes them; packed ones
 * pass through pump(), which sends whatever deflate puts out. The digests are filled in only after
 * all input has gone through, so a failed call leaves them untouched. The descriptors stay the
 * caller's: they are neither rewound nor closed here.
 */
#include "tools/filepacker.h"

#include "transfer/filecopy.h"
#include "transfer/md5digest.h"

#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <unistd.h>

namespace
{

constexpr size_t blockSize = 256 * 1024;
// gzopen's defaults, spelled out: window bits with the gzip wrapper, memory level.
constexpr int gzipWindowBits = MAX_WBITS + 16;
constexpr int gzipMemLevel = 8;

ssize_t readSome(int fd, char *buffer, size_t length)
{
    // A signal that interrupts the read is no failure. Short reads are returned as they are, so
    // callers loop until 0.
    for (;;) {
        const ssize_t got = ::read(fd, buffer, length);
        if (got >= 0 || errno != EINTR)
            return got;
    }
}

QString systemReason()
{
    // Depends on errno, so call it before anything else can change that.
    return QString::fromLocal8Bit(std::strerror(errno));
}

// One pair per thread, kept: a new one per file would mostly be clearing it.
char *inputBlock()
{
    // Input and output need separate blocks because deflate reads one while filling the other.
    thread_local std::unique_ptr<char[]> block(new char[blockSize]);
    return block.get();
}

char *outputBlock()
{
    thread_local std::unique_ptr<char[]> block(new char[blockSize]);
    return block.get();
}

struct DeflateStream {
    z_stream stream = {};
    bool open = false;
    ~DeflateStream()
    {
        // `open` is set only after deflateInit2() succeeds; from then on every return path frees
        // the stream.
        if (open)
            deflateEnd(&stream);
    }
};

} // namespace

QString hashOpenFile(int sourceFd, qint64 *size, std::atomic<qint64> *progress)
{
    Md5Digest hash;
    char *buffer = inputBlock();
    for (;;) {
        const ssize_t got = readSome(sourceFd, buffer, blockSize);
        if (got < 0)
            return QString();
        if (got == 0)
            break;
        hash.addData(buffer, got);
        if (progress)
            *progress += got;
    }
    *size = hash.length();
    return hash.result();
}

QString writePublishedFile(int sourceFd, int targetFd, bool packed, PackedDigests *digests,
                           std::atomic<qint64> *progress)
{
    Md5Digest content;
    Md5Digest published;
    char *in = inputBlock();
    char *out = outputBlock();
    qint64 written = 0;

    DeflateStream deflater;
    if (packed) {
        if (deflateInit2(&deflater.stream, Z_BEST_COMPRESSION, Z_DEFLATED, gzipWindowBits,
                         gzipMemLevel, Z_DEFAULT_STRATEGY) != Z_OK)
            return QStringLiteral("cannot start compressing");
        deflater.open = true;
    }
    // Both kinds of output pass through here, so the published digest and size cover exactly the
    // bytes handed to writeAll().
    const auto send = [&](const char *data, size_t length) {
        published.addData(data, static_cast<qint64>(length));
        written += static_cast<qint64>(length);
        return writeAll(targetFd, data, length);
    };
    // Runs deflate over what it holds until it wants more input (or, when
    // finishing, until the stream has ended).
    const auto pump = [&](int flush) -> int {
        int result = Z_OK;
        do {
            deflater.stream.next_out = reinterpret_cast<Bytef *>(out);
            deflater.stream.avail_out = static_cast<uInt>(blockSize);
            result = deflate(&deflater.stream, flush);
            if (result == Z_STREAM_ERROR)
                return result;
            const size_t have = blockSize - deflater.stream.avail_out;
            // Z_ERRNO is borrowed to tell a failed write from a deflate error.
            if (have > 0 && !send(out, have))
                return Z_ERRNO;
        } while (deflater.stream.avail_out == 0 || (flush == Z_FINISH && result != Z_STREAM_END));
        return result;
    };

    for (;;) {
        const ssize_t got = readSome(sourceFd, in, blockSize);
        if (got < 0)
            return QStringLiteral("cannot read: %1").arg(systemReason());
        if (got == 0)
            break;
        content.addData(in, got);
        if (progress)
            *progress += got;
        if (!packed) {
            if (!send(in, static_cast<size_t>(got)))
                return QStringLiteral("cannot write: %1").arg(systemReason());
            continue;
        }
        deflater.stream.next_in = reinterpret_cast<Bytef *>(in);
        deflater.stream.avail_in = static_cast<uInt>(got);
        // pump() returns with all input consumed, so the next read may overwrite the block.
        const int result = pump(Z_NO_FLUSH);
        if (result == Z_ERRNO)
            return QStringLiteral("cannot write: %1").arg(systemReason());
        if (result == Z_STREAM_ERROR)
            return QStringLiteral("cannot compress");
    }
    if (packed) {
        // Also runs for an empty source, which thus still becomes a complete gzip stream.
        const int result = pump(Z_FINISH);
        if (result == Z_ERRNO)
            return QStringLiteral("cannot write: %1").arg(systemReason());
        if (result != Z_STREAM_END)
            return QStringLiteral("cannot compress");
    }

    digests->contentSize = content.length();
    digests->contentChecksum = content.result();
    digests->size = written;
    digests->checksum = published.result();
    if (digests->contentChecksum.isEmpty() || digests->checksum.isEmpty())
        return QStringLiteral("cannot checksum");
    return QString();
}
