// Download streams against real servers on 127.0.0.1: nginx (HTTP, HTTPS),
// vsftpd, squid and ftp-proxy: fetching, connecting, proxies, cancelling.
#include "tests/transfer/streamfixture.h"

#include "tests/fixtures/ftpproxy.h"
#include "tests/fixtures/squidproxy.h"

#include "transfer/curlconnection.h"
#include "transfer/filemd5.h"
#include "transfer/httpdownloadstream.h"
#include "transfer/resumevalidator.h"

#include <QMetaEnum>
#include <QPointer>
#include <QProcess>
#include <QSignalSpy>

// Drives download streams through a recorder and checks both the signals they emit and the files
// they leave on disk. Most tests follow one path: open() connects a Probe's stream, getFile()
// starts a transfer, waitForFileEnd() spins the loop, and the recorded event list is compared with
// the expected one. Data functions ending in _data feed rows to the test of the same name. The
// servers and test files come from the fixture and are shared between tests, so tests that need an
// empty log, a login or a rate limit start a server of their own. Cancelling and destroying are
// followed by a short wait, so that late signals have a chance to show up.
class TestStreams : public QObject, private StreamFixture
{
    Q_OBJECT

private slots:
    // QtTest calls this slot by name once before the first test, and cleanupTestCase() once after
    // the last. The shared servers therefore keep running, and their logs keep growing, from one
    // test to the next.
    void initTestCase() { startServers(); }

    void cleanupTestCase() { stopServers(); }

    // Every scheme fetches small and large files with the right bytes, into
    // new subdirectories, over mirror paths with and without a final "/".
    void fetch_data()
    {
        QTest::addColumn<QString>("server");
        QTest::addColumn<QString>("mirrorPath");
        QTest::addColumn<QString>("file");
        QTest::addColumn<bool>("upperCase");
        // Two rows for each server: the small file over a mirror path ending in "/" with the
        // digest as it is, and the large file over a path without the "/" and with the digest in
        // capitals.
        for (const QString &server : {QStringLiteral("http"), QStringLiteral("https"),
                                      QStringLiteral("ftp"), QStringLiteral("ftp-user")}) {
            QTest::addRow("%s small", qPrintable(server)) << server << "v3/"
                                                          << "small" << false;
            QTest::addRow("%s large", qPrintable(server)) << server << "v3"
                                                          << "large" << true;
        }
        // Only "large" is looked up by name in fetch(), so "small-full" picks the small file. It
        // is the empty mirror path that makes the request carry the full path.
        QTest::addRow("http empty mirror path") << "http"
                                                << ""
                                                << "small-full" << true;
        QTest::addRow("ftp empty mirror path") << "ftp"
                                               << ""
                                               << "small-full" << false;
    }

