#pragma once

#include "core/minisignsignature.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <optional>

// A minisign secret key file (made with "minisign -G"), unencrypted or
// protected with a password, and the signatures it makes.
class MinisignSecretKey
{
public:
    using PasswordSource = std::function<std::optional<QByteArray>()>;

    MinisignSecretKey() = default;
    ~MinisignSecretKey();
    MinisignSecretKey(const MinisignSecretKey &) = delete;
    MinisignSecretKey &operator=(const MinisignSecretKey &) = delete;

    // The password is asked for only when the key is encrypted. Returns false
    // with error() set when the file is not a key, is damaged, or the
    // password is wrong.
    bool load(const QString &path, const PasswordSource &password);
    const QString &error() const { return failure; }
    const QByteArray &keyId() const { return id; }

    // A prehashed ("ED") signature of data with the given trusted comment.
    MinisignSignature sign(const QByteArray &data, const QByteArray &trustedComment) const;

private:
    bool fail(const QString &text);

    QByteArray id;
    QByteArray secret; // libsodium's 64-byte form: seed and public key
    QString failure;
};
