/*
 * Finds the latest version from two sources at once: a helper thread blocks on the UDP version
 * server while the calling thread runs an event loop for the mirrors' announcement. readSettings
 * first gathers mirrors, keys and proxy from the installation directory. The loop runs until the
 * answers at hand settle the matter, then the fetch is cancelled and the thread joined before
 * results are compared. Whether trusted keys exist decides which source wins, and each outcome
 * carries either a version text with notes or a failure text.
 */
#include "app/latestversionlookup.h"

#include "app/announcementfetch.h"
#include "buildsettings.h"
#include "core/applicationfiles.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QSettings>
#include <QUrl>

#include <atomic>
#include <thread>

namespace
{

// What one lookup needs from the two ini files and the build. At most one of proxy and
// proxyRefusal is set; both stay empty when no proxy is configured.
struct InstallationSettings {
    QList<QUrl> mirrors;
    QStringList keys;
    QUrl proxy;
    QString proxyRefusal;
    TransferSettings transfer;
};

// Read like the download session reads them: the same mirrors, keys and proxy.
InstallationSettings readSettings(const QString &root)
{
    InstallationSettings settings;
    QSettings mirrorsIni(QDir(root).filePath(QStringLiteral("mirrors.ini")), QSettings::IniFormat);
    QStringList names;
    const int count = mirrorsIni.beginReadArray(QStringLiteral("mirrors"));
    for (int i = 0; i < count; ++i) {
        mirrorsIni.setArrayIndex(i);
        names << mirrorsIni.value(QStringLiteral("mirror")).toString();
    }
    mirrorsIni.endArray();
    // Read after endArray, because each name is a group of its own outside the "mirrors" array: an
    // entry "a" has its address under "a/url". Entries without a usable URL are skipped, the
    // others keep their order, which is the order they are asked in.
    for (const QString &name : std::as_const(names)) {
        const QUrl url(mirrorsIni.value(name + QStringLiteral("/url")).toString());
        if (url.isValid() && !url.isEmpty())
            settings.mirrors << url;
    }

    // Build keys are separated by semicolons, those of update.ini by commas, and both sets count
    // together. Joining and splitting again gives the same list whether the setting was read as
    // one text or as several.
    settings.keys =
        QString::fromLatin1(KVL_TRUSTED_KEYS).split(QLatin1Char(';'), Qt::SkipEmptyParts);
    const QString updateIniPath = QDir(root).filePath(QStringLiteral("update.ini"));
    QSettings updateIni(updateIniPath, QSettings::IniFormat);
    updateIni.beginGroup(QStringLiteral("update"));
    // A single key reads back as text, several as a list.
    settings.keys += updateIni.value(QStringLiteral("publickey"))
                         .toStringList()
                         .join(QLatin1Char(','))
                         .split(QLatin1Char(','), Qt::SkipEmptyParts);
    // Trimmed before the removal below, so that an entry of blanks alone, as in "A, ,B", becomes
    // empty and drops out.
    for (QString &key : settings.keys)
        key = key.trimmed();
    settings.keys.removeAll(QString());
    const QString proxyText = updateIni.value(QStringLiteral("proxy")).toString();
    const QUrl proxy(proxyText);
    // The host decides: a bare word such as "localhost" is a valid URL but parses as a path
    // without a host. It is then recorded as a refusal, not treated as if no proxy were set.
    if (proxy.isValid() && !proxy.host().isEmpty())
        settings.proxy = proxy;
    else if (!proxyText.isEmpty())
        settings.proxyRefusal = QStringLiteral("proxy setting names no proxy");
    const QString caBundle = updateIni.value(QStringLiteral("cacert")).toString();
    // A relative path counts from the directory of update.ini, not from the working directory; an
    // absolute one stays as it is.
    if (!caBundle.isEmpty())
        settings.transfer.caBundle =
            QFileInfo(updateIniPath).absoluteDir().absoluteFilePath(caBundle);
    return settings;
}

// False for an empty text, a sign of minus, other characters or a number beyond 64 bits.
bool isNumber(const QString &text, qulonglong *value)
{
    bool ok = false;
    *value = text.toULongLong(&ok, 10);
    return ok;
}

} // namespace

