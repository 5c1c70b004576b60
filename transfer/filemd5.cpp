#include "transfer/filemd5.h"

#include "transfer/md5digest.h"

#include <zlib.h>

#include <memory>

namespace
{

constexpr qint64 blockSize = 16384;

struct GzFileDeleter {
    void operator()(gzFile_s *file) const { gzclose(file); }
};
using GzFilePtr = std::unique_ptr<gzFile_s, GzFileDeleter>;

QString md5OfDevice(QIODevice &device)
{
    Md5Digest digest;
    char buffer[blockSize];
    qint64 got;
    while (digest.isValid() && (got = device.read(buffer, blockSize)) > 0)
        digest.addData(buffer, got);
    return digest.result();
}

} // namespace

QString fileMd5(const QString &path)
{
    QFile file(path);
    // Unbuffered: the blocks go straight from the kernel into the digest.
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return QString();
    return md5OfDevice(file);
}

QString fileMd5(QFile &file)
{
    file.reset();
    return md5OfDevice(file);
}

bool unzipFile(const QString &target, const QString &source)
{
    QFile out(target);
    // Unbuffered so that a failing write shows as a short write at once
    // instead of being lost in a flush on close.
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered))
        return false;

    GzFilePtr in(gzopen(QFile::encodeName(source).constData(), "rb"));
    if (!in)
        return false;
    gzrewind(in.get());

    char buffer[blockSize];
    for (;;) {
        const int got = gzread(in.get(), buffer, static_cast<unsigned>(blockSize));
        if (got == 0) {
            // zlib ends a gzip stream cut short with a plain end of data and
            // only flags it as Z_BUF_ERROR: that is not a complete unpack.
            int status = Z_OK;
            gzerror(in.get(), &status);
            if (status != Z_OK)
                break;
            out.close();
            return true;
        }
        if (got < 0)
            break;
        if (out.write(buffer, got) != got)
            break;
    }
    in.reset();
    out.close();
    out.remove();
    return false;
}