    void fetch()
    {
        QFETCH(QString, server);
        QFETCH(QString, mirrorPath);
        QFETCH(QString, file);
        QFETCH(bool, upperCase);
        const TestFile &f = file == QLatin1String("large") ? large : small;
        // Relative to the mirror URL: the mirror names "v3" unless it is empty.
        QString relative = f.path.mid(3);
        // mid(3) above cuts the three characters "v3/", so "v3/small.bin" becomes "small.bin" for
        // a mirror that already names "v3". With an empty mirror path the whole path has to be
        // requested.
        if (mirrorPath.isEmpty())
            relative = f.path;
        // The last branch serves "ftp-user": the same vsftpd as "ftp", reached through the URL
        // that userUrl() builds.
        QString base = server == QLatin1String("http")    ? web->baseUrl()
                       : server == QLatin1String("https") ? secure->baseUrl()
                       : server == QLatin1String("ftp")   ? ftp->baseUrl()
                                                          : ftp->userUrl();
        QUrl mirror(base + mirrorPath);
        // The base URL ends in "/", so appending nothing would still leave that "/" as the path.
        // Clearing it gives a mirror URL with no path at all, and the stream has to supply the
        // separator itself.
        if (mirrorPath.isEmpty())
            mirror.setPath(QString());

        QTemporaryDir local;
        // An older, longer file of that name is truncated.
        QVERIFY(!makeTestFile(local.filePath(relative), f.size + 999, 9).isEmpty());
        Probe p;
        QVERIFY(open(p, local.path(), mirror));
        // Half of the scheme rows pass the digest in capitals, so the stream's check must not
        // depend on the case of the hex digits. The comparison with fileMd5() further down uses
        // the digest as the fixture made it.
        p.stream->getFile(relative, upperCase ? f.md5.toUpper() : f.md5, f.size);
        QVERIFY(waitForFileEnd(p));
        QVERIFY2(p.rec->has(QStringLiteral("finished")), qPrintable(p.rec->events.join('\n')));
        // After a file the stream is back in Connected, ready for another getFile() without a new
        // connection.
        QCOMPARE(p.stream->getState(), StreamState::Connected);
        QCOMPARE(p.stream->getDestFilePath(), local.filePath(relative));
        QCOMPARE(fileMd5(local.filePath(relative)), f.md5);
        QVERIFY(p.rec->progressCount > 0);
        QCOMPARE(p.rec->lastDone, f.size);
        // The totals stay readable after the transfer has ended: both values equal the file size
        // rather than falling back to zero.
        quint64 done = 0, total = 0;
        p.stream->getProgress(&done, &total);
        QCOMPARE(done, quint64(f.size));
        QCOMPARE(total, quint64(f.size));
        // The file is reported after its check, with the state change first.
        const QStringList ev = p.rec->withoutProgress();
        QCOMPARE(ev.mid(ev.size() - 3),
                 QStringList({QStringLiteral("state Downloading"),
                              QStringLiteral("state Connected"), QStringLiteral("finished")}));
        // Exactly one "/" between mirror path and file.
        const QString expected = QLatin1Char('/') + f.path;
        // Both FTP rows use one server, hence the prefix test. The log is written by another
        // process and may lag behind the client, so it is polled with QTRY_VERIFY instead of being
        // read once.
        if (server.startsWith(QLatin1String("ftp")))
            QTRY_VERIFY(ftp->transferredPaths().contains(expected));
        else {
            NginxServer *n = server == QLatin1String("http") ? web.get() : secure.get();
            QTRY_VERIFY(n->requestedPaths().contains(expected));
        }
    }

    void httpConnectsWithoutTraffic()
    {
        QTemporaryDir local;
        Probe p;
        QVERIFY(open(p, local.path(), QUrl(web->baseUrl())));
        QCOMPARE(p.rec->events,
                 QStringList({QStringLiteral("state LoggingIn"), QStringLiteral("state Connected"),
                              QStringLiteral("connected")}));
        QCOMPARE(p.stream->protocol(), SingleFileDownloadStream::Protocol::Http);
        // A report for an id the stream is not waiting for changes nothing.
        p.rec->clear();
        p.stream->onRequestFinished(4711, true);
        QVERIFY(p.rec->events.isEmpty());
        QCOMPARE(p.stream->getState(), StreamState::Connected);
    }

    // User and password of the mirror URL reach an HTTP server asking for them.
    void httpMirrorCredentials_data()
    {
        // The right password holds a colon, a space and an "@", which have a meaning of their own
        // inside a URL. setPassword() takes the plain text and encodes it, and the stream must
        // decode it again before it logs in to the server.
        QTest::addColumn<QString>("password");
        QTest::addColumn<bool>("succeeds");
        QTest::newRow("right") << "pa:ss w@rd" << true;
        QTest::newRow("wrong") << "nope" << false;
    }

