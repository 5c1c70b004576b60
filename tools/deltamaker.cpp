/*
 * Compresses a file's new content with zstd against its old content, holding both in memory.
 * make() first checks both contents against the recorded size and MD5, then compresses into a
 * buffer no larger than the job allows, writes the output and fills in the result last. A bad base
 * or an oversized delta only means no delta, while a changed source or a failed write is returned
 * as an error. Nothing is kept between calls, so threads can make different jobs side by side.
 */
#include "tools/deltamaker.h"

#include <QCryptographicHash>
#include <QFile>

#include <zlib.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <memory>

namespace
{

constexpr qint64 smallFile = 16 << 20;
constexpr qint64 mediumFile = 64 << 20;
constexpr unsigned readChunk = 1 << 20;

struct CCtxFree {
    void operator()(ZSTD_CCtx *context) const { ZSTD_freeCCtx(context); }
};
using CCtx = std::unique_ptr<ZSTD_CCtx, CCtxFree>;

struct GzClose {
    void operator()(gzFile_s *file) const { gzclose(file); }
};
using GzFile = std::unique_ptr<gzFile_s, GzClose>;

QString md5Of(const QByteArray &data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex());
}

// Exactly `size` bytes, or false.
bool readPlain(const QString &path, qint64 size, QByteArray *data)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() != size)
        return false;
    *data = file.read(size);
    // The size was compared before reading; testing for the end as well catches a file that grew
    // in between.
    return data->size() == size && file.atEnd();
}

bool readUnpacked(const QString &path, qint64 size, QByteArray *data)
{
    GzFile file(gzopen(QFile::encodeName(path).constData(), "rb"));
    if (!file)
        return false;
    // zlib accepts a buffer size only before the first read.
    gzbuffer(file.get(), 256 * 1024);
    // One byte more than listed, so that a longer content shows.
    data->resize(size + 1);
    qint64 got = 0;
    // With a listed size of 10 it asks for 11 bytes: a content of 10 stops at 10 and matches, a
    // longer one reaches 11 and fails.
    while (got < size + 1) {
        const unsigned want = static_cast<unsigned>(qMin<qint64>(readChunk, size + 1 - got));
        const int n = gzread(file.get(), data->data() + got, want);
        if (n < 0)
            return false;
        if (n == 0)
            break;
        got += n;
    }
    data->resize(got);
    return got == size;
}

int maxWindowLog()
{
    // Asked of the library because the bound depends on the platform: it is smaller on 32-bit
    // builds.
    return ZSTD_cParam_getBounds(ZSTD_c_windowLog).upperBound;
}

bool setParameter(ZSTD_CCtx *context, ZSTD_cParameter parameter, int value)
{
    return !ZSTD_isError(ZSTD_CCtx_setParameter(context, parameter, value));
}

} // namespace

qint64 DeltaMaker::maxContentSize()
{
    return qint64(1) << maxWindowLog();
}

int DeltaMaker::levelFor(qint64 targetSize)
{
    // The bounds are inclusive: exactly 16 MiB still gets level 19, one byte more gets 15.
    if (targetSize <= smallFile)
        return 19;
    if (targetSize <= mediumFile)
        return 15;
    return 9;
}

int DeltaMaker::windowFor(qint64 oldSize, qint64 newSize)
{
    const qint64 largest = qMax(oldSize, newSize);
    // Finds the smallest power of two that covers the larger content, from 1 KiB up: sizes 1500
    // and 3000 give 12, as 2048 is too small and 4096 is enough. Empty contents stay at 10.
    int window = 10;
    while (window < maxWindowLog() && (qint64(1) << window) < largest)
        ++window;
    return window;
}

QString DeltaMaker::make(const Job &job, Result *result)
{
    *result = Result();
    // Checked before reading, as both contents are loaded whole.
    if (job.baseSize > maxContentSize() || job.targetSize > maxContentSize()) {
        result->skipped = QStringLiteral("larger than one zstd window");
        return QString();
    }

    QByteArray old;
    const bool oldRead = job.oldPacked ? readUnpacked(job.oldPublished, job.baseSize, &old)
                                       : readPlain(job.oldPublished, job.baseSize, &old);
    // The digest also decides for packed files, since gzread() passes data without a gzip header
    // through unchanged.
    if (!oldRead || md5Of(old) != job.base) {
        result->skipped =
            QStringLiteral("%1 does not hold the content its list records").arg(job.oldPublished);
        return QString();
    }

    QByteArray content;
    if (!readPlain(job.source, job.targetSize, &content) || md5Of(content) != job.target)
        return QStringLiteral("%1 changed while it was read; publish again once the tree is "
                              "left alone")
            .arg(job.source);

    const CCtx context(ZSTD_createCCtx());
    const int window = windowFor(old.size(), content.size());
    // The prefix is only referenced, not copied, and counts for the next frame alone, so `old`
    // must stay alive and unchanged until ZSTD_compress2() returns.
    if (!context ||
        !setParameter(context.get(), ZSTD_c_compressionLevel, levelFor(content.size())) ||
        !setParameter(context.get(), ZSTD_c_enableLongDistanceMatching, 1) ||
        !setParameter(context.get(), ZSTD_c_windowLog, window) ||
        !setParameter(context.get(), ZSTD_c_checksumFlag, 1) ||
        !setParameter(context.get(), ZSTD_c_contentSizeFlag, 1) ||
        ZSTD_isError(ZSTD_CCtx_refPrefix(context.get(), old.constData(), old.size())))
        return QStringLiteral("cannot set up zstd for %1").arg(job.source);

    // Room for no more than is kept: a delta that would be larger fails early.
    QByteArray delta(static_cast<qsizetype>(qMin<qint64>(
                         job.limit, static_cast<qint64>(ZSTD_compressBound(content.size())))),
                     Qt::Uninitialized);
    const size_t written = ZSTD_compress2(context.get(), delta.data(), delta.size(),
                                          content.constData(), content.size());
    if (ZSTD_isError(written)) {
        // Not an error: with a limit of 500, a delta needing 501 bytes ends here. made stays false
        // and skipped stays empty, which marks size as the reason.
        if (ZSTD_getErrorCode(written) == ZSTD_error_dstSize_tooSmall)
            return QString();
        return QStringLiteral("cannot make the delta of %1: %2")
            .arg(job.source, QString::fromLatin1(ZSTD_getErrorName(written)));
    }
    delta.truncate(static_cast<qsizetype>(written));

    QFile out(job.output);
    // NewOnly refuses an existing file, so no delta overwrites another. The flush brings out write
    // errors, such as a full disk, before the result says made.
    if (!out.open(QIODevice::WriteOnly | QIODevice::NewOnly) || out.write(delta) != delta.size() ||
        !out.flush())
        return QStringLiteral("cannot write %1").arg(job.output);
    out.close();
    // Readable by everyone whatever the umask.
    out.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
    result->made = true;
    result->size = delta.size();
    result->md5 = md5Of(delta);
    result->window = window;
    return QString();
}
