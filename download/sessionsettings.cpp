/*
 * Turns mirrors.ini, update.ini and the built-in keys into one SessionSettings value. read() takes
 * the mirrors first, then lays the optional update section over the defaults, and last collects
 * the trusted keys. Numbers are read in 64 bits and checked against a range before they are
 * narrowed to int, so an oversized value is capped or replaced instead of wrapping. A missing
 * mirror or an unusable key does not cut the reading short; it shows in the error text.
 * slotCount() works on the finished values.
 */
#include "download/sessionsettings.h"

#include "core/productlistverifier.h"
#include "download/installedfilecheck.h"

#include "buildsettings.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QVariant>

#include <limits>

namespace
{
// An unsigned decimal setting; text that is no such number reads as 0.
qulonglong readUnsigned(const QSettings &settings, const QString &key, qulonglong fallback)
{
    const QVariant value = settings.value(key);
    // Only a missing key takes the fallback. A key that is there with bad text gives 0, so each
    // caller has to decide what 0 means.
    if (!value.isValid())
        return fallback;
    bool ok = false;
    const qulonglong number = value.toString().toULongLong(&ok, 10);
    return ok ? number : 0;
}

// A signed decimal setting; text that is no such number reads as 0.
qlonglong readSigned(const QSettings &settings, const QString &key, qlonglong fallback)
{
    const QVariant value = settings.value(key);
    if (!value.isValid())
        return fallback;
    bool ok = false;
    // The conversion also fails on a number too large for 64 bits, so such a value arrives as 0
    // and not as the largest number.
    const qlonglong number = value.toString().toLongLong(&ok, 10);
    return ok ? number : 0;
}

QStringList keysFrom(const QString &text, QChar separator)
{
    QStringList keys = text.split(separator, Qt::SkipEmptyParts);
    for (QString &key : keys)
        key = key.trimmed();
    // Trimming can empty a part that SkipEmptyParts let through: "a; ;b" split at the semicolon
    // gives "a", " " and "b", and ends as "a" and "b".
    keys.removeAll(QString());
    return keys;
}

// A single key reads back as text, several as a list.
QString configuredKeys(const QSettings &updateIni)
{
    return updateIni.value(QStringLiteral("update/publickey"))
        .toStringList()
        .join(QLatin1Char(','));
}

constexpr qulonglong maxInt = static_cast<qulonglong>(std::numeric_limits<int>::max());

// A count below 1, or text that is no number (which reads as 0), means one
// stream; a larger count is capped.
int clampStreamCount(qlonglong count)
{
    if (count < 1)
        return 1;
    return static_cast<int>(qMin<qlonglong>(count, SessionSettings::maxStreamCount));
}

// The names are collected from the array first and their groups read after endArray(), because
// beginGroup() inside the array would look below the array entry instead of at the top of the
// file. The mirrors keep the array's order.
QVector<SessionSettings::Mirror> readMirrors(const QString &path, const QString &version)
{
    QVector<SessionSettings::Mirror> mirrors;
    QSettings mirrorsIni(path, QSettings::IniFormat);
    const int count = mirrorsIni.beginReadArray(QStringLiteral("mirrors"));
    for (int i = 0; i < count; ++i) {
        mirrorsIni.setArrayIndex(i);
        SessionSettings::Mirror mirror;
        mirror.name = mirrorsIni.value(QStringLiteral("mirror")).toString();
        mirrors.append(mirror);
    }
    mirrorsIni.endArray();

    for (SessionSettings::Mirror &mirror : mirrors) {
        mirrorsIni.beginGroup(mirror.name);
        QString url = mirrorsIni.value(QStringLiteral("url")).toString();
        // A base ending in "/pub" and one ending in "/pub/" both give "/pub/1.2" for version 1.2.
        if (!url.endsWith(QLatin1Char('/')))
            url += QLatin1Char('/');
        mirror.url = url + version;

        const qulonglong retries = readUnsigned(mirrorsIni, QStringLiteral("retries"), 5);
        // Zero retries, like a count beyond int, becomes 5; a timeout of 0 is kept as 0.
        mirror.retries = (retries == 0 || retries > maxInt) ? 5 : static_cast<int>(retries);
        const qulonglong timeout = readUnsigned(mirrorsIni, QStringLiteral("timeout"), 15);
        mirror.timeout = timeout > maxInt ? 15 : static_cast<int>(timeout);
        mirror.http2Prior =
            mirrorsIni.value(QStringLiteral("http2")).toString().trimmed().toLower() ==
            QLatin1String("prior");
        mirrorsIni.endGroup();
    }
    return mirrors;
}
} // namespace

SessionSettings::TrustedKeys SessionSettings::readTrustedKeys(const QString &updateIniPath)
{
    TrustedKeys trusted;
    const QStringList builtIn = keysFrom(QString::fromLatin1(KVL_TRUSTED_KEYS), QLatin1Char(';'));
    QStringList configured;
    if (!updateIniPath.isEmpty())
        configured = keysFrom(configuredKeys(QSettings(updateIniPath, QSettings::IniFormat)),
                              QLatin1Char(','));
    trusted.keys = builtIn + configured;
    // The search stops at the first bad key, built-in ones being checked first, but trusted.keys
    // still holds them all.
    for (const QString &key : std::as_const(trusted.keys)) {
        if (!ProductListVerifier::isUsableKey(key)) {
            trusted.unusable = key;
            // A key given in both places counts as configured, not as built in.
            trusted.unusableBuiltIn = builtIn.contains(key) && !configured.contains(key);
            break;
        }
    }
    return trusted;
}