    void httpMirrorCredentials()
    {
        QFETCH(QString, password);
        QFETCH(bool, succeeds);
        NginxServer::Options o;
        o.authUser = QStringLiteral("mirror");
        o.authPassword = QStringLiteral("pa:ss w@rd");
        NginxServer guarded(served.path(), o);
        QVERIFY2(guarded.start(), qPrintable(guarded.errorString()));
        QUrl mirror(guarded.baseUrl() + QStringLiteral("v3/"));
        mirror.setUserName(QStringLiteral("mirror"));
        mirror.setPassword(password);
        QTemporaryDir local;
        Probe p;
        QVERIFY(open(p, local.path(), mirror));
        // Connecting succeeds even in the row with the wrong password. An HTTP stream learns about
        // the refusal only from the answer to a file request, so the 401 is looked for after
        // getFile().
        QCOMPARE(p.rec->events.mid(0, 3),
                 QStringList({QStringLiteral("state LoggingIn"), QStringLiteral("state Connected"),
                              QStringLiteral("connected")}));
        p.stream->getFile(QStringLiteral("small.bin"), small.md5, small.size);
        QVERIFY(waitForFileEnd(p));
        if (succeeds)
            QVERIFY2(p.rec->has(QStringLiteral("finished")), qPrintable(p.rec->events.join('\n')));
        else
            QVERIFY2(p.rec->first(QStringLiteral("error")).contains(QStringLiteral("401")),
                     qPrintable(p.rec->events.join('\n')));
    }

    void ftpConnectFailures_data()
    {
        QTest::addColumn<QString>("url");
        // The state changes expected ahead of the "failed" event. Only a server that answers gets
        // as far as LoggingIn, so the refused port and the bad host name expect none.
        QTest::addColumn<QStringList>("before");
        // Nothing listens on a port that was just found free, so a connection to it is refused at
        // once instead of timing out.
        const quint16 closed = findFreePort();
        QTest::addRow("refused port")
            << QStringLiteral("ftp://127.0.0.1:%1/").arg(closed) << QStringList();
        // A name longer than 255 characters fails in the resolver itself,
        // before any query leaves the machine.
        QStringList labels(5, QString(60, QLatin1Char('a')));
        // Five labels of 60 characters and four dots make 304 characters. Each label stays within
        // the 63 that DNS allows, so the total length is what makes the name invalid.
        QTest::addRow("unresolvable host")
            << QStringLiteral("ftp://%1/").arg(labels.join(QLatin1Char('.'))) << QStringList();
        // "WRONG" is a marker, not a URL: ftpConnectFailures() replaces it with the user URL of
        // the running server and a bad password.
        QTest::addRow("wrong password")
            << QStringLiteral("WRONG") << QStringList{"state LoggingIn"};
    }

    void ftpConnectFailures()
    {
        QFETCH(QString, url);
        QFETCH(QStringList, before);
        QUrl mirror(url);
        if (url == QLatin1String("WRONG")) {
            mirror = QUrl(ftp->userUrl());
            mirror.setPassword(QStringLiteral("not-the-password"));
        }
        QTemporaryDir local;
        Probe p;
        QVERIFY(!open(p, local.path(), mirror));
        QVERIFY2(p.rec->has(QStringLiteral("failed")), qPrintable(p.rec->events.join('\n')));
        // No second report for the login dropped behind a failed connect.
        QTest::qWait(300);
        QCOMPARE(p.rec->count(QStringLiteral("failed")), 1);
        QCOMPARE(p.rec->events.mid(0, before.size()), before);
        // Together with the two checks above, this fixes the whole list: the expected state
        // changes, then one failure and nothing else. For the wrong password that is 1 + 1 = 2
        // events, for the other rows 0 + 1 = 1.
        QCOMPARE(p.rec->events.size(), before.size() + 1);
        // The event must be longer than its "failed " prefix, so a failure without any explanation
        // does not pass.
        QVERIFY(p.rec->events.last().size() > QStringLiteral("failed ").size());
        if (QTest::currentDataTag() == QLatin1String("unresolvable host"))
            QVERIFY2(p.rec->events.last().contains(QStringLiteral("resolve")),
                     qPrintable(p.rec->events.last()));
    }

