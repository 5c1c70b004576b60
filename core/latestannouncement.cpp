#include "core/latestannouncement.h"

#include <QRegularExpression>

namespace LatestAnnouncement
{

namespace
{
const QByteArray commentMarker = QByteArrayLiteral("latest");

Result refused(const QString &reason)
{
    Result result;
    result.reason = reason;
    return result;
}
} // namespace

QString fileName(const QString &clientType)
{
    return clientType + QStringLiteral(".latest");
}

QString signatureFileName(const QString &clientType)
{
    return fileName(clientType) + QStringLiteral(".minisig");
}

QByteArray text(const QString &version)
{
    return "version=" + version.toLatin1() + '\n';
}

QString versionOf(const QByteArray &text)
{
    static const QRegularExpression line(QStringLiteral("^version=([0-9]{1,10})\\r?\\n?$"));
    const QRegularExpressionMatch match = line.match(QString::fromLatin1(text));
    return match.hasMatch() ? match.captured(1) : QString();
}

QByteArray trustedComment(const QString &version, const QString &type, const QDateTime &expires)
{
    return commentMarker + ' ' + ProductListVerifier::trustedComment(version, type, expires);
}

Result verify(const ProductListVerifier &verifier, const QByteArray &text,
              const QByteArray &signatureFile, const QString &expectedType, const QDateTime &now)
{
    const QString version = versionOf(text);
    if (version.isEmpty())
        return refused(QStringLiteral("no \"version=NUMBER\" line"));
    QByteArray comment;
    const ProductListVerifier::Result signature =
        verifier.verifySignature(text, signatureFile, &comment);
    if (!signature.verified)
        return refused(signature.reason);
    // A product list's signature must not pass for an announcement.
    if (!comment.startsWith(commentMarker + ' '))
        return refused(QStringLiteral("signed as no announcement"));
    const QHash<QString, QString> fields = ProductListVerifier::commentFields(comment);
    const QString signedVersion = fields.value(QStringLiteral("version"));
    if (signedVersion != version)
        return refused(QStringLiteral("signed for version %1 (the file names %2)")
                           .arg(signedVersion, version));
    const QString type = fields.value(QStringLiteral("type"));
    if (type != expectedType)
        return refused(QStringLiteral("signed for type %1 (expected %2)").arg(type, expectedType));
    // Without an end, a replayed old announcement would hold clients back for ever.
    if (!fields.contains(QStringLiteral("expires")))
        return refused(QStringLiteral("no expiry date"));
    const QString expiry = ProductListVerifier::checkExpiry(fields, now);
    if (!expiry.isEmpty())
        return refused(expiry);
    Result result;
    result.version = version;
    result.keyId = signature.keyId;
    return result;
}

} // namespace LatestAnnouncement
