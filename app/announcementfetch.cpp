/*
 * Walks a list of mirrors, one at a time, over HTTP, HTTPS or FTP for a small text and its
 * signature. The text is requested first, the signature only once the text has arrived, and
 * takeFiles then judges the two together. A transfer error on the text, a timeout or a rejected
 * text leads to nextMirror, which notes the reason, drops the connection and moves the index on,
 * so at most one connection is in use. The walk ends in finish, either with the result fields
 * filled or, past the last mirror, with no version.
 */
#include "app/announcementfetch.h"

#include "app/memorysink.h"
#include "core/latestannouncement.h"
#include "transfer/ftpconnection.h"
#include "transfer/httpconnection.h"

AnnouncementFetch::AnnouncementFetch(const QList<QUrl> &mirrors, const QString &clientType,
                                     const ProductListVerifier &verifier, QObject *parent)
    : QObject(parent), mirrors(mirrors), clientType(clientType), verifier(verifier)
{
    // One shot covers a mirror's whole turn: the timer starts with the text request and is not
    // restarted for the signature.
    deadline.setSingleShot(true);
    connect(&deadline, &QTimer::timeout, this, [this] {
        nextMirror(QStringLiteral("no answer within %1 s").arg(mirrorTimeoutMs / 1000));
    });
}

AnnouncementFetch::~AnnouncementFetch()
{
    dropConnection();
}

void AnnouncementFetch::start()
{
    // With -1 no mirror has had its turn: nextMirror raises it to 0 and notes nothing. For an
    // empty list 0 already equals the size, so finished() is emitted before start returns.
    mirror = -1;
    nextMirror(QString());
}

void AnnouncementFetch::cancel()
{
    if (done)
        return;
    deadline.stop();
    dropConnection();
    // Ends the fetch without emitting finished(): whoever cancels must not wait for the signal.
    done = true;
}

// Needs an index inside the list, so it is called only for a mirror that is having its turn.
QString AnnouncementFetch::shownMirror() const
{
    return mirrors.at(mirror).toDisplayString(QUrl::RemovePassword);
}

void AnnouncementFetch::dropConnection()
{
    if (connection) {
        // Cut off before it is retired, so that a late requestFinished from the old connection
        // cannot be taken for one of the next mirror's.
        disconnect(connection, nullptr, this, nullptr);
        connection->retire();
    }
    connection = nullptr;
}

void AnnouncementFetch::nextMirror(const QString &reason)
{
    deadline.stop();
    dropConnection();
    if (mirror >= 0 && !reason.isEmpty())
        lines << QStringLiteral("Announcement of the latest version from %1 not taken: %2")
                     .arg(shownMirror(), reason);
    // Moves on only after the note above, because shownMirror names the mirror at the current
    // index.
    ++mirror;
    if (mirror >= mirrors.size()) {
        finish();
        return;
    }
    tryMirror();
}

void AnnouncementFetch::tryMirror()
{
    const QUrl url = mirrors.at(mirror);
    const QString scheme = url.scheme().toLower();
    CurlConnection *created = nullptr;
    if (scheme == QLatin1String("http") || scheme == QLatin1String("https")) {
        auto *http = new HttpConnection(this);
        const bool https = scheme == QLatin1String("https");
        // A port in the URL wins; without one https gets 443 and http 80.
        http->setHost(url.host(), static_cast<quint16>(url.port(https ? 443 : 80)), https);
        if (!url.userName().isEmpty())
            http->setUser(url.userName(), url.password());
        created = http;
    } else if (scheme == QLatin1String("ftp")) {
        auto *ftp = new FtpConnection(this);
        ftp->connectToHost(url.host(), static_cast<quint16>(url.port(21)));
        ftp->login(url.userName(), url.password());
        created = ftp;
    } else {
        // Reported from the event loop, like any other failure.
        QTimer::singleShot(0, this, [this] {
            nextMirror(QStringLiteral("unsupported URL scheme (http, https or ftp expected)"));
        });
        return;
    }
    connection = created;
    connection->setTransferSettings(settings);
    connection->setProxy(proxy);
    if (!proxyRefusal.isEmpty())
        connection->failRequests(proxyRefusal);
    connect(connection, &CurlConnection::requestFinished, this,
            &AnnouncementFetch::onRequestFinished);

    // The files lie below the URL's path: "/files" becomes "/files/" before the name is added, and
    // an empty path becomes "/".
    QString base = url.path();
    if (!base.endsWith(QLatin1Char('/')))
        base += QLatin1Char('/');
    text = std::make_unique<MemorySink>();
    signature = std::make_unique<MemorySink>();
    // A byte more than allowed tells a file that is too large.
    textRequest = connection->get(base + LatestAnnouncement::fileName(clientType), text.get(),
                                  LatestAnnouncement::maxFileSize);
    signatureRequest = -1;
    deadline.start(mirrorTimeoutMs);
}

void AnnouncementFetch::onRequestFinished(int id, bool error)
{
    if (id == textRequest) {
        textRequest = -1;
        if (error) {
            nextMirror(connection->errorString());
            return;
        }
        QString base = mirrors.at(mirror).path();
        if (!base.endsWith(QLatin1Char('/')))
            base += QLatin1Char('/');
        signatureRequest = connection->get(base + LatestAnnouncement::signatureFileName(clientType),
                                           signature.get(), LatestAnnouncement::maxFileSize);
        return;
    }
    if (id == signatureRequest) {
        signatureRequest = -1;
        // A missing signature leaves an unsigned announcement.
        if (error)
            signature->bytes.clear();
        takeFiles();
        return;
    }
    // A host or login request that failed ends this mirror's turn.
    if (error && textRequest >= 0)
        nextMirror(connection->errorString());
}

void AnnouncementFetch::takeFiles()
{
    // A file of exactly the limit passes, one byte more is refused.
    if (text->bytes.size() > LatestAnnouncement::maxFileSize ||
        signature->bytes.size() > LatestAnnouncement::maxFileSize) {
        nextMirror(QStringLiteral("larger than 4 KiB"));
        return;
    }
    // With keys the verifier decides and its reason goes to the notes. Without keys the signature
    // counts only for its size, and signedBy stays empty, so isSigned() is false.
    if (verifier.hasKeys()) {
        const LatestAnnouncement::Result result =
            LatestAnnouncement::verify(verifier, text->bytes, signature->bytes, clientType);
        if (result.version.isEmpty()) {
            nextMirror(result.reason);
            return;
        }
        announced = result.version;
        signedBy = result.keyId;
    } else {
        announced = LatestAnnouncement::versionOf(text->bytes);
        if (announced.isEmpty()) {
            nextMirror(QStringLiteral("no \"version=NUMBER\" line"));
            return;
        }
    }
    announcedBy = shownMirror();
    deadline.stop();
    dropConnection();
    finish();
}

void AnnouncementFetch::finish()
{
    if (done)
        return;
    done = true;
    emit finished();
}