    void httpsUntrustedFails()
    {
        // Without the test CA the certificate does not verify.
        QTemporaryDir local;
        Probe p;
        TransferSettings plain;
        plain.caBundle = QStringLiteral("/nonexistent-but-set");
        QVERIFY(adjustDownloadStream(&p.stream, QUrl(secure->baseUrl()), local.path()));
        p.rec = std::make_unique<StreamRecorder>(p.stream);
        // The default settings go in before the connection is started, and they do not name the
        // test CA. The stream is built step by step here, since the recorder needs an existing
        // stream and must be attached before the first event.
        p.stream->setTransferSettings(TransferSettings());
        p.stream->initiateConnection(QUrl(secure->baseUrl() + QStringLiteral("v3/")), QString(), 1,
                                     0);
        // The stream reports "connected" although the certificate cannot be verified. The TLS
        // failure shows up with the first file, as a RequestFailed error, and no file may remain
        // at the destination.
        QTRY_VERIFY(p.rec->has(QStringLiteral("connected")));
        p.stream->getFile(QStringLiteral("small.bin"), small.md5, small.size);
        QVERIFY(waitForFileEnd(p));
        const QString error = p.rec->first(QStringLiteral("error"));
        QVERIFY2(error.startsWith(QStringLiteral("error RequestFailed ERROR: ")) &&
                     error.contains(QStringLiteral("certificate")),
                 qPrintable(error));
        QVERIFY(!QFile::exists(local.filePath(QStringLiteral("small.bin"))));
    }

    void proxies_data()
    {
        QTest::addColumn<QString>("mirror");
        QTest::addColumn<QString>("proxyKind");
        QTest::addColumn<bool>("succeeds");
        // Text that squid's access log must contain, which shows that the request really went
        // through the proxy. The ftp-proxy row leaves it empty because its own branch checks the
        // log of that proxy.
        QTest::addColumn<QString>("logged");
        QTest::addRow("http via squid") << "http"
                                        << "squid" << true << "GET http";
        QTest::addRow("https via squid CONNECT") << "https"
                                                 << "squid" << true << "CONNECT 127.0.0.1";
        QTest::addRow("squid auth, right") << "http"
                                           << "squid-auth" << true << "GET http";
        QTest::addRow("squid auth, wrong") << "http"
                                           << "squid-wrong" << false << "407";
        QTest::addRow("ftp via ftp-proxy") << "ftp"
                                           << "ftp-proxy" << true << "";
    }

