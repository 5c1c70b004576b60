// Many download streams at once against real nginx sites over HTTP/2 (by
// ALPN and by prior knowledge), HTTP/1.1 fall-back, and a compressing front.
#include "tests/fixtures/fixturesupport.h"
#include "tests/fixtures/latencyrelay.h"
#include "tests/fixtures/nginxserver.h"
#include "tests/fixtures/testca.h"

#include "transfer/downloadstreamfactory.h"
#include "transfer/filemd5.h"
#include "transfer/httpconnection.h"
#include "transfer/singlefiledownloadstream.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <vector>

namespace
{

const int waitMs = 30000;

struct TestFile {
    QString name; // below the mirror's path
    qint64 size = 0;
    QString md5;
};

// Streams that take the files of one list in turn, each the next file once
// its last one has ended, until none is left.
class Fleet
{
public:
    Fleet(const QString &localRoot, const QUrl &mirror, int count, TransferSettings settings)
    {
        for (int i = 0; i < count; ++i) {
            SingleFileDownloadStream *stream = nullptr;
            adjustDownloadStream(&stream, mirror, localRoot);
            streams.emplace_back(stream);
            stream->setTransferSettings(settings);
            QObject::connect(stream, &SingleFileDownloadStream::connected, stream,
                             [this, i] { next(i); });
            QObject::connect(stream, &SingleFileDownloadStream::fileFinished, stream, [this, i] {
                ++finished;
                next(i);
            });
            QObject::connect(stream, &SingleFileDownloadStream::fileError, stream,
                             [this, i](StreamError, const QString &text) {
                                 errors << text;
                                 next(i);
                             });
            QObject::connect(stream, &SingleFileDownloadStream::failedToConnect, stream,
                             [this](const QString &text) { errors << text; });
        }
        this->mirror = mirror;
    }

    void run(const std::vector<TestFile> &list)
    {
        files = list;
        clock.start();
        for (auto &stream : streams)
            stream->initiateConnection(mirror, QString(), 1, 0);
    }

    bool waitDone()
    {
        return QTest::qWaitFor([this] { return finished + errors.size() >= int(files.size()); },
                               waitMs);
    }

    std::vector<std::unique_ptr<SingleFileDownloadStream>> streams;
    std::vector<TestFile> files;
    size_t handedOut = 0;
    int finished = 0;
    QStringList errors;
    QElapsedTimer clock;
    // Given a checksum that does not match.
    QString spoiled;

private:
    void next(int i)
    {
        if (handedOut >= files.size())
            return;
        const TestFile &f = files[handedOut++];
        streams[size_t(i)]->getFile(
            f.name, f.name == spoiled ? QString(32, QLatin1Char('0')) : f.md5, f.size);
    }

    QUrl mirror;
};

} // namespace

