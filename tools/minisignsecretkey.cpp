/*
 * Reads a minisign secret key file into a key id and a libsodium secret, and signs with them.
 * load() decodes the second line, removes the password layer if there is one, then tests the
 * result by checksum and by deriving the key again from its seed. sign() relies on those members,
 * so it may be called only after load() has returned true. Buffers that held key material are
 * overwritten with sodium_memzero(), which the compiler may not optimise away.
 */
#include "tools/minisignsecretkey.h"

#include "core/productlistverifier.h"

#include <QFile>
#include <QtEndian>

#include <sodium.h>

namespace
{

// Layout of the decoded key line.
constexpr int algorithmSize = 2;
constexpr int saltSize = 32;
constexpr int keyIdSize = 8;
constexpr int secretSize = 64;
constexpr int checksumSize = 32;
// Three two-byte tags come first, so the salt starts at 6, the limits at 38 and 46, and the key id
// at 54.
constexpr int saltOffset = 3 * algorithmSize;
constexpr int opsLimitOffset = saltOffset + saltSize;
constexpr int memLimitOffset = opsLimitOffset + 8;
constexpr int keyIdOffset = memLimitOffset + 8;
// The part that a password protects: 8 + 64 + 32 = 104 bytes, which makes the whole key 158 bytes.
constexpr int sealedSize = keyIdSize + secretSize + checksumSize;
constexpr int keyFileSize = keyIdOffset + sealedSize;

unsigned char *bytes(QByteArray &data)
{
    return reinterpret_cast<unsigned char *>(data.data());
}

const unsigned char *bytes(const QByteArray &data)
{
    return reinterpret_cast<const unsigned char *>(data.constData());
}

QByteArray checksum(const QByteArray &algorithm, const QByteArray &keyId, const QByteArray &secret)
{
    const QByteArray input = algorithm + keyId + secret;
    QByteArray result(checksumSize, '\0');
    crypto_generichash(bytes(result), checksumSize, bytes(input), input.size(), nullptr, 0);
    return result;
}

QByteArray detachedSignature(const QByteArray &message, const QByteArray &secret)
{
    QByteArray signature(crypto_sign_BYTES, '\0');
    crypto_sign_detached(bytes(signature), nullptr, bytes(message), message.size(), bytes(secret));
    return signature;
}

// The seed must give the public half stored beside it, or the key is damaged.
bool isConsistent(const QByteArray &secret)
{
    unsigned char publicKey[crypto_sign_PUBLICKEYBYTES];
    unsigned char derived[crypto_sign_SECRETKEYBYTES];
    // Reads just the first 32 bytes, the seed, and writes seed and public key to derived.
    // Comparing all 64 bytes therefore tests the stored public half.
    crypto_sign_seed_keypair(publicKey, derived, bytes(secret));
    const bool same = sodium_memcmp(derived, bytes(secret), crypto_sign_SECRETKEYBYTES) == 0;
    sodium_memzero(derived, sizeof derived);
    return same;
}

} // namespace

MinisignSecretKey::~MinisignSecretKey()
{
    sodium_memzero(secret.data(), static_cast<size_t>(secret.size()));
}

bool MinisignSecretKey::fail(const QString &text)
{
    failure = text;
    return false;
}

