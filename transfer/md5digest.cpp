/*
 * Computes an MD5 through an OpenSSL context whose presence doubles as the validity flag. A failed
 * init or update drops it, and from then on adding data does nothing and the result is empty.
 */
#include "transfer/md5digest.h"

#include <QByteArray>

#include <openssl/evp.h>

void Md5Digest::CtxDeleter::operator()(evp_md_ctx_st *ctx) const
{
    EVP_MD_CTX_free(ctx);
}

namespace
{
// Fetched once: EVP_md5() is looked up in the provider again at every init,
// which costs as much as hashing a small file.
const EVP_MD *md5Method()
{
    // Kept for the life of the process and never freed; a failed fetch falls back to EVP_md5().
    static EVP_MD *const method = EVP_MD_fetch(nullptr, "MD5", nullptr);
    return method ? method : EVP_md5();
}
} // namespace

Md5Digest::Md5Digest() : ctx(EVP_MD_CTX_new())
{
    if (ctx && EVP_DigestInit_ex(ctx.get(), md5Method(), nullptr) != 1)
        ctx.reset();
}

Md5Digest::~Md5Digest() = default;

void Md5Digest::addData(const char *data, qint64 length)
{
    if (!ctx || length <= 0)
        return;
    if (EVP_DigestUpdate(ctx.get(), data, static_cast<size_t>(length)) != 1) {
        ctx.reset();
        return;
    }
    // Counted only after a successful update.
    added += length;
}

QString Md5Digest::result()
{
    if (!ctx)
        return QString();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    const bool ok = EVP_DigestFinal_ex(ctx.get(), digest, &digestLength) == 1;
    // Dropped on success too, so a second call returns an empty text instead of finalising twice.
    ctx.reset();
    if (!ok)
        return QString();
    const QByteArray raw(reinterpret_cast<const char *>(digest), static_cast<int>(digestLength));
    return QString::fromLatin1(raw.toHex());
}