    void proxies()
    {
        QFETCH(QString, mirror);
        QFETCH(QString, proxyKind);
        QFETCH(bool, succeeds);
        QFETCH(QString, logged);
        SquidProxy::Options auth;
        // Plain "squid" does not match the prefix with the dash, so it runs without a login. The
        // user name and password contain a space, a colon and an "@" to test their way through the
        // proxy URL.
        if (proxyKind.startsWith(QLatin1String("squid-"))) {
            auth.user = QStringLiteral("px user");
            auth.password = QStringLiteral("pa:ss@word");
        }
        SquidProxy squid(auth);
        FtpProxy ftpProxy;
        QString proxy;
        if (proxyKind.startsWith(QLatin1String("squid"))) {
            QVERIFY2(squid.start(), qPrintable(squid.errorString()));
            QUrl u(squid.proxyUrl());
            if (!auth.user.isEmpty()) {
                u.setUserName(auth.user);
                u.setPassword(proxyKind == QLatin1String("squid-wrong") ? QStringLiteral("nope")
                                                                        : auth.password);
            }
            // toString() keeps the password in the text, unlike toDisplayString(), and the stream
            // needs it to log in to the proxy.
            proxy = u.toString();
        } else if (proxyKind == QLatin1String("ftp-proxy")) {
            QVERIFY2(ftpProxy.start(), qPrintable(ftpProxy.errorString()));
            proxy = ftpProxy.proxyUrl();
        }
        const QString base = mirror == QLatin1String("http")    ? web->baseUrl()
                             : mirror == QLatin1String("https") ? secure->baseUrl()
                                                                : ftp->baseUrl();
        QTemporaryDir local;
        Probe p;
        // This must succeed for the wrong proxy password too: the 407 is expected as the error of
        // the file, not as a failed connection.
        QVERIFY(open(p, local.path(), QUrl(base + QStringLiteral("v3/")), proxy));
        p.stream->getFile(QStringLiteral("other.bin"), other.md5, other.size);
        QVERIFY(waitForFileEnd(p));
        if (succeeds) {
            QVERIFY2(p.rec->has(QStringLiteral("finished")), qPrintable(p.rec->events.join('\n')));
        } else {
            QVERIFY2(p.rec->first(QStringLiteral("error")).contains(QStringLiteral("407")),
                     qPrintable(p.rec->events.join('\n')));
        }
        // squid logs a tunnel when it closes.
        delete p.stream;
        // The Probe outlives the stream here, so its pointer must not be left dangling. Deleting
        // the stream closes the tunnel, and squid is stopped afterwards so that the CONNECT line
        // is in the log before it is read.
        p.stream = nullptr;
        if (mirror == QLatin1String("https"))
            squid.stop();
        if (proxyKind.startsWith(QLatin1String("squid")))
            QTRY_VERIFY2(squid.accessLogLines().join('\n').contains(logged),
                         qPrintable(squid.accessLogLines().join('\n')));
        if (proxyKind == QLatin1String("ftp-proxy")) {
            // A direct fetch would leave the same entry in the server's log. Only the proxy's own
            // log, checked next, shows that the transfer passed through it.
            QTRY_VERIFY(ftp->transferredPaths().contains(QStringLiteral("/v3/other.bin")));
            QVERIFY2(ftpProxy.logLines().join('\n').contains(QStringLiteral("other.bin")),
                     qPrintable(ftpProxy.logLines().join('\n')));
        }
    }

    // A proxy text that names no usable proxy fails the connection with a
    // text that says so; nothing goes to the mirror directly.
    void unusableProxyFailsTheConnection_data()
    {
        QTest::addColumn<QString>("mirror");
        QTest::addColumn<QString>("proxy");
        QTest::addRow("http, not a url") << "http"
                                         << "::not a url";
        QTest::addRow("http, unclosed bracket") << "http"
                                                << "http://[::1";
        // Without "//" QUrl reads "localhost" as the scheme and "3128" as the path, so the text
        // parses but has no host to connect to.
        QTest::addRow("http, no host") << "http"
                                       << "localhost:3128";
        // The unclosed bracket makes the URL invalid while it still carries a password. The error
        // quotes the setting, and the "s3cret" check makes sure that the password is left out of
        // the quote.
        QTest::addRow("http, password kept out") << "http"
                                                 << "http://px:s3cret@[::1";
        QTest::addRow("ftp, not a url") << "ftp"
                                        << "::not a url";
    }

