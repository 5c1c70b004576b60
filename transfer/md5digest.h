#pragma once

#include <QString>

#include <memory>

struct evp_md_ctx_st;

// An MD5 computation fed piece by piece; gives the MD5 text of everything
// added (32 lowercase hex digits). OpenSSL's MD5 rather than
// QCryptographicHash: its assembly code keeps up with md5sum on large files.
class Md5Digest
{
public:
    Md5Digest();
    ~Md5Digest();
    Md5Digest(const Md5Digest &) = delete;
    Md5Digest &operator=(const Md5Digest &) = delete;

    // False once the library has failed; result() is empty then.
    bool isValid() const { return bool(ctx); }
    void addData(const char *data, qint64 length);
    // Bytes added since the start.
    qint64 length() const { return added; }
    // The MD5 text of what was added, or an empty text after a failure.
    // Ends the computation: add nothing more afterwards.
    QString result();

private:
    struct CtxDeleter {
        void operator()(evp_md_ctx_st *ctx) const;
    };
    std::unique_ptr<evp_md_ctx_st, CtxDeleter> ctx;
    qint64 added = 0;
};
