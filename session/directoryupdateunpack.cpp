#include "session/directoryupdateunpack.h"

#include "transfer/filemd5.h"
#include "transfer/md5digest.h"

#include <QFile>

#include <zlib.h>

#include <memory>

namespace
{

// Large blocks: fewer system calls and digest calls on files of many MB.
constexpr unsigned blockSize = 256 * 1024;

struct GzFileDeleter {
    void operator()(gzFile_s *file) const { gzclose(file); }
};
using GzFilePtr = std::unique_ptr<gzFile_s, GzFileDeleter>;

bool unpack(QFile &out, gzFile_s *in, Md5Digest &digest)
{
    std::unique_ptr<char[]> buffer(new char[blockSize]);
    for (;;) {
        const int got = gzread(in, buffer.get(), blockSize);
        if (got == 0) {
            // A gzip stream cut short ends like a complete one; zlib only
            // flags it in its error state.
            int status = Z_OK;
            gzerror(in, &status);
            return status == Z_OK;
        }
        if (got < 0)
            return false;
        if (out.write(buffer.get(), got) != got)
            return false;
        digest.addData(buffer.get(), got);
    }
}

} // namespace

bool unzipFileWithMD5(const QString &target, const QString &source, QString *targetMD5)
{
    Md5Digest digest;
    if (!digest.isValid()) {
        const bool unpacked = unzipFile(target, source);
        *targetMD5 = fileMd5(target);
        return unpacked;
    }
    bool ok = false;
    {
        QFile out(target);
        // Unbuffered so that a failing write shows at once, not in a flush.
        ok = out.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered);
        if (ok) {
            // Like unzipFile: a source that cannot be opened leaves the empty
            // target; a failure while unpacking deletes the partial one.
            GzFilePtr in(gzopen(QFile::encodeName(source).constData(), "rb"));
            ok = bool(in);
            if (ok) {
                gzbuffer(in.get(), blockSize);
                gzrewind(in.get());
                ok = unpack(out, in.get(), digest);
                in.reset();
                out.close();
                if (!ok)
                    out.remove();
            }
        }
    }
    if (ok) {
        *targetMD5 = digest.result();
        if (!targetMD5->isEmpty())
            return true;
    }
    // Whatever a failed attempt left in place is what the check must see.
    *targetMD5 = fileMd5(target);
    return ok;
}
