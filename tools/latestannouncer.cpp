/*
 * Announces a version in two steps, signature first and text second, after checking that the
 * version's list is there. A failing step stores its message through fail() and stops the rest, so
 * the text is not replaced unless the signature was written or removed as needed. Reading an
 * announcement back needs no object.
 */
#include "tools/latestannouncer.h"

#include "core/latestannouncement.h"
#include "tools/minisignsecretkey.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace
{
// Mode 0644, set explicitly so that the result does not depend on the umask.
constexpr QFileDevice::Permissions readableByAll = QFileDevice::ReadOwner |
                                                   QFileDevice::WriteOwner |
                                                   QFileDevice::ReadGroup | QFileDevice::ReadOther;
} // namespace

LatestAnnouncer::LatestAnnouncer(const Options &options) : options(options) {}

bool LatestAnnouncer::announce()
{
    const QDir out(options.out);
    const QString list = out.filePath(options.version + QLatin1Char('/') + options.clientType +
                                      QStringLiteral(".ini"));
    // Checked before anything is written, so a refusal leaves the previous announcement as it was.
    if (!QFileInfo(list).isFile())
        return fail(QStringLiteral("%1 is not published: no %2").arg(options.version, list));

    const QByteArray text = LatestAnnouncement::text(options.version);
    const QString textPath = out.filePath(LatestAnnouncement::fileName(options.clientType));
    const QString signaturePath =
        out.filePath(LatestAnnouncement::signatureFileName(options.clientType));
    if (options.signingKey) {
        // The trusted comment is signed too, which ties the signature to this version, client type
        // and expiry.
        const MinisignSignature signature = options.signingKey->sign(
            text, LatestAnnouncement::trustedComment(options.version, options.clientType,
                                                     options.expires));
        if (!writeByRename(signaturePath,
                           signature.toFile(QByteArrayLiteral("signature from kvl-publish"))))
            return false;
    } else if (QFileInfo::exists(signaturePath) && !QFile::remove(signaturePath)) {
        // An old signature beside a new unsigned text would only be refused.
        return fail(QStringLiteral("cannot remove the old %1").arg(signaturePath));
    }
    // If this fails, the new signature stays beside the old text; another announce() writes both
    // again.
    return writeByRename(textPath, text);
}

QString LatestAnnouncer::announcedVersion(const QString &out, const QString &clientType)
{
    QFile file(QDir(out).filePath(LatestAnnouncement::fileName(clientType)));
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return LatestAnnouncement::versionOf(file.read(LatestAnnouncement::maxFileSize));
}

bool LatestAnnouncer::writeByRename(const QString &path, const QByteArray &content)
{
    // QSaveFile writes beside the target and renames it over the old one.
    QSaveFile file(path);
    // A short write counts as a failure. Permissions are set before commit(), so the file is
    // readable from the moment it appears; without commit() the old file stays.
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size() ||
        !file.setPermissions(readableByAll) || !file.commit())
        return fail(QStringLiteral("cannot write %1: %2").arg(path, file.errorString()));
    return true;
}

bool LatestAnnouncer::fail(const QString &text)
{
    failure = text;
    return false;
}
