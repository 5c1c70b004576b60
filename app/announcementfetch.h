#pragma once

#include "core/productlistverifier.h"
#include "transfer/transfersettings.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QUrl>

class CurlConnection;
class MemorySink;

// Fetches TYPE.latest and TYPE.latest.minisig from the mirrors in their
// order, each file at most 4 KiB and each mirror at most 10 s, until one
// serves an announcement that is taken: with trusted keys only a verified
// one, without keys the first readable one. Why a mirror's announcement was
// not taken goes to notes().
class AnnouncementFetch : public QObject
{
    Q_OBJECT

public:
    static constexpr int mirrorTimeoutMs = 10000;

    AnnouncementFetch(const QList<QUrl> &mirrors, const QString &clientType,
                      const ProductListVerifier &verifier, QObject *parent = nullptr);
    ~AnnouncementFetch() override;

    void setProxy(const QUrl &proxy) { this->proxy = proxy; }
    // A proxy setting that names no proxy: every mirror fails with this
    // reason rather than being asked directly, against the setting.
    void refuseProxy(const QString &reason) { proxyRefusal = reason; }
    void setTransferSettings(const TransferSettings &settings) { this->settings = settings; }

    void start();
    void cancel();
    bool isDone() const { return done; }

    // The announced version, empty when no mirror had one that was taken.
    const QString &version() const { return announced; }
    // The mirror it came from, without a password.
    const QString &source() const { return announcedBy; }
    bool isSigned() const { return signedBy.size() > 0; }
    const QString &keyId() const { return signedBy; }
    const QStringList &notes() const { return lines; }

signals:
    void finished();

private:
    void tryMirror();
    void onRequestFinished(int id, bool error);
    void takeFiles();
    void nextMirror(const QString &reason);
    void finish();
    void dropConnection();
    QString shownMirror() const;

    QList<QUrl> mirrors;
    QString clientType;
    ProductListVerifier verifier;
    QUrl proxy;
    QString proxyRefusal;
    TransferSettings settings;
    int mirror = -1;
    QPointer<CurlConnection> connection;
    std::unique_ptr<MemorySink> text;
    std::unique_ptr<MemorySink> signature;
    int textRequest = -1;
    int signatureRequest = -1;
    QTimer deadline;
    bool done = false;
    QString announced;
    QString announcedBy;
    QString signedBy;
    QStringList lines;
};
