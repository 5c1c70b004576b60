// Download streams against real servers on 127.0.0.1: nginx (HTTP, HTTPS),
// vsftpd, squid, ftp-proxy, and the scripted fault server.
#include "tests/fixtures/faultserver.h"
#include "tests/fixtures/fixturesupport.h"
#include "tests/fixtures/ftpproxy.h"
#include "tests/fixtures/nginxserver.h"
#include "tests/fixtures/squidproxy.h"
#include "tests/fixtures/testca.h"
#include "tests/fixtures/vsftpdserver.h"
#include "tests/transfer/streamrecorder.h"

#include "transfer/curlconnection.h"
#include "transfer/downloadstreamfactory.h"
#include "transfer/filemd5.h"
#include "transfer/httpdownloadstream.h"
#include "transfer/resumevalidator.h"
#include "transfer/singlefiledownloadstream.h"

#include <QMetaEnum>
#include <QPointer>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace
{

const int waitMs = 20000;

struct TestFile {
    QString path; // below the served root
    qint64 size = 0;
    QString md5;
};

// Owns a stream made by the factory and what it records.
struct Probe {
    SingleFileDownloadStream *stream = nullptr;
    std::unique_ptr<StreamRecorder> rec;
    ~Probe() { delete stream; }
};

} // namespace

class TestStreams : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir served;
    TestFile small, other, large, medium;
    TestCa ca;
    std::unique_ptr<NginxServer> web, secure, slow;
    std::unique_ptr<VsftpdServer> ftp;
    std::unique_ptr<FaultServer> faults;
    int keySerial = 0;

    TestFile addFile(const QString &path, qint64 size, quint32 seed)
    {
        TestFile f{path, size, makeTestFile(served.filePath(path), size, seed)};
        return f;
    }

    // A stream for url, connected to the mirror (initiateConnection done and
    // connected() seen), or null with a failure recorded by QTest.
    bool open(Probe &p, const QString &localRoot, const QUrl &url, const QString &proxy = {},
              int retries = 1, int timeout = 0, TransferSettings settings = {})
    {
        if (!adjustDownloadStream(&p.stream, url, localRoot))
            return false;
        p.rec = std::make_unique<StreamRecorder>(p.stream);
        if (settings.caBundle.isEmpty())
            settings.caBundle = ca.caBundlePath();
        p.stream->setTransferSettings(settings);
        p.stream->initiateConnection(url, proxy, retries, timeout);
        return QTest::qWaitFor(
                   [&] {
                       return p.rec->has(QStringLiteral("connected")) ||
                              p.rec->has(QStringLiteral("failed"));
                   },
                   waitMs) &&
               p.rec->has(QStringLiteral("connected"));
    }

    static bool waitForFileEnd(Probe &p)
    {
        return QTest::qWaitFor(
            [&] {
                return p.rec->has(QStringLiteral("finished")) ||
                       p.rec->has(QStringLiteral("error"));
            },
            waitMs);
    }

    QString key() { return QStringLiteral("k%1").arg(++keySerial); }

    static QByteArray readFile(const QString &path)
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    static bool writeFile(const QString &path, const QByteArray &data)
    {
        QFile f(path);
        return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(data) == data.size();
    }