LatestVersionLookup::Outcome LatestVersionLookup::ask(const Sources &sources,
                                                      const QString &clientType)
{
    const QString root = sources.rootPath.isEmpty() ? getAppRootPath() : sources.rootPath;
    const InstallationSettings settings = readSettings(root);
    const ProductListVerifier verifier(settings.keys);
    const bool trusted = verifier.hasKeys();
    const QString server =
        QStringLiteral("%1:%2").arg(QString::fromLatin1(sources.host)).arg(sources.port);

    // The query blocks its thread for up to three seconds; the mirrors are
    // asked meanwhile from this thread's event loop, which the query's end
    // wakes with an empty call.
    UpdateChecker checker(sources.host, sources.port);
    // udpAnswered is a plain bool: the thread writes it before it sets this flag, and the loop
    // reads it only after seeing the flag, so the two never touch it at the same time.
    std::atomic<bool> udpDone{false};
    bool udpAnswered = false;
    QEventLoop loop;
    std::thread query([&] {
        udpAnswered = checker.checkUpdate();
        udpDone = true;
        QMetaObject::invokeMethod(
            &loop, [] {}, Qt::QueuedConnection);
    });

    AnnouncementFetch fetch(settings.mirrors, clientType, verifier);
    fetch.setProxy(settings.proxy);
    fetch.refuseProxy(settings.proxyRefusal);
    fetch.setTransferSettings(settings.transfer);
    // The mirrors need a running application object for their events. Without one the function
    // just waits for the query in join.
    const bool withMirrors = QCoreApplication::instance() != nullptr;
    if (withMirrors) {
        fetch.start();
        // Without a key the mirrors only stand in for a silent server.
        const auto decided = [&] {
            // With keys both sides must have ended, since a signed announcement may overrule the
            // server. Without keys an answer from the server is enough, and only its silence makes
            // the loop wait for the mirrors. The flag has to be tested first, as it guards
            // udpAnswered.
            return udpDone && (fetch.isDone() || (udpAnswered && !trusted));
        };
        while (!decided())
            loop.processEvents(QEventLoop::WaitForMoreEvents);
        // Stops a transfer that is no longer needed, as when the server answered and there are no
        // keys. The notes gathered so far remain readable.
        fetch.cancel();
    }
    // The thread uses checker, loop and the flags by reference, so it has to end before they go
    // out of scope and before the checker's answer is read.
    query.join();

    Outcome outcome;
    if (withMirrors)
        outcome.notes = fetch.notes();
    const QString udpText =
        udpAnswered ? QString::fromLatin1(checker.getClientVersion()) : QString();
    const QString announced = fetch.version();

    // The announcement counts when it was verified or when the server was silent. Inside this
    // branch a server that did answer therefore implies trusted keys, which is why the notes below
    // can speak of a signed announcement.
    if (!announced.isEmpty() && (trusted || !udpAnswered)) {
        outcome.answered = true;
        outcome.versionText = announced;
        if (trusted)
            outcome.notes << QStringLiteral("Latest version %1 from the signed announcement on %2 "
                                            "(key %3)")
                                 .arg(announced, fetch.source(), fetch.keyId());
        else
            outcome.notes << QStringLiteral(
                                 "Latest version %1 from the unsigned announcement on %2")
                                 .arg(announced, fetch.source());
        // Compared as numbers, because as text "999" would rank above "1000". With 1234 announced,
        // a server's 1200 is noted as lower, 1240 or a text that is no number as merely overruled,
        // and 1234 adds no note.
        qulonglong udpVersion = 0;
        qulonglong announcedVersion = 0;
        if (!udpAnswered)
            outcome.notes << QStringLiteral("Version server %1 did not answer").arg(server);
        else if (isNumber(udpText, &udpVersion) && isNumber(announced, &announcedVersion) &&
                 udpVersion < announcedVersion)
            outcome.notes << QStringLiteral("Version server %1 answered %2, lower than the signed "
                                            "announcement: ignored (a stale server, or an attempt "
                                            "to hold this client back)")
                                 .arg(server, udpText);
        else if (udpText != announced)
            outcome.notes << QStringLiteral("Version server %1 answered %2: the signed "
                                            "announcement decides")
                                 .arg(server, udpText);
        return outcome;
    }
    // Reached when no announcement was taken, or without keys, where the server's answer goes
    // first. The text is passed on unchecked; the caller finds out whether it is a number.
    if (udpAnswered) {
        outcome.answered = true;
        outcome.versionText = udpText;
        if (trusted)
            outcome.notes << QStringLiteral("No mirror has a signed announcement of the latest "
                                            "version: the version server's answer %1 is taken")
                                 .arg(udpText);
        else
            outcome.notes << QStringLiteral("Latest version %1 from the version server %2")
                                 .arg(udpText, server);
        return outcome;
    }

    // Neither source gave anything: the mirrors are listed without their passwords, since this
    // text is shown to the user.
    QStringList tried;
    for (const QUrl &mirror : settings.mirrors)
        tried << mirror.toDisplayString(QUrl::RemovePassword);
    outcome.failure =
        QObject::tr("Couldn't get the latest client version: the version server %1 (UDP port %2) "
                    "did not answer, and no mirror announced it (tried: %3).\n\n"
                    "To update anyway, start the updater with a client type and version:\n"
                    "update TYPE VERSION, for example: update %4 1234")
            .arg(QString::fromLatin1(sources.host))
            .arg(sources.port)
            .arg(tried.isEmpty() ? QObject::tr("none, mirrors.ini names no mirror")
                                 : tried.join(QStringLiteral(", ")))
            .arg(clientType);
    return outcome;
}