int SessionSettings::slotCount() const
{
    for (const Mirror &mirror : mirrors) {
        // One mirror that may multiplex is enough. With 4 streams and 32 in flight this gives 128
        // slots; with 16 streams the 512 are cut to 256. read() keeps streamCount at 64 or less,
        // so the lower bound stays below the upper one.
        if (mirror.http2Prior ||
            mirror.url.startsWith(QLatin1String("https:"), Qt::CaseInsensitive))
            return qBound(streamCount, streamCount * inflight, maxInflightTotal);
    }
    return streamCount;
}

SessionSettings SessionSettings::read(const Sources &sources, QString *error)
{
    SessionSettings settings;
    settings.mirrors = readMirrors(sources.mirrorsIniPath, sources.version);
    settings.checkThreads = InstalledFileCheck::defaultThreadCount();
    settings.streamCount = clampStreamCount(sources.defaultStreamCount);
    if (!sources.updateIniPath.isEmpty()) {
        QSettings updateIni(sources.updateIniPath, QSettings::IniFormat);
        updateIni.beginGroup(QStringLiteral("update"));
        settings.proxy = updateIni.value(QStringLiteral("proxy")).toString();
        const qlonglong streams =
            readSigned(updateIni, QStringLiteral("streams"), sources.defaultStreamCount);
        settings.streamCount = clampStreamCount(streams);
        if (streams > maxStreamCount)
            settings.notes << QStringLiteral("Streams limited to %1 (update.ini asks for %2)")
                                  .arg(maxStreamCount)
                                  .arg(streams);

        const qlonglong inflight = readSigned(updateIni, QStringLiteral("inflight"), 32);
        // Text that is no number reads as 0 and so becomes 1, not the default of 32; 1000 becomes
        // 256.
        settings.inflight = static_cast<int>(qBound(qlonglong(1), inflight, qlonglong(256)));

        TransferSettings &transfer = settings.transfer;
        const qlonglong stall =
            readSigned(updateIni, QStringLiteral("stalltimeout"), transfer.stallTimeout);
        // Zero, a negative number or bad text leaves the default from TransferSettings in place.
        if (stall >= 1 && stall <= std::numeric_limits<int>::max())
            transfer.stallTimeout = static_cast<int>(stall);
        const QString caBundle = updateIni.value(QStringLiteral("cacert")).toString();
        if (!caBundle.isEmpty()) {
            // A relative bundle path belongs next to the file that names it.
            transfer.caBundle =
                QFileInfo(sources.updateIniPath).absoluteDir().absoluteFilePath(caBundle);
        }
        // KB/s of 1000 bytes; no number, or too large a one, is no limit.
        const qulonglong kilobytes = readUnsigned(updateIni, QStringLiteral("maxspeed"), 0);
        // The bound keeps the product within qint64; beyond it maxSpeed stays 0. A setting of 500
        // gives 500000 bytes per second.
        if (kilobytes <= static_cast<qulonglong>(std::numeric_limits<qint64>::max() / 1000))
            settings.maxSpeed = static_cast<qint64>(kilobytes) * 1000;
        transfer.maxReceiveSpeed = settings.maxSpeed;
        const qlonglong threads = readSigned(updateIni, QStringLiteral("checkthreads"),
                                             InstalledFileCheck::defaultThreadCount());
        // A value out of range is not clamped: 100 gives the default count, not 64.
        if (threads >= 1 && threads <= 64)
            settings.checkThreads = static_cast<int>(threads);
        const qlonglong seconds = readSigned(updateIni, QStringLiteral("listtimeout"), 300);
        // The bound is 2147483 seconds, so that the same time in milliseconds still fits an int.
        if (seconds >= 1 && seconds <= std::numeric_limits<int>::max() / 1000)
            settings.listTimeout = static_cast<int>(seconds);
        updateIni.endGroup();
    }
    // Over HTTP/2 the slots share these connections, inflight on each.
    settings.transfer.maxHostConnections = settings.streamCount;
    settings.transfer.maxStreamsPerConnection = settings.inflight;
    const TrustedKeys trusted = readTrustedKeys(sources.updateIniPath);
    settings.trustedKeys = trusted.keys;
    settings.unusableKey = trusted.unusable;
    // A caller that passes no error has to look at unusableKey and mirrors itself.
    if (!error)
        return settings;
    // A bad key is told before a missing mirror, and only by its first 16 characters.
    if (!trusted.unusable.isEmpty())
        *error = QStringLiteral("unusable publickey %1").arg(trusted.unusable.left(16));
    else if (settings.mirrors.isEmpty())
        *error = QStringLiteral("no mirror in %1").arg(sources.mirrorsIniPath);
    else
        error->clear();
    return settings;
}
