#pragma once

#include "core/minisignpublickey.h"

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>

// Checks a product list against its detached minisign signature and the
// trusted comment that binds it to one version and client type.
class ProductListVerifier
{
public:
    struct Result {
        bool verified = false;
        QString reason; // why not, for the log; empty when verified
        QString keyId;  // the signing key's id when verified
    };

    // A key that is no valid minisign public key is never left out: a typo
    // must not weaken the set, so such a verifier refuses every list.
    explicit ProductListVerifier(const QStringList &publicKeys = {});

    // Whether the line is the base64 line of a minisign public key.
    static bool isUsableKey(const QString &line);

    // True when any key was given, usable or not: lists must then be signed.
    bool hasKeys() const { return !keys.isEmpty() || !unusable.isEmpty(); }
    // The first key given that is not usable, as written; empty when all are.
    const QString &firstUnusableKey() const { return unusable; }
    const QList<MinisignPublicKey> &trustedKeys() const { return keys; }

    // An empty signature file counts as a missing one.
    Result verify(const QByteArray &list, const QByteArray &signatureFile,
                  const QString &expectedVersion, const QString &expectedType,
                  const QDateTime &now = QDateTime::currentDateTimeUtc()) const;

    // Checks only that data is signed by a trusted key, file and trusted comment;
    // the comment is left in *trustedComment for the caller's own checks.
    Result verifySignature(const QByteArray &data, const QByteArray &signatureFile,
                           QByteArray *trustedComment) const;

    // The words "name=value" of a trusted comment; the first of a name counts.
    static QHash<QString, QString> commentFields(const QByteArray &comment);
    // Refuses an "expires=" date that is malformed or past; none passes.
    static QString checkExpiry(const QHash<QString, QString> &fields, const QDateTime &now);

    // What the file signature covers: the data itself (legacy) or its BLAKE2b-512.
    static QByteArray signedMessage(const QByteArray &data, bool prehashed);
    // "version=V type=T", with " expires=..." when expires is valid.
    static QByteArray trustedComment(const QString &version, const QString &type,
                                     const QDateTime &expires = {});
    static QString dateText(const QDateTime &utc);

private:
    QList<MinisignPublicKey> keys;
    QString unusable;
};