class TestHttp2Streams : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir served;
    TestCa ca;
    std::vector<TestFile> smallFiles;

    TransferSettings settings(int connections) const
    {
        TransferSettings s;
        s.caBundle = ca.caBundlePath();
        s.maxHostConnections = connections;
        return s;
    }

    static std::unique_ptr<NginxServer> site(const QString &root, NginxServer::Options options)
    {
        auto server = std::make_unique<NginxServer>(root, options);
        if (!server->start())
            qWarning("%s", qPrintable(server->errorString()));
        return server;
    }

    // A number from /proc/self/status, e.g. "VmHWM:" in kB.
    static int statusValue(const char *key)
    {
        QFile status(QStringLiteral("/proc/self/status"));
        if (!status.open(QIODevice::ReadOnly))
            return 0;
        for (const QByteArray &line : status.readAll().split('\n')) {
            if (line.startsWith(key))
                return line.mid(int(qstrlen(key))).trimmed().split(' ').first().toInt();
        }
        return 0;
    }

    void verifyAll(const QString &localRoot, const std::vector<TestFile> &files)
    {
        for (const TestFile &f : files)
            QCOMPARE(fileMd5(QDir(localRoot).filePath(f.name)), f.md5);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(served.isValid());
        QVERIFY2(ca.create(), qPrintable(ca.errorString()));
        for (int i = 0; i < 300; ++i) {
            const QString name = QStringLiteral("d%1/f%2.bin").arg(i % 7).arg(i);
            smallFiles.push_back(
                {name, 8192, makeTestFile(served.filePath("v3/" + name), 8192, quint32(100 + i))});
        }
    }

    // Many files in flight over few connections: the mirror sees HTTP/2 and
    // at most the allowed connections, and the files come in far fewer round
    // trips than one per file and connection.
    void multiplexes_data()
    {
        QTest::addColumn<bool>("https");
        QTest::newRow("https by ALPN") << true;
        QTest::newRow("http by prior knowledge") << false;
    }

    void multiplexes()
    {
        QFETCH(bool, https);
        NginxServer::Options o;
        o.https = https;
        o.ca = &ca;
        o.http2 = true;
        auto web = site(served.path(), o);
        QVERIFY(web->isRunning());
        LatencyRelay relay(web->port(), 20);
        QVERIFY2(relay.start(), qPrintable(relay.errorString()));
        QTemporaryDir local;
        TransferSettings s = settings(2);
        s.http2PriorKnowledge = !https;
        const QUrl mirror(QStringLiteral("%1://127.0.0.1:%2/v3/")
                              .arg(https ? "https" : "http")
                              .arg(relay.port()));
        // An older libcurl takes a connection for each file in cleartext.
        const bool shares = https || HttpConnection::reusesPriorKnowledgeConnections();
        const std::vector<TestFile> files(smallFiles.begin(),
                                          smallFiles.begin() + (shares ? 300 : 30));
        Fleet fleet(local.path(), mirror, 64, s);
        fleet.run(files);
        QVERIFY(fleet.waitDone());
        const qint64 elapsed = fleet.clock.elapsed();
        qInfo("%d files of 8 KB in %lld ms over a 40 ms round trip", int(files.size()), elapsed);
        QVERIFY2(fleet.errors.isEmpty(), qPrintable(fleet.errors.join('\n')));
        verifyAll(local.path(), files);
        const QStringList lines = web->accessLogLines();
        QCOMPARE(lines.size(), int(files.size()));
        QCOMPARE(NginxServer::protocolsOf(lines), QSet<QString>{QStringLiteral("HTTP/2.0")});
        if (!shares)
            return;
        QVERIFY2(NginxServer::connectionsOf(lines).size() <= 2, qPrintable(lines.last()));
        QVERIFY(relay.connectionCount() <= 2);
        // Two connections one file at a time would take 150 round trips: half
        // of that allows for a loaded machine.
        QVERIFY2(elapsed < 75 * 40, qPrintable(QString::number(elapsed)));
    }

    // A TLS mirror without HTTP/2 is spoken to in HTTP/1.1, within the
    // connection limit; an http2-only site without TLS is not tried in
    // HTTP/2 unless the mirror is said to speak it.
    void fallsBack()
    {
        NginxServer::Options o;
        o.https = true;
        o.ca = &ca;
        auto web = site(served.path(), o);
        QVERIFY(web->isRunning());
        QTemporaryDir local;
        const std::vector<TestFile> some(smallFiles.begin(), smallFiles.begin() + 40);
        Fleet fleet(local.path(), QUrl(web->baseUrl() + "v3/"), 16, settings(3));
        fleet.run(some);
        QVERIFY(fleet.waitDone());
        QVERIFY2(fleet.errors.isEmpty(), qPrintable(fleet.errors.join('\n')));
        verifyAll(local.path(), some);
        const QStringList lines = web->accessLogLines();
        QCOMPARE(NginxServer::protocolsOf(lines), QSet<QString>{QStringLiteral("HTTP/1.1")});
        QVERIFY2(NginxServer::connectionsOf(lines).size() <= 3, qPrintable(lines.join('\n')));

        NginxServer::Options h2c;
        h2c.http2 = true;
        auto clear = site(served.path(), h2c);
        QVERIFY(clear->isRunning());
        Fleet plain(local.path(), QUrl(clear->baseUrl() + "v3/"), 1, settings(3));
        plain.run({some.front()});
        QVERIFY(plain.waitDone());
        QCOMPARE(plain.errors.size(), 1);
    }

    // Cancelled streams and a wrong checksum among many multiplexed
    // transfers: the others go on over the same connection, and every file
    // is whole or absent.
    void cancelAndWrongChecksumAmongMany()
    {
        std::vector<TestFile> big;
        for (int i = 0; i < 24; ++i) {
            const QString name = QStringLiteral("big/b%1.bin").arg(i);
            big.push_back({name, 1 << 20,
                           makeTestFile(served.filePath("v3/" + name), 1 << 20, quint32(900 + i))});
        }
        NginxServer::Options o;
        o.https = true;
        o.ca = &ca;
        o.http2 = true;
        o.limitRate = 256 * 1024; // per request: all are in flight for seconds
        auto web = site(served.path(), o);
        QVERIFY(web->isRunning());
        QTemporaryDir local;
        Fleet fleet(local.path(), QUrl(web->baseUrl() + "v3/"), 24, settings(1));
        fleet.spoiled = big[5].name;
        fleet.run(big);
        QVERIFY(QTest::qWaitFor(
            [&] {
                quint64 done = 0;
                fleet.streams[3]->getProgress(&done, nullptr);
                return done > 0;
            },
            waitMs));
        for (int i : {1, 2, 3, 4})
            fleet.streams[size_t(i)]->cancel();
        QVERIFY(
            QTest::qWaitFor([&] { return fleet.finished + fleet.errors.size() >= 20; }, waitMs));
        QCOMPARE(fleet.finished, 19);
        QCOMPARE(fleet.errors.size(), 1);
        QVERIFY2(fleet.errors.first().contains(QStringLiteral("Wrong checksum")),
                 qPrintable(fleet.errors.first()));
        for (int i = 0; i < 24; ++i) {
            const QString path = QDir(local.path()).filePath(big[size_t(i)].name);
            const bool absent = i == 5 || (i >= 1 && i <= 4);
            if (absent)
                QVERIFY2(!QFile::exists(path), qPrintable(path));
            else
                QCOMPARE(fileMd5(path), big[size_t(i)].md5);
        }
        QCOMPARE(NginxServer::connectionsOf(web->accessLogLines()).size(), 1);
    }

    // Big files among many small ones take connections of their own while
    // one is left to the rest; the host never sees more than allowed.
    void bigFilesTakeConnectionsOfTheirOwn()
    {
        const qint64 big = HttpConnection::ownConnectionBytes;
        std::vector<TestFile> files;
        for (int i = 0; i < 3; ++i) {
            const QString name = QStringLiteral("own/big%1.bin").arg(i);
            files.push_back(
                {name, big, makeTestFile(served.filePath("v3/" + name), big, quint32(700 + i))});
        }
        files.insert(files.end(), smallFiles.begin(), smallFiles.begin() + 60);
        NginxServer::Options o;
        o.https = true;
        o.ca = &ca;
        o.http2 = true;
        auto web = site(served.path(), o);
        QVERIFY(web->isRunning());
        QTemporaryDir local;
        Fleet fleet(local.path(), QUrl(web->baseUrl() + "v3/"), 16, settings(3));
        fleet.run(files);
        QVERIFY(fleet.waitDone());
        QVERIFY2(fleet.errors.isEmpty(), qPrintable(fleet.errors.join('\n')));
        verifyAll(local.path(), files);
        const QStringList lines = web->accessLogLines();
        QCOMPARE(NginxServer::protocolsOf(lines), QSet<QString>{QStringLiteral("HTTP/2.0")});
        QVERIFY2(NginxServer::connectionsOf(lines).size() <= 3, qPrintable(lines.join('\n')));
        // The big files did not all go through one connection (as they do
        // when every transfer waits to share the first).
        QSet<QString> bigOn;
        for (const QString &line : lines) {
            if (line.contains(QStringLiteral("/own/big")))
                bigOn.insert(line.section(QStringLiteral("connection="), 1));
        }
        QVERIFY2(bigOn.size() >= 2, qPrintable(lines.join('\n')));
    }

    // 256 transfers in flight at once on few connections take neither a
    // thread each nor more memory than the bound.
    void manyInFlightStayLean()
    {
        std::vector<TestFile> files;
        for (int i = 0; i < 512; ++i) {
            const QString name = QStringLiteral("lean/l%1.bin").arg(i);
            files.push_back(
                {name, 128 * 1024,
                 makeTestFile(served.filePath("v3/" + name), 128 * 1024, quint32(2000 + i))});
        }
        NginxServer::Options o;
        o.https = true;
        o.ca = &ca;
        o.http2 = true;
        o.limitRate = 512 * 1024; // each file takes a quarter second
        auto web = site(served.path(), o);
        QVERIFY(web->isRunning());
        QTemporaryDir local;
        Fleet fleet(local.path(), QUrl(web->baseUrl() + "v3/"), 256, settings(4));
        int peakThreads = 0;
        QTimer sampler;
        QObject::connect(&sampler, &QTimer::timeout,
                         [&] { peakThreads = qMax(peakThreads, statusValue("Threads:")); });
        sampler.start(50);
        fleet.run(files);
        QVERIFY(fleet.waitDone());
        QVERIFY2(fleet.errors.isEmpty(), qPrintable(fleet.errors.join('\n')));
        verifyAll(local.path(), files);
        const QStringList lines = web->accessLogLines();
        QVERIFY2(NginxServer::connectionsOf(lines).size() <= 4, qPrintable(lines.last()));
        QVERIFY2(peakThreads < 32, qPrintable(QString::number(peakThreads)));
        const int peakKb = statusValue("VmHWM:");
        qInfo("peak RSS %d kB, %d threads", peakKb, peakThreads);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        QVERIFY2(peakKb < 120 * 1024, qPrintable(QString::number(peakKb)));
#endif
    }

    // A front that compresses whatever a request does not refuse: files and
    // lists still come as stored.
    void compressingFront()
    {
        NginxServer::Options back;
        back.extraConfig =
            QStringLiteral("gzip on; gzip_types *; gzip_min_length 0; gzip_http_version 1.0;");
        auto origin = site(served.path(), back);
        QVERIFY(origin->isRunning());
        NginxServer::Options front;
        // No Accept-Encoding means any coding is welcome.
        front.httpConfig = QStringLiteral(
            "map $http_accept_encoding $kvl_coding { \"\" gzip; default $http_accept_encoding; }");
        front.extraConfig = QStringLiteral("location / { proxy_pass http://127.0.0.1:%1; "
                                           "proxy_set_header Accept-Encoding $kvl_coding; }")
                                .arg(origin->port());
        auto web = site(served.path(), front);
        QVERIFY(web->isRunning());
        QByteArray headers;
        QVERIFY(runTool("curl",
                        {"-sS", "--noproxy", "*", "-o", "/dev/null", "-D", "-",
                         web->baseUrl() + "v3/" + smallFiles[0].name},
                        &headers)
                    .isEmpty());
        QVERIFY2(headers.toLower().contains("content-encoding: gzip"), headers.constData());

        QTemporaryDir local;
        const std::vector<TestFile> some(smallFiles.begin(), smallFiles.begin() + 3);
        Fleet fleet(local.path(), QUrl(web->baseUrl() + "v3/"), 2, settings(0));
        fleet.run(some);
        QVERIFY(fleet.waitDone());
        QVERIFY2(fleet.errors.isEmpty(), qPrintable(fleet.errors.join('\n')));
        verifyAll(local.path(), some);
        // Without a checksum (a list): the bytes as stored, not the coding.
        TestFile list = smallFiles[7];
        list.md5.clear();
        Fleet lists(local.path(), QUrl(web->baseUrl() + "v3/"), 1, settings(0));
        lists.run({list});
        QVERIFY(lists.waitDone());
        QVERIFY2(lists.errors.isEmpty(), qPrintable(lists.errors.join('\n')));
        QCOMPARE(fileMd5(QDir(local.path()).filePath(list.name)), smallFiles[7].md5);
    }
};

QTEST_GUILESS_MAIN(TestHttp2Streams)
#include "tst_http2streams.moc"