    void unusableProxyFailsTheConnection()
    {
        QFETCH(QString, mirror);
        QFETCH(QString, proxy);
        QTemporaryDir local;
        // The shared servers already have entries in their logs from other tests. Servers started
        // just for this row begin with empty logs, so a single entry at the end proves that
        // something bypassed the proxy setting.
        NginxServer fresh(served.path());
        QVERIFY2(fresh.start(), qPrintable(fresh.errorString()));
        VsftpdServer freshFtp(served.path());
        QVERIFY2(freshFtp.start(), qPrintable(freshFtp.errorString()));
        const QString base = mirror == QLatin1String("ftp") ? freshFtp.baseUrl() : fresh.baseUrl();
        Probe p;
        QVERIFY(!open(p, local.path(), QUrl(base + QStringLiteral("v3/")), proxy));
        const QString failed = p.rec->first(QStringLiteral("failed"));
        QVERIFY2(failed.startsWith(QStringLiteral("failed Unusable proxy setting \"")),
                 qPrintable(p.rec->events.join('\n')));
        QVERIFY2(!failed.contains(QStringLiteral("s3cret")), qPrintable(failed));
        QCOMPARE(p.rec->count(QStringLiteral("failed")), 1);
        QVERIFY(!p.rec->has(QStringLiteral("connected")));
        QCOMPARE(p.stream->getState(), StreamState::Unconnected);
        // Asking an unconnected stream for a file must start nothing. The wait gives a stray
        // request time to reach one of the servers before the logs are checked for being empty.
        p.stream->getFile(QStringLiteral("other.bin"), other.md5, other.size);
        QTest::qWait(300);
        QVERIFY(!p.rec->has(QStringLiteral("finished")));
        QVERIFY2(fresh.accessLogLines().isEmpty(), qPrintable(fresh.accessLogLines().join('\n')));
        QVERIFY(freshFtp.transferredPaths().isEmpty());
    }

    // cancel() in the middle of a transfer: the partial file goes, the old
    // connection says nothing more, and the stream connects again at once.
    void cancelDuringTransfer_data()
    {
        QTest::addColumn<QString>("scheme");
        QTest::newRow("http") << "http";
        QTest::newRow("ftp") << "ftp";
    }

    void cancelDuringTransfer()
    {
        QFETCH(QString, scheme);
        VsftpdServer::Options fo;
        // The limit of 256 * 1024 = 262144 keeps the transfer running long enough for cancel() to
        // land in the middle of it. The HTTP row uses the fixture's slow server for the same
        // reason.
        fo.maxRate = 256 * 1024;
        VsftpdServer slowFtp(served.path(), fo);
        QUrl mirror;
        if (scheme == QLatin1String("ftp")) {
            QVERIFY2(slowFtp.start(), qPrintable(slowFtp.errorString()));
            mirror = QUrl(slowFtp.baseUrl() + QStringLiteral("v3/"));
        } else {
            mirror = QUrl(slow->baseUrl() + QStringLiteral("v3/"));
        }
        QTemporaryDir local;
        Probe p;
        QVERIFY(open(p, local.path(), mirror));
        p.stream->getFile(QStringLiteral("medium.bin"), medium.md5, medium.size);
        // Bytes must have arrived before cancel(), otherwise there would be no partial file to
        // remove and the test would prove little.
        QTRY_VERIFY(p.rec->lastDone > 0);
        const QString partial = local.filePath(QStringLiteral("medium.bin"));
        QVERIFY(QFile::exists(partial));
        p.rec->clear();
        p.stream->cancel();
        // Compared without running the event loop first: cancel() changes the state and removes
        // the partial file before it returns, and emits nothing but that one state change.
        QCOMPARE(p.rec->events, QStringList{QStringLiteral("state Unconnected")});
        QVERIFY(!QFile::exists(partial));
        const QString again = scheme == QLatin1String("ftp") ? ftp->baseUrl() : web->baseUrl();
        // The same stream object connects to a different server directly after cancel(), with no
        // turn of the event loop in between. Anything still pending from the old transfer would
        // therefore arrive during the new one and appear in the event list below.
        p.stream->initiateConnection(QUrl(again + QStringLiteral("v3/")), QString(), 1, 0);
        QTRY_VERIFY(p.rec->has(QStringLiteral("connected")));
        p.stream->getFile(QStringLiteral("small.bin"), small.md5, small.size);
        QVERIFY(waitForFileEnd(p));
        QTest::qWait(300);
        // Nothing of the old transfer: no progress of it, no file end of it.
        QCOMPARE(p.rec->withoutProgress(),
                 QStringList({QStringLiteral("state Unconnected"),
                              QStringLiteral("state LoggingIn"), QStringLiteral("state Connected"),
                              QStringLiteral("connected"), QStringLiteral("state Downloading"),
                              QStringLiteral("state Connected"), QStringLiteral("finished")}));
        QVERIFY(p.rec->lastDone == small.size);
        QVERIFY(!QFile::exists(partial));
    }