private slots:
    void initTestCase()
    {
        QVERIFY(served.isValid());
        small = addFile(QStringLiteral("v3/small.bin"), 5000, 1);
        other = addFile(QStringLiteral("v3/other.bin"), 7001, 2);
        medium = addFile(QStringLiteral("v3/medium.bin"), 4 << 20, 3);
        large = addFile(QStringLiteral("v3/sub/deeper/large.bin"), 100 << 20, 4);
        QVERIFY(!large.md5.isEmpty());
        QVERIFY2(ca.create(), qPrintable(ca.errorString()));

        web = std::make_unique<NginxServer>(served.path());
        QVERIFY2(web->start(), qPrintable(web->errorString()));
        NginxServer::Options tls;
        tls.https = true;
        tls.ca = &ca;
        // A redirect from https down to http, which must not be followed.
        tls.extraConfig = QStringLiteral("location = /down.bin { return 302 %1v3/small.bin; }")
                              .arg(web->baseUrl());
        secure = std::make_unique<NginxServer>(served.path(), tls);
        QVERIFY2(secure->start(), qPrintable(secure->errorString()));
        NginxServer::Options rate;
        rate.limitRate = 256 * 1024;
        slow = std::make_unique<NginxServer>(served.path(), rate);
        QVERIFY2(slow->start(), qPrintable(slow->errorString()));
        VsftpdServer::Options fo;
        fo.localUser = true;
        ftp = std::make_unique<VsftpdServer>(served.path(), fo);
        QVERIFY2(ftp->start(), qPrintable(ftp->errorString()));
        faults = std::make_unique<FaultServer>(served.path());
        QVERIFY2(faults->start(), qPrintable(faults->errorString()));
    }

    void cleanupTestCase()
    {
        faults.reset();
        ftp.reset();
        slow.reset();
        secure.reset();
        web.reset();
    }

    // Every scheme fetches small and large files with the right bytes, into
    // new subdirectories, over mirror paths with and without a final "/".
    void fetch_data()
    {
        QTest::addColumn<QString>("server");
        QTest::addColumn<QString>("mirrorPath");
        QTest::addColumn<QString>("file");
        QTest::addColumn<bool>("upperCase");
        for (const QString &server : {QStringLiteral("http"), QStringLiteral("https"),
                                      QStringLiteral("ftp"), QStringLiteral("ftp-user")}) {
            QTest::addRow("%s small", qPrintable(server)) << server << "v3/"
                                                          << "small" << false;
            QTest::addRow("%s large", qPrintable(server)) << server << "v3"
                                                          << "large" << true;
        }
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
        if (mirrorPath.isEmpty())
            relative = f.path;
        QString base = server == QLatin1String("http")    ? web->baseUrl()
                       : server == QLatin1String("https") ? secure->baseUrl()
                       : server == QLatin1String("ftp")   ? ftp->baseUrl()
                                                          : ftp->userUrl();
        QUrl mirror(base + mirrorPath);
        if (mirrorPath.isEmpty())
            mirror.setPath(QString());

        QTemporaryDir local;
        // An older, longer file of that name is truncated.
        QVERIFY(!makeTestFile(local.filePath(relative), f.size + 999, 9).isEmpty());
        Probe p;
        QVERIFY(open(p, local.path(), mirror));
        p.stream->getFile(relative, upperCase ? f.md5.toUpper() : f.md5, f.size);
        QVERIFY(waitForFileEnd(p));
        QVERIFY2(p.rec->has(QStringLiteral("finished")), qPrintable(p.rec->events.join('\n')));
        QCOMPARE(p.stream->getState(), StreamState::Connected);
        QCOMPARE(p.stream->getDestFilePath(), local.filePath(relative));
        QCOMPARE(fileMd5(local.filePath(relative)), f.md5);
        QVERIFY(p.rec->progressCount > 0);
        QCOMPARE(p.rec->lastDone, f.size);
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
        QTest::addColumn<QStringList>("before");
        const quint16 closed = findFreePort();
        QTest::addRow("refused port")
            << QStringLiteral("ftp://127.0.0.1:%1/").arg(closed) << QStringList();
        // A name longer than 255 characters fails in the resolver itself,
        // before any query leaves the machine.
        QStringList labels(5, QString(60, QLatin1Char('a')));
        QTest::addRow("unresolvable host")
            << QStringLiteral("ftp://%1/").arg(labels.join(QLatin1Char('.'))) << QStringList();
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
        QCOMPARE(p.rec->events.size(), before.size() + 1);
        QVERIFY(p.rec->events.last().size() > QStringLiteral("failed ").size());
        if (QTest::currentDataTag() == QLatin1String("unresolvable host"))
            QVERIFY2(p.rec->events.last().contains(QStringLiteral("resolve")),
                     qPrintable(p.rec->events.last()));
    }

    // retries and timeout 0: failures then success, or the end of the file.
    void retries_data()
    {
        QTest::addColumn<int>("retries");
        QTest::addColumn<int>("failures");
        QTest::addColumn<bool>("succeeds");
        QTest::addColumn<int>("requests");
        QTest::addRow("3 tries, 2 failures") << 3 << 2 << true << 3;
        QTest::addRow("3 tries, 3 failures") << 3 << 3 << false << 3;
        QTest::addRow("1 try") << 1 << 1 << false << 1;
        QTest::addRow("0 tries") << 0 << 1 << false << 1;
    }

    void retries()
    {
        QFETCH(int, retries);
        QFETCH(int, failures);
        QFETCH(bool, succeeds);
        QFETCH(int, requests);
        QTemporaryDir local;
        Probe p;
        QVERIFY(open(p, local.path(), QUrl(faults->baseUrl()), QString(), retries, 0));
        const QString path = QStringLiteral("fail/%1/%2/").arg(key()).arg(failures) + small.path;
        p.stream->getFile(path, small.md5, small.size);
        QVERIFY(waitForFileEnd(p));
        QStringList messages;
        for (const QString &e : p.rec->events)
            if (e.startsWith(QLatin1String("message ")))
                messages << e.mid(8);
        QStringList expected;
        for (int a = 2; a <= requests; ++a)
            expected << QStringLiteral("Download error. Timeout 0 seconds to repeat.")
                     << QStringLiteral("Download attempt %1").arg(a);
        QCOMPARE(messages, expected);
        if (succeeds) {
            QVERIFY(p.rec->has(QStringLiteral("finished")));
            QCOMPARE(fileMd5(local.filePath(path)), small.md5);
        } else {
            QCOMPARE(p.rec->first(QStringLiteral("error")),
                     QStringLiteral(
                         "error RequestFailed ERROR: The server replied with HTTP status 500"));
            QVERIFY(!QFile::exists(local.filePath(path)));
        }
        QCOMPARE(p.stream->getState(), StreamState::Connected);
        QCOMPARE(faults->requestLines().filter(path).size(), requests);
    }

    // A file that fails its check is removed and the stream takes the next.
    void checksLeaveStreamUsable()
    {
        QTemporaryDir top;
        // A placeholder in the local path stays as it is in the texts.
        const QDir local(top.filePath(QStringLiteral("100%2 off")));
        Probe p;
        QVERIFY(open(p, local.path(), QUrl(web->baseUrl() + QStringLiteral("v3/"))));
        p.stream->getFile(QStringLiteral("small.bin"), small.md5, small.size + 1);
        QVERIFY(waitForFileEnd(p));
        QCOMPARE(p.rec->first(QStringLiteral("error")),
                 QStringLiteral("error WrongLength ERROR: Wrong length of ") +
                     local.filePath(QStringLiteral("small.bin")) +
                     QStringLiteral(" (5000 while required 5001)"));
        QVERIFY(!QFile::exists(local.filePath(QStringLiteral("small.bin"))));
        QCOMPARE(p.stream->getState(), StreamState::Connected);

        p.rec->clear();
        p.stream->getFile(QStringLiteral("other.bin"), small.md5, other.size);
        QVERIFY(waitForFileEnd(p));
        QCOMPARE(p.rec->first(QStringLiteral("error")),
                 QStringLiteral("error WrongChecksum ERROR: Wrong checksum for %1")
                     .arg(local.filePath(QStringLiteral("other.bin"))));
        QVERIFY(!QFile::exists(local.filePath(QStringLiteral("other.bin"))));
        QCOMPARE(p.stream->getState(), StreamState::Connected);

        // Without a checksum nothing is checked (the product ini is fetched so).
        p.rec->clear();
        p.stream->getFile(QStringLiteral("other.bin"), QString(), 0);
        QVERIFY(waitForFileEnd(p));
        QVERIFY(p.rec->has(QStringLiteral("finished")));
        QCOMPARE(fileMd5(local.filePath(QStringLiteral("other.bin"))), other.md5);

        // cancel() in StreamState::Connected keeps the finished file.
        p.rec->clear();
        p.stream->cancel();
        QCOMPARE(p.rec->events, QStringList{QStringLiteral("state Unconnected")});
        QVERIFY(QFile::exists(local.filePath(QStringLiteral("other.bin"))));
        // And getFile while not connected does nothing at all.
        p.stream->getFile(QStringLiteral("small.bin"), small.md5, small.size);
        QTest::qWait(100);
        QCOMPARE(p.rec->events, QStringList{QStringLiteral("state Unconnected")});
        QVERIFY(!QFile::exists(local.filePath(QStringLiteral("small.bin"))));
    }

    // A local file that cannot be made ends the file as a local failure,
    // also when the mirror fails the same request (the first one here): the
    // file is created while its request goes out, and no attempt is repeated
    // for it.
    void localFileFailures_data()
    {
        QTest::addColumn<bool>("blockDirectory"); // else the file's own path
        QTest::addColumn<bool>("onRepeat");
        QTest::newRow("file path is a directory") << false << false;
        QTest::newRow("directory path is a file") << true << false;
        QTest::newRow("file path is a directory on the repeat") << false << true;
    }

    void localFileFailures()
    {
        QFETCH(bool, blockDirectory);
        QFETCH(bool, onRepeat);
        QTemporaryDir local;
        Probe p;
        QVERIFY(open(p, local.path(), QUrl(faults->baseUrl()), QString(), 2, 0));
        p.rec->clear();
        const QString path = QStringLiteral("fail/%1/1/").arg(key()) + small.path;
        const QString dest = local.filePath(path);
        const QString directory = QFileInfo(dest).path();
        bool blocked = false;
        auto block = [&] {
            if (blockDirectory) {
                QFile plain(directory);
                blocked =
                    QDir().mkpath(QFileInfo(directory).path()) && plain.open(QIODevice::WriteOnly);
            } else {
                blocked = QDir().mkpath(dest);
            }
        };
        if (onRepeat)
            connect(p.stream, &SingleFileDownloadStream::message, p.rec.get(),
                    [&](const QString &text) {
                        if (text.startsWith(QLatin1String("Download error")))
                            block();
                    });
        else
            block();
        p.stream->getFile(path, small.md5, small.size);
        QVERIFY(waitForFileEnd(p));
        QTest::qWait(100);
        QVERIFY(blocked);
        const QString error =
            blockDirectory
                ? QStringLiteral("error LocalFile ERROR: failed creating subdirectory: ") +
                      directory
                : QStringLiteral("error LocalFile ERROR: failed creating ") + dest;
        QStringList expected{QStringLiteral("state Downloading")};
        if (onRepeat)
            expected << QStringLiteral("message Download error. Timeout 0 seconds to repeat.")
                     << QStringLiteral("state Downloading")
                     << QStringLiteral("message Download attempt 2");
        expected << QStringLiteral("state Connected") << error;
        QCOMPARE(p.rec->withoutProgress(), expected);
        QCOMPARE(p.stream->getState(), StreamState::Connected);
        QCOMPARE(faults->requestLines().filter(path).size(), onRepeat ? 2 : 1);
        QVERIFY(QFileInfo(dest).isDir() || !QFileInfo::exists(dest));
    }

    // A full disk ends the file with the same kind and text whether the bytes
    // were written at once (small files) or by the stream's worker (large
    // ones), and leaves nothing behind.
    void diskFull_data()
    {
        QTest::addColumn<QString>("scheme");
        QTest::addColumn<qint64>("size");
        QTest::addColumn<QString>("disk");
        QTest::newRow("http, written at once") << "http" << qint64(900 * 1024) << "size=512k";
        QTest::newRow("http, written by the worker") << "http" << qint64(4 << 20) << "size=2m";
        QTest::newRow("ftp, written by the worker") << "ftp" << qint64(4 << 20) << "size=2m";
    }

    void diskFull()
    {
        QFETCH(QString, scheme);
        QFETCH(qint64, size);
        QFETCH(QString, disk);
        QTemporaryDir local;
        QVERIFY(local.isValid());
        if (QProcess::execute("mount", {"-t", "tmpfs", "-o", disk, "tmpfs", local.path()}) != 0)
            QSKIP("mounting a tmpfs needs root");
        struct Unmount {
            QString path;
            ~Unmount() { QProcess::execute("umount", {path}); }
        } unmount{local.path()};
        const TestFile file = addFile(QStringLiteral("v3/full%1.bin").arg(size), size, 7);
        const QString base = scheme == QLatin1String("ftp") ? ftp->baseUrl() : web->baseUrl();
        Probe p;
        QVERIFY(open(p, local.path(), QUrl(base + QStringLiteral("v3/"))));
        p.rec->clear();
        const QString name = QFileInfo(file.path).fileName();
        p.stream->getFile(name, file.md5, file.size);
        QVERIFY(waitForFileEnd(p));
        const QString dest = local.filePath(name);
        QCOMPARE(
            p.rec->withoutProgress(),
            QStringList({QStringLiteral("state Downloading"), QStringLiteral("state Connected"),
                         QStringLiteral("error LocalFile ERROR: Failed writing %1: "
                                        "No space left on device")
                             .arg(dest)}));
        QVERIFY(!QFile::exists(dest));
    }

    // A large file that an earlier run left short is continued from its
    // length and checked whole; a server that sends the whole file for a
    // range has it taken whole from its first byte, and a partial file
    // longer than the file starts it over.
    void resumeInsideFile_data()
    {
        QTest::addColumn<QString>("server");
        QTest::addColumn<int>("partialPercent");
        QTest::newRow("nginx") << "nginx" << 60;
        QTest::newRow("vsftpd") << "vsftpd" << 60;
        QTest::newRow("server ignores ranges") << "faults" << 60;
        QTest::newRow("partial longer than the file") << "nginx" << 101;
    }

    void resumeInsideFile()
    {
        QFETCH(QString, server);
        QFETCH(int, partialPercent);
        QTemporaryDir local;
        QByteArray whole = readFile(served.filePath(medium.path));
        QByteArray partial = whole.left(medium.size * partialPercent / 100);
        if (partialPercent > 100)
            partial = whole + QByteArray(int(medium.size / 100), 'x');
        const QString dest = local.filePath(QStringLiteral("medium.bin"));
        QVERIFY(writeFile(dest, partial));

        QString base = web->baseUrl();
        if (server == QLatin1String("vsftpd"))
            base = ftp->baseUrl();
        else if (server == QLatin1String("faults"))
            base = faults->baseUrl();
        const int before = server == QLatin1String("nginx")    ? web->accessLogLines().size()
                           : server == QLatin1String("vsftpd") ? ftp->accessLogLines().size()
                                                               : faults->requestLines().size();
        Probe p;
        QVERIFY(open(p, local.path(), QUrl(base + QStringLiteral("v3/"))));
        p.rec->clear();
        p.stream->getFile(QStringLiteral("medium.bin"), medium.md5, medium.size);
        QVERIFY(waitForFileEnd(p));
        QVERIFY2(p.rec->has(QStringLiteral("finished")), qPrintable(p.rec->events.join('\n')));
        QCOMPARE(fileMd5(dest), medium.md5);
        QCOMPARE(p.rec->lastDone, medium.size);

        const qint64 rest = medium.size - partial.size();
        if (server == QLatin1String("nginx")) {
            const QStringList lines = web->accessLogLines().mid(before).filter("/v3/medium.bin");
            QCOMPARE(lines.size(), 1);
            const QString expected =
                partialPercent > 100
                    ? QStringLiteral("GET /v3/medium.bin 200 %1 range=- ").arg(medium.size)
                    : QStringLiteral("GET /v3/medium.bin 206 %1 range=bytes=%2- ")
                          .arg(rest)
                          .arg(partial.size());
            QVERIFY2(lines[0].startsWith(expected), qPrintable(lines[0]));
        } else if (server == QLatin1String("vsftpd")) {
            QTRY_COMPARE(ftp->accessLogLines().mid(before).size(), 1);
            const QString line = ftp->accessLogLines().mid(before).first().simplified();
            QVERIFY2(line.section(' ', 7, 7) == QString::number(rest), qPrintable(line));
        } else {
            // The whole body for the range, stored from the file's start.
            QCOMPARE(faults->requestLines().mid(before).filter("medium.bin").size(), 1);
        }
    }

    // A file that an earlier run left short, while the mirror may have
    // republished it since (other content, another time): it ends right and
    // never as the mirror's failure. Over HTTP the validator noted at the
    // first fetch lets the mirror send a changed file whole at once
    // (If-Range); without one (FTP, a partial of unknown origin) a rest that
    // does not fit costs one whole fetch more from the same mirror.
    void resumeRepublished_data()
    {
        QTest::addColumn<QString>("server");
        // Else the test writes the partial file: it has no validator.
        QTest::addColumn<bool>("killedFetch");
        QTest::addColumn<bool>("republish");
        // The requests of the resumed run, in order: "rest" or "whole".
        QTest::addColumn<QStringList>("requests");
        QTest::newRow("http unchanged") << "nginx" << true << false << QStringList{"rest"};
        QTest::newRow("http republished") << "nginx" << true << true << QStringList{"whole"};
        QTest::newRow("http without ETag, republished")
            << "nginx-dates" << true << true << QStringList{"whole"};
        QTest::newRow("http no validator, republished")
            << "nginx" << false << true << QStringList{"rest", "whole"};
        QTest::newRow("ftp republished")
            << "vsftpd" << false << true << QStringList{"rest", "whole"};
    }

    void resumeRepublished()
    {
        QFETCH(QString, server);
        QFETCH(bool, killedFetch);
        QFETCH(bool, republish);
        QFETCH(QStringList, requests);
        const QString name = QStringLiteral("republished-%1.bin").arg(key());
        const qint64 size = 2 << 20;
        const QString servedPath = served.filePath(QStringLiteral("v3/") + name);
        QString md5 = makeTestFile(servedPath, size, 21);
        QTemporaryDir local;
        const QString dest = local.filePath(name);
        // Only Last-Modified to go by; fast for the first MiB, so that the
        // whole file comes within seconds and a kill still finds it short.
        NginxServer::Options datesOnly;
        datesOnly.limitRate = 256 * 1024;
        datesOnly.extraConfig = QStringLiteral("etag off; limit_rate_after 1m;");
        NginxServer dates(served.path(), datesOnly);
        const bool byDate = server == QLatin1String("nginx-dates");
        if (byDate)
            QVERIFY2(dates.start(), qPrintable(dates.errorString()));
        NginxServer &resumeWeb = byDate ? dates : *web;
        if (killedFetch) {
            // Ended like a killed run: the stream goes without cancel().
            Probe first;
            QVERIFY(open(first, local.path(),
                         QUrl((byDate ? dates : *slow).baseUrl() + QStringLiteral("v3/"))));
            first.stream->getFile(name, md5, size);
            QTRY_VERIFY(first.rec->lastDone >= 256 * 1024);
        } else {
            QVERIFY(writeFile(dest, readFile(servedPath).left(size / 2)));
        }
        const qint64 partial = QFileInfo(dest).size();
        QVERIFY(partial > 0 && partial < size);
        const QByteArray validator = ResumeValidator::read(dest);
        QCOMPARE(!validator.isEmpty(), killedFetch);
        QVERIFY2(byDate ? validator.endsWith(" GMT")
                        : validator.isEmpty() || validator.startsWith('"'),
                 validator.constData());
        if (republish) {
            md5 = makeTestFile(servedPath, size, 22);
            QFile touched(servedPath);
            QVERIFY(touched.open(QIODevice::ReadWrite));
            QVERIFY(touched.setFileTime(QDateTime::currentDateTimeUtc().addDays(-1),
                                        QFileDevice::FileModificationTime));
        }

        const bool overFtp = server == QLatin1String("vsftpd");
        // The killed request is logged once nginx has seen the connection go.
        if (byDate)
            QTRY_COMPARE(dates.accessLogLines().filter(name).size(), 1);
        const int before =
            overFtp ? ftp->accessLogLines().size() : resumeWeb.accessLogLines().size();
        Probe p;
        QVERIFY(
            open(p, local.path(),
                 QUrl((overFtp ? ftp->baseUrl() : resumeWeb.baseUrl()) + QStringLiteral("v3/"))));
        p.rec->clear();
        p.stream->getFile(name, md5, size);
        QVERIFY(waitForFileEnd(p));
        QVERIFY2(p.rec->has(QStringLiteral("finished")), qPrintable(p.rec->events.join('\n')));
        QVERIFY2(!p.rec->has(QStringLiteral("error")) && !p.rec->has(QStringLiteral("message")),
                 qPrintable(p.rec->events.join('\n')));
        QCOMPARE(fileMd5(dest), md5);
        QCOMPARE(p.rec->lastDone, size);
        QVERIFY(ResumeValidator::read(dest).isEmpty());

        // nginx: "STATUS BYTES"; vsftpd: the bytes sent.
        const QString whole = overFtp ? QString::number(size) : QStringLiteral("200 %1").arg(size);
        const QString rest = overFtp ? QString::number(size - partial)
                                     : QStringLiteral("206 %1").arg(size - partial);
        QStringList sent;
        if (overFtp)
            QTRY_COMPARE(ftp->accessLogLines().mid(before).size(), requests.size());
        const QStringList lines = overFtp ? ftp->accessLogLines().mid(before)
                                          : resumeWeb.accessLogLines().mid(before).filter(name);
        for (const QString &line : lines) {
            const QString amount =
                overFtp ? line.simplified().section(' ', 7, 7) : line.section(' ', 2, 3);
            sent << (amount == whole  ? QStringLiteral("whole")
                     : amount == rest ? QStringLiteral("rest")
                                      : amount);
        }
        QCOMPARE(sent, requests);
    }

    // What misbehaving mirrors end as, each within a few seconds.
    void faultsEnd_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("withChecksum");
        QTest::addColumn<int>("kind"); // 0: finished
        QTest::addColumn<QString>("text");
        const QString f = small.path;
        auto fault = [&](const QString &p) { return faults->url(p); };
        QTest::addRow("stall") << fault("stall/" + f) << true << 4 << "too slow";
        QTest::addRow("stall after headers") << fault("stallbody/" + f) << true << 4 << "too slow";
        QTest::addRow("drip") << fault("drip/" + f) << true << 4 << "too slow";
        QTest::addRow("half body") << fault("half/" + f) << true << 4 << "ERROR: ";
        QTest::addRow("short body") << fault("short/100/" + f) << true << 4 << "ERROR: ";
        QTest::addRow("reset") << fault("reset/" + f) << true << 4 << "ERROR: ";
        QTest::addRow("endless body")
            << fault("endless/" + f) << true << 2 << "while required 5000";
        QTest::addRow("longer body")
            << fault("long/300000/" + f) << true << 2 << "while required 5000";
        QTest::addRow("longer body, no checksum") << fault("long/1000/" + f) << false << 0 << "";
        QTest::addRow("404") << fault("status/404/" + f) << true << 4 << "HTTP status 404";
        QTest::addRow("404, no checksum")
            << fault("status/404/" + f) << false << 4 << "HTTP status 404";
        QTest::addRow("500") << fault("status/500/" + f) << true << 4 << "HTTP status 500";
        QTest::addRow("redirect") << fault(QStringLiteral("redir/http/%1/").arg(web->port()) + f)
                                  << true << 0 << "";
        QTest::addRow("redirect loop") << fault("loop/" + f) << true << 4 << "redirect";
        QTest::addRow("redirect to ftp")
            << fault(QStringLiteral("redir/ftp/%1/").arg(ftp->port()) + f) << true << 4
            << "ERROR: ";
        QTest::addRow("https to http") << secure->baseUrl() + "down.bin" << true << 4
                                       << "Refused to follow a redirect from https to http://";
    }

    void faultsEnd()
    {
        QFETCH(QString, url);
        QFETCH(bool, withChecksum);
        QFETCH(int, kind);
        QFETCH(QString, text);
        // The mirror is the URL's directory, the file its last segment.
        const int cut = url.lastIndexOf(QLatin1Char('/')) + 1;
        const QUrl mirror(url.left(cut));
        const QString name = url.mid(cut);

        QTemporaryDir local;
        Probe p;
        TransferSettings quick;
        quick.stallTimeout = 2;
        QVERIFY(open(p, local.path(), mirror, QString(), 1, 0, quick));
        QElapsedTimer clock;
        clock.start();
        p.stream->getFile(name, withChecksum ? small.md5 : QString(),
                          withChecksum ? small.size : 0);
        QVERIFY2(waitForFileEnd(p), qPrintable(p.rec->events.join('\n')));
        QVERIFY(clock.elapsed() < 10000);
        if (kind == 0) {
            QVERIFY2(p.rec->has(QStringLiteral("finished")), qPrintable(p.rec->events.join('\n')));
        } else {
            const QString error = p.rec->first(QStringLiteral("error"));
            QVERIFY2(
                error.startsWith(
                    QStringLiteral("error %1 ")
                        .arg(QLatin1String(QMetaEnum::fromType<StreamError>().valueToKey(kind)))),
                qPrintable(error));
            QVERIFY2(error.contains(text), qPrintable(error));
            QVERIFY(!QFile::exists(p.stream->getDestFilePath()));
        }
        QCOMPARE(p.stream->getState(), StreamState::Connected);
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
        p.stream->setTransferSettings(TransferSettings());
        p.stream->initiateConnection(QUrl(secure->baseUrl() + QStringLiteral("v3/")), QString(), 1,
                                     0);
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
        p.stream = nullptr;
        if (mirror == QLatin1String("https"))
            squid.stop();
        if (proxyKind.startsWith(QLatin1String("squid")))
            QTRY_VERIFY2(squid.accessLogLines().join('\n').contains(logged),
                         qPrintable(squid.accessLogLines().join('\n')));
        if (proxyKind == QLatin1String("ftp-proxy")) {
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
        QTest::addRow("http, no host") << "http"
                                       << "localhost:3128";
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
        QTRY_VERIFY(p.rec->lastDone > 0);
        const QString partial = local.filePath(QStringLiteral("medium.bin"));
        QVERIFY(QFile::exists(partial));
        p.rec->clear();
        p.stream->cancel();
        QCOMPARE(p.rec->events, QStringList{QStringLiteral("state Unconnected")});
        QVERIFY(!QFile::exists(partial));
        const QString again = scheme == QLatin1String("ftp") ? ftp->baseUrl() : web->baseUrl();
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
        connect(p.stream, &SingleFileDownloadStream::stateChanged, p.stream,
                [&](StreamState state) {
                    if (state == StreamState::Connected && !cancelled) {
                        cancelled = true;
                        p.stream->cancel();
                    }
                });
        p.stream->getFile(QStringLiteral("small.bin"), small.md5, small.size);
        QTRY_VERIFY(cancelled);
        QTest::qWait(200);
        QVERIFY2(!p.rec->has(QStringLiteral("finished")), qPrintable(p.rec->events.join('\n')));
        QCOMPARE(p.rec->withoutProgress().last(), QStringLiteral("state Unconnected"));
        QCOMPARE(fileMd5(local.filePath(QStringLiteral("small.bin"))), small.md5);
    }

    void cancelDuringRetryPause()
    {
        QTemporaryDir local;
        Probe p;
        QVERIFY(open(p, local.path(), QUrl(faults->baseUrl()), QString(), 3, 1));
        const QString path = QStringLiteral("fail/%1/5/").arg(key()) + small.path;
        p.stream->getFile(path, small.md5, small.size);
        QTRY_VERIFY(p.rec->has(QStringLiteral("message")));
        p.stream->cancel();
        QTest::qWait(1500);
        QVERIFY2(!p.rec->has(QStringLiteral("message Download attempt")),
                 qPrintable(p.rec->events.join('\n')));
        QCOMPARE(faults->requestLines().filter(path).size(), 1);
        QCOMPARE(p.stream->getState(), StreamState::Unconnected);
    }

    void factory()
    {
        QTemporaryDir local;
        SingleFileDownloadStream *stream = nullptr;
        QVERIFY(!adjustDownloadStream(&stream, QUrl(QStringLiteral("gopher://x/")), local.path()));
        QVERIFY(!adjustDownloadStream(&stream, QUrl(QStringLiteral("/no/scheme")), local.path()));
        QVERIFY(stream == nullptr);
        QVERIFY(adjustDownloadStream(&stream, QUrl(QStringLiteral("FtP://h/")), local.path()));
        QCOMPARE(stream->protocol(), SingleFileDownloadStream::Protocol::Ftp);
        SingleFileDownloadStream *first = stream;
        QVERIFY(adjustDownloadStream(&stream, QUrl(QStringLiteral("ftp://other/")), local.path()));
        QCOMPARE(stream, first);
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
        QPointer<SingleFileDownloadStream> old(p.stream);
        QVERIFY(adjustDownloadStream(&p.stream, QUrl(QStringLiteral("HTTPS://h/")), local.path()));
        QVERIFY(old.isNull());
        QCOMPARE(p.stream->protocol(), SingleFileDownloadStream::Protocol::Http);
        QCOMPARE(p.stream->getState(), StreamState::Unconnected);
        QVERIFY(!QFile::exists(local.filePath(QStringLiteral("medium.bin"))));
        QCOMPARE(p.rec->events.last(), QStringLiteral("state Unconnected"));
        SingleFileDownloadStream *http = p.stream;
        QVERIFY(adjustDownloadStream(&p.stream, QUrl(QStringLiteral("http://h2/")), local.path()));
        QCOMPARE(p.stream, http);
    }

    // Destroying a stream in the middle of a transfer, and right after
    // cancel(), leaves nothing behind that could call into it.
    void destroyWhileRunning()
    {
        QTemporaryDir local;
        {
            Probe p;
            QVERIFY(open(p, local.path(), QUrl(slow->baseUrl() + QStringLiteral("v3/"))));
            p.stream->getFile(QStringLiteral("medium.bin"), medium.md5, medium.size);
            QTRY_VERIFY(p.rec->lastDone > 0);
        }
        {
            Probe p;
            QVERIFY(open(p, local.path(), QUrl(ftp->baseUrl() + QStringLiteral("v3/"))));
            p.stream->getFile(QStringLiteral("medium.bin"), medium.md5, medium.size);
            p.stream->cancel();
        }
        QTest::qWait(500);
    }
};

QTEST_GUILESS_MAIN(TestStreams)
#include "tst_streams.moc"
