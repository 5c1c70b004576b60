#include "session/directoryupdateunpack.h"

#include "transfer/filemd5.h"

#include <QFile>

#include <openssl/evp.h>
#include <zlib.h>

#include <memory>

namespace
{

// Large blocks: fewer system calls and digest calls on files of many MB.
constexpr unsigned blockSize = 256 * 1024;

struct EvpMdCtxDeleter {
    void operator()(EVP_MD_CTX *ctx) const { EVP_MD_CTX_free(ctx); }
};
using EvpMdCtxPtr = std::unique_ptr<EVP_MD_CTX, EvpMdCtxDeleter>;

struct GzFileDeleter {
    void operator()(gzFile_s *file) const { gzclose(file); }
};
using GzFilePtr = std::unique_ptr<gzFile_s, GzFileDeleter>;

bool unpack(QFile &out, gzFile_s *in, EVP_MD_CTX *digest)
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
        if (EVP_DigestUpdate(digest, buffer.get(), static_cast<size_t>(got)) != 1)
            return false;
    }
}

QString finalDigest(EVP_MD_CTX *digest)
{
    unsigned char raw[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(digest, raw, &length) != 1)
        return QString();
    return QString::fromLatin1(
        QByteArray(reinterpret_cast<const char *>(raw), static_cast<int>(length)).toHex());
}

} // namespace

bool unzipFileWithMD5(const QString &target, const QString &source, QString *targetMD5)
{
    EvpMdCtxPtr digest(EVP_MD_CTX_new());
    if (!digest || EVP_DigestInit_ex(digest.get(), EVP_md5(), nullptr) != 1) {
        const bool unpacked = unzipFile(target, source);
        *targetMD5 = getFileMD5Ex(target);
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
                ok = unpack(out, in.get(), digest.get());
                in.reset();
                out.close();
                if (!ok)
                    out.remove();
            }
        }
    }
    if (ok) {
        *targetMD5 = finalDigest(digest.get());
        if (!targetMD5->isEmpty())
            return true;
    }
    // Whatever a failed attempt left in place is what the check must see.
    *targetMD5 = getFileMD5Ex(target);
    return ok;
}