    // cancel() after the check but before the loop turns: the file stays,
    // and the report that was already on its way never comes.
    void cancelRevokesFinishedReport_data()
    {
        QTest::addColumn<QString>("scheme");
        QTest::newRow("http") << "http";
        QTest::newRow("ftp") << "ftp";
    }

    void cancelRevokesFinishedReport()
    {
        QFETCH(QString, scheme);
        const QString base = scheme == QLatin1String("ftp") ? ftp->baseUrl() : web->baseUrl();
        QTemporaryDir local;
        Probe p;
        QVERIFY(open(p, local.path(), QUrl(base + QStringLiteral("v3/"))));
        // The file has just been checked when the stream says it is connected
        // again; its report is on the way.
        bool cancelled = false;
        p.rec->clear();
        // Connected after open(), so the Connected state of the login is not seen and the first
        // one to arrive is the end of the file. Sender and receiver are the same object, so the
        // lambda runs inside the signal and cancel() is called before the stream gets back to its
        // event loop.
        connect(p.stream, &SingleFileDownloadStream::stateChanged, p.stream,
                [&](StreamState state) {
                    if (state == StreamState::Connected && !cancelled) {
                        cancelled = true;
                        p.stream->cancel();
                    }
                });
        p.stream->getFile(QStringLiteral("small.bin"), small.md5, small.size);
        QTRY_VERIFY(cancelled);
        // Gives a queued "finished" report the time to be delivered if cancel() has failed to
        // revoke it.
        QTest::qWait(200);
        QVERIFY2(!p.rec->has(QStringLiteral("finished")), qPrintable(p.rec->events.join('\n')));
        QCOMPARE(p.rec->withoutProgress().last(), QStringLiteral("state Unconnected"));
        // The file had passed its check before cancel(), so it counts as complete and is kept,
        // unlike the partial file of a cancelled transfer.
        QCOMPARE(fileMd5(local.filePath(QStringLiteral("small.bin"))), small.md5);
    }

    void cancelDuringRetryPause()
    {
        QTemporaryDir local;
        Probe p;
        QVERIFY(open(p, local.path(), QUrl(faults->baseUrl()), QString(), 3, 1));
        // key() becomes part of the path, and the request log is later filtered by that path, so
        // the count covers only the requests made with it.
        const QString path = QStringLiteral("fail/%1/5/").arg(key()) + small.path;
        p.stream->getFile(path, small.md5, small.size);
        // The message marks the moment after the first failed attempt, while the stream waits to
        // try again. Cancelling now has to stop the pending retry, not a running request.
        QTRY_VERIFY(p.rec->has(QStringLiteral("message")));
        p.stream->cancel();
        QTest::qWait(1500);
        QVERIFY2(!p.rec->has(QStringLiteral("message Download attempt")),
                 qPrintable(p.rec->events.join('\n')));
        // Exactly the first request. A retry that outlived cancel() would fall into the wait above
        // and add a second line.
        QCOMPARE(faults->requestLines().filter(path).size(), 1);
        QCOMPARE(p.stream->getState(), StreamState::Unconnected);
    }

