/*
 * Decides whether a product list may be used: verifySignature() picks the trusted key by the
 * signature's key id and checks two Ed25519 signatures, then verify() compares the version, type
 * and expiry in the trusted comment with what the caller expects. The order matters, since the
 * comment proves nothing until its own signature has passed. The first failed check ends the run
 * and puts its reason in an unverified Result. trustedComment() writes the words that
 * commentFields() reads back.
 */
#include "core/productlistverifier.h"

#include "core/minisignsignature.h"

#include <QHash>
#include <QTimeZone>

#include <sodium.h>

namespace
{

// The quoted T and Z are literal text, so parsing does not take the Z as a time zone.
const QString dateFormat = QStringLiteral("yyyy-MM-dd'T'HH:mm:ss'Z'");

// libsodium reads 64 signature bytes and 32 key bytes through the bare pointers, whatever the
// arrays hold, so both must be complete.
bool verifyDetached(const QByteArray &signature, const QByteArray &message,
                    const QByteArray &publicKey)
{
    return crypto_sign_verify_detached(
               reinterpret_cast<const unsigned char *>(signature.constData()),
               reinterpret_cast<const unsigned char *>(message.constData()),
               static_cast<unsigned long long>(message.size()),
               reinterpret_cast<const unsigned char *>(publicKey.constData())) == 0;
}

ProductListVerifier::Result refused(const QString &reason)
{
    ProductListVerifier::Result result;
    result.reason = reason;
    return result;
}

QString orNone(const QString &value)
{
    return value.isEmpty() ? QStringLiteral("(none)") : value;
}

} // namespace

ProductListVerifier::ProductListVerifier(const QStringList &publicKeys)
{
    // Safe to call more than once and from any thread.
    if (sodium_init() < 0)
        return;
    for (const QString &line : publicKeys) {
        const MinisignPublicKey key = MinisignPublicKey::fromBase64(line.trimmed().toLatin1());
        if (key.isValid())
            keys.append(key);
        else if (unusable.isEmpty())
            unusable = line;
    }
}

bool ProductListVerifier::isUsableKey(const QString &line)
{
    return MinisignPublicKey::fromBase64(line.trimmed().toLatin1()).isValid();
}

// Writes *trustedComment only on success, so the pointer must not be null then, and a refusal
// leaves the caller's array as it was.
ProductListVerifier::Result ProductListVerifier::verifySignature(const QByteArray &data,
                                                                 const QByteArray &signatureFile,
                                                                 QByteArray *trustedComment) const
{
    if (!unusable.isEmpty())
        return refused(QStringLiteral("unusable trusted key %1").arg(unusable.left(16)));
    if (signatureFile.isEmpty())
        return refused(QStringLiteral("signature missing"));
    const MinisignSignature signature = MinisignSignature::fromFile(signatureFile);
    if (!signature.isValid())
        return refused(QStringLiteral("signature malformed"));

    const MinisignPublicKey *key = nullptr;
    // The id only selects a key; the checks below decide. The loop does not stop at a match, so of
    // two keys with one id the last is used.
    for (const MinisignPublicKey &candidate : keys) {
        if (candidate.keyId() == signature.keyId)
            key = &candidate;
    }
    if (!key)
        return refused(QStringLiteral("key id unknown: %1")
                           .arg(MinisignPublicKey::keyIdText(signature.keyId)));

    if (!verifyDetached(signature.fileSignature, signedMessage(data, signature.prehashed),
                        key->publicKey()))
        return refused(QStringLiteral("signature does not match"));
    // This signature covers the first one followed by the comment, so a comment taken from another
    // signature file fails here even when the data's own signature matched.
    if (!verifyDetached(signature.globalSignature,
                        signature.fileSignature + signature.trustedComment, key->publicKey()))
        return refused(QStringLiteral("trusted comment does not match"));

    *trustedComment = signature.trustedComment;
    Result result;
    result.verified = true;
    result.keyId = key->keyIdText();
    return result;
}

ProductListVerifier::Result ProductListVerifier::verify(const QByteArray &list,
                                                        const QByteArray &signatureFile,
                                                        const QString &expectedVersion,
                                                        const QString &expectedType,
                                                        const QDateTime &now) const
{
    QByteArray comment;
    const Result signature = verifySignature(list, signatureFile, &comment);
    if (!signature.verified)
        return signature;

    const QHash<QString, QString> fields = commentFields(comment);
    const QString version = fields.value(QStringLiteral("version"));
    if (version != expectedVersion)
        return refused(QStringLiteral("signed for version %1 (expected %2)")
                           .arg(orNone(version), expectedVersion));
    const QString type = fields.value(QStringLiteral("type"));
    if (type != expectedType)
        return refused(
            QStringLiteral("signed for type %1 (expected %2)").arg(orNone(type), expectedType));
    const QString expiry = checkExpiry(fields, now);
    if (!expiry.isEmpty())
        return refused(expiry);
    return signature;
}

QHash<QString, QString> ProductListVerifier::commentFields(const QByteArray &comment)
{
    QHash<QString, QString> fields;
    const QStringList words =
        QString::fromUtf8(comment).split(QLatin1Char(' '), Qt::SkipEmptyParts);
    for (const QString &word : words) {
        const qsizetype equals = word.indexOf(QLatin1Char('='));
        // Splits at the first "=" only: "a=b=c" gives the name "a" and the value "b=c". Words
        // without "=" or with nothing before it are skipped.
        if (equals > 0 && !fields.contains(word.left(equals)))
            fields.insert(word.left(equals), word.mid(equals + 1));
    }
    return fields;
}

QString ProductListVerifier::checkExpiry(const QHash<QString, QString> &fields,
                                         const QDateTime &now)
{
    const auto expires = fields.constFind(QStringLiteral("expires"));
    if (expires == fields.constEnd())
        return QString();
    QDateTime date = QDateTime::fromString(*expires, dateFormat);
    // The parsed date is in local time because the Z was plain text; this keeps its clock reading
    // and declares it UTC. Converting with toUTC() instead would shift the expiry by the machine's
    // offset.
    date.setTimeZone(QTimeZone::utc());
    if (!date.isValid())
        return QStringLiteral("expiry date %1 malformed").arg(*expires);
    // A date equal to now still passes.
    if (date < now)
        return QStringLiteral("expired on %1 (now %2, check the clock)")
            .arg(dateText(date), dateText(now));
    return QString();
}

QByteArray ProductListVerifier::signedMessage(const QByteArray &data, bool prehashed)
{
    if (!prehashed)
        return data;
    // BLAKE2b mixes the output length into the hash, so a shorter buffer would give a different
    // hash, not the start of this one.
    QByteArray hash(crypto_generichash_BYTES_MAX, '\0');
    crypto_generichash(reinterpret_cast<unsigned char *>(hash.data()),
                       static_cast<size_t>(hash.size()),
                       reinterpret_cast<const unsigned char *>(data.constData()),
                       static_cast<unsigned long long>(data.size()), nullptr, 0);
    return hash;
}

QByteArray ProductListVerifier::trustedComment(const QString &version, const QString &type,
                                               const QDateTime &expires)
{
    // Neither value may hold a blank, as commentFields() splits there: the version "1 2" would
    // read back as "1". The two-argument arg() fills both places in one pass, so a "%2" inside
    // version stays as it is.
    QString comment = QStringLiteral("version=%1 type=%2").arg(version, type);
    if (expires.isValid())
        comment += QStringLiteral(" expires=") + dateText(expires);
    return comment.toUtf8();
}

QString ProductListVerifier::dateText(const QDateTime &utc)
{
    return utc.toUTC().toString(dateFormat);
}
