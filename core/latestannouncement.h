#pragma once

#include "core/productlistverifier.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

// "TYPE.latest" on the mirrors: the one line "version=V" naming the latest
// version of a client type, signed like a product list into
// "TYPE.latest.minisig" with the trusted comment
// "latest version=V type=T expires=DATE". Signed, it lets a client trust
// the latest version without the unauthenticated version server.
namespace LatestAnnouncement
{

// Larger files are no announcement (nor its signature).
constexpr qint64 maxFileSize = 4 * 1024;

QString fileName(const QString &clientType);
QString signatureFileName(const QString &clientType);

QByteArray text(const QString &version);
// The version the text names, or empty when it is no announcement.
QString versionOf(const QByteArray &text);

QByteArray trustedComment(const QString &version, const QString &type, const QDateTime &expires);

struct Result {
    QString version; // empty when refused
    QString reason;  // why refused, for the log
    QString keyId;   // the signing key's id when verified
};

// An announcement is taken only signed by a trusted key, for this type, naming
// the version its text names, and with an expiry date that has not passed.
Result verify(const ProductListVerifier &verifier, const QByteArray &text,
              const QByteArray &signatureFile, const QString &expectedType,
              const QDateTime &now = QDateTime::currentDateTimeUtc());

} // namespace LatestAnnouncement