bool MinisignSecretKey::load(const QString &path, const PasswordSource &password)
{
    // A repeated call returns 1, so only a negative result is a failure.
    if (sodium_init() < 0)
        return fail(QStringLiteral("cannot initialise libsodium"));
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return fail(
            QStringLiteral("cannot read the key file %1: %2").arg(path, file.errorString()));
    // split() gives at least one element even for an empty file, so the first line can be read
    // without a check, but the second cannot.
    const QList<QByteArray> lines = file.read(4096).split('\n');
    const auto decoded =
        lines.size() >= 2 ? QByteArray::fromBase64Encoding(lines.at(1).trimmed(),
                                                           QByteArray::AbortOnBase64DecodingErrors)
                          : QByteArray::FromBase64Result{};
    const QString notAKey = QStringLiteral("%1 is not a minisign secret key").arg(path);
    // With fewer than two lines the result is empty but counts as decoded; the size test is what
    // refuses it.
    if (!lines.at(0).startsWith("untrusted comment: ") || !decoded ||
        decoded.decoded.size() != keyFileSize)
        return fail(notAKey);
    QByteArray key = decoded.decoded;
    const QByteArray algorithm = key.left(algorithmSize);
    const QByteArray kdf = key.mid(algorithmSize, algorithmSize);
    if (algorithm != "Ed" || key.mid(2 * algorithmSize, algorithmSize) != "B2")
        return fail(notAKey);

    const bool encrypted = kdf == "Sc";
    if (encrypted) {
        // An empty password is still a password; only nullopt means that none could be had.
        const std::optional<QByteArray> secretWord = password();
        if (!secretWord)
            return fail(QStringLiteral("%1 is password-protected: set KVL_SIGN_PASSWORD or run "
                                       "on a terminal")
                            .arg(path));
        QByteArray stream(sealedSize, '\0');
        const quint64 opsLimit = qFromLittleEndian<quint64>(key.constData() + opsLimitOffset);
        const quint64 memLimit = qFromLittleEndian<quint64>(key.constData() + memLimitOffset);
        const int derived = crypto_pwhash_scryptsalsa208sha256(
            bytes(stream), sealedSize, secretWord->constData(), secretWord->size(),
            bytes(key) + saltOffset, opsLimit, memLimit);
        QByteArray wiped = *secretWord;
        sodium_memzero(wiped.data(), static_cast<size_t>(wiped.size()));
        if (derived != 0)
            return fail(QStringLiteral("cannot derive the key of %1 from the password (out of "
                                       "memory?)")
                            .arg(path));
        // XOR with the derived stream restores bytes 54 to 157 in place. A wrong password raises
        // no error here: it gives garbage, which the checksum below detects.
        for (int i = 0; i < sealedSize; ++i)
            key[keyIdOffset + i] = static_cast<char>(key.at(keyIdOffset + i) ^ stream.at(i));
        sodium_memzero(stream.data(), sealedSize);
    } else if (kdf != QByteArray(algorithmSize, '\0')) {
        // An unknown derivation tag is refused, not treated as an unencrypted key.
        sodium_memzero(key.data(), static_cast<size_t>(key.size()));
        return fail(notAKey);
    }

    // The members are filled before the tests, so a failed load leaves the id set while the secret
    // is overwritten with zeros.
    id = key.mid(keyIdOffset, keyIdSize);
    secret = key.mid(keyIdOffset + keyIdSize, secretSize);
    const QByteArray stored = key.mid(keyIdOffset + keyIdSize + secretSize, checksumSize);
    sodium_memzero(key.data(), static_cast<size_t>(key.size()));
    // Unencrypted keys may carry no checksum; the seed test below still applies.
    const bool checksumAbsent = !encrypted && stored == QByteArray(checksumSize, '\0');
    const bool checksumMatches = checksum(algorithm, id, secret) == stored;
    if (!checksumAbsent && !checksumMatches) {
        sodium_memzero(secret.data(), secretSize);
        // After decryption a wrong password and a damaged file look alike, so the likelier cause
        // is named.
        return fail(encrypted ? QStringLiteral("wrong password for %1").arg(path)
                              : QStringLiteral("%1 is damaged").arg(path));
    }
    if (!isConsistent(secret)) {
        sodium_memzero(secret.data(), secretSize);
        return fail(QStringLiteral("%1 is damaged").arg(path));
    }
    return true;
}

MinisignSignature MinisignSecretKey::sign(const QByteArray &data,
                                          const QByteArray &trustedComment) const
{
    MinisignSignature signature;
    signature.prehashed = true;
    signature.keyId = id;
    signature.fileSignature =
        detachedSignature(ProductListVerifier::signedMessage(data, true), secret);
    signature.trustedComment = trustedComment;
    // Covers the file signature followed by the comment, so neither can be exchanged without the
    // other.
    signature.globalSignature = detachedSignature(signature.fileSignature + trustedComment, secret);
    return signature;
}
