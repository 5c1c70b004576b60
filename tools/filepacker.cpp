#include "tools/filepacker.h"

#include "transfer/md5digest.h"

#include <QFile>

#include <zlib.h>

#include <memory>

namespace
{

constexpr qint64 blockSize = 65536;

struct GzFileDeleter {
    void operator()(gzFile_s *file) const { gzclose(file); }
};
using GzFilePtr = std::unique_ptr<gzFile_s, GzFileDeleter>;

} // namespace

QString packFile(const QString &target, const QString &source, QString *sourceChecksum,
                 qint64 *sourceSize, const std::function<void(qint64)> &packed)
{
    QFile in(source);
    if (!in.open(QIODevice::ReadOnly))
        return QStringLiteral("cannot read %1: %2").arg(source, in.errorString());

    GzFilePtr out(gzopen(QFile::encodeName(target).constData(), "wb9"));
    if (!out)
        return QStringLiteral("cannot create %1").arg(target);

    Md5Digest hash;
    qint64 total = 0;
    char buffer[blockSize];
    for (;;) {
        const qint64 got = in.read(buffer, blockSize);
        if (got < 0)
            return QStringLiteral("cannot read %1: %2").arg(source, in.errorString());
        if (got == 0)
            break;
        hash.addData(buffer, got);
        if (gzwrite(out.get(), buffer, static_cast<unsigned>(got)) != got)
            return QStringLiteral("cannot write %1").arg(target);
        total += got;
        if (packed)
            packed(got);
    }
    // The last block and the gzip trailer are written only here.
    if (gzclose(out.release()) != Z_OK)
        return QStringLiteral("cannot write %1").arg(target);

    const QString checksum = hash.result();
    if (checksum.isEmpty())
        return QStringLiteral("cannot checksum %1").arg(source);
    if (sourceChecksum)
        *sourceChecksum = checksum;
    if (sourceSize)
        *sourceSize = total;
    return QString();
}