    void factory()
    {
        QTemporaryDir local;
        SingleFileDownloadStream *stream = nullptr;
        // An unsupported scheme and a missing one are both refused, and the caller's null pointer
        // stays null.
        QVERIFY(!adjustDownloadStream(&stream, QUrl(QStringLiteral("gopher://x/")), local.path()));
        QVERIFY(!adjustDownloadStream(&stream, QUrl(QStringLiteral("/no/scheme")), local.path()));
        QVERIFY(stream == nullptr);
        // QUrl lowers the scheme while parsing, so mixed case still selects the FTP stream. No
        // connection is started here, which is why host names that do not exist will do.
        QVERIFY(adjustDownloadStream(&stream, QUrl(QStringLiteral("FtP://h/")), local.path()));
        QCOMPARE(stream->protocol(), SingleFileDownloadStream::Protocol::Ftp);
        SingleFileDownloadStream *first = stream;
        QVERIFY(adjustDownloadStream(&stream, QUrl(QStringLiteral("ftp://other/")), local.path()));
        QCOMPARE(stream, first);
        // A refused URL leaves the existing stream in place, so the caller still owns it and
        // deletes it below.
        QVERIFY(!adjustDownloadStream(&stream, QUrl(QStringLiteral("mailto:a@b")), local.path()));
        QCOMPARE(stream, first);
        delete stream;
        stream = nullptr;

        // Moving from an FTP mirror to an HTTP one cancels the FTP stream
        // (its partial file goes) and replaces it.
        VsftpdServer::Options fo;
        fo.maxRate = 256 * 1024;
        VsftpdServer slowFtp(served.path(), fo);
        QVERIFY2(slowFtp.start(), qPrintable(slowFtp.errorString()));
        Probe p;
        QVERIFY(open(p, local.path(), QUrl(slowFtp.baseUrl() + QStringLiteral("v3/"))));
        p.stream->getFile(QStringLiteral("medium.bin"), medium.md5, medium.size);
        QTRY_VERIFY(p.rec->lastDone > 0);
        // QPointer turns null when its object is destroyed. Checking it right after the call shows
        // that the old stream is deleted on the spot, not left for the event loop.
        QPointer<SingleFileDownloadStream> old(p.stream);
        QVERIFY(adjustDownloadStream(&p.stream, QUrl(QStringLiteral("HTTPS://h/")), local.path()));
        QVERIFY(old.isNull());
        QCOMPARE(p.stream->protocol(), SingleFileDownloadStream::Protocol::Http);
        QCOMPARE(p.stream->getState(), StreamState::Unconnected);
        QVERIFY(!QFile::exists(local.filePath(QStringLiteral("medium.bin"))));
        // The recorder was attached to the FTP stream, so its last event shows that the stream was
        // cancelled before it was deleted.
        QCOMPARE(p.rec->events.last(), QStringLiteral("state Unconnected"));
        SingleFileDownloadStream *http = p.stream;
        // HTTP and HTTPS share one protocol value, so changing between them keeps the same stream
        // object.
        QVERIFY(adjustDownloadStream(&p.stream, QUrl(QStringLiteral("http://h2/")), local.path()));
        QCOMPARE(p.stream, http);
    }

    // Destroying a stream in the middle of a transfer, and right after
    // cancel(), leaves nothing behind that could call into it.
    void destroyWhileRunning()
    {
        QTemporaryDir local;
        {
            // The Probe goes out of scope with the transfer still running, so the stream is
            // destroyed without a cancel() from the test.
            Probe p;
            QVERIFY(open(p, local.path(), QUrl(slow->baseUrl() + QStringLiteral("v3/"))));
            p.stream->getFile(QStringLiteral("medium.bin"), medium.md5, medium.size);
            QTRY_VERIFY(p.rec->lastDone > 0);
        }
        {
            Probe p;
            QVERIFY(open(p, local.path(), QUrl(ftp->baseUrl() + QStringLiteral("v3/"))));
            p.stream->getFile(QStringLiteral("medium.bin"), medium.md5, medium.size);
            // cancel() follows getFile() before the event loop has run, and the Probe is gone
            // right after, so callbacks of both calls may still be queued.
            p.stream->cancel();
        }
        // Runs the event loop after both streams are gone. A leftover timer or callback that still
        // pointed at one of them would fire here.
        QTest::qWait(500);
    }
};

// Starts a QCoreApplication, which supplies the event loop without needing a display. The moc file
// is included below because the class with Q_OBJECT is defined in this source file and not in a
// header.
QTEST_GUILESS_MAIN(TestStreams)
#include "tst_streams.moc"
