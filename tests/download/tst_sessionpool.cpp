// Mirrors as a pool, on the default retries and pauses (5, 15 s): a closed
// port, a silent server and a slow site beside a good nginx. Where each file
// came from is read from the servers' own logs, and the time shows a wrong
// choice: a pause of 15 s or a stall limit of 60 s would exceed it.

#include "core/randomgenerator.h"
#include "tests/fixtures/faultserver.h"
#include "tests/fixtures/fixturesupport.h"
#include "tests/fixtures/nginxserver.h"
#include "tests/fixtures/testca.h"
#include "tests/support/sessiontestsupport.h"

#include <QDirIterator>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

namespace
{
const QString version = "12";

TestProduct product(int count, int size)
{
    TestProduct made;
    for (int i = 0; i < count; ++i)
        made.addPlain("bin", QString("f%1").arg(i, 2, 10, QChar('0')),
                      patternBytes(size + i, 700 + static_cast<quint32>(i)));
    return made;
}

// The file requests of an nginx log ("/12/bin/f03"), without the list.
QStringList fileRequests(const NginxServer &server)
{
    QStringList paths;
    for (const QString &path : server.requestedPaths()) {
        if (path.startsWith("/12/bin/"))
            paths << path;
    }
    return paths;
}
} // namespace

class TestSessionPool : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { seedRandomGenerator(5); }
    void badMirrorBesideAGoodOne_data();
    void badMirrorBesideAGoodOne();
    void slowMirrorFirst();
    void singleMirrorRetriesAsBefore();
    void queuedTransfersAreNoFault();
    void slowLastFileIsCopied_data();
    void slowLastFileIsCopied();
};

void TestSessionPool::badMirrorBesideAGoodOne_data()
{
    QTest::addColumn<QString>("kind"); // "closed" port or "silent" server
    QTest::addColumn<bool>("badFirst");
    QTest::addColumn<int>("limitMs");
    QTest::newRow("closed port first") << "closed" << true << 4000;
    QTest::newRow("closed port second") << "closed" << false << 4000;
    // The list waits 5 s for a first byte before it is asked elsewhere.
    QTest::newRow("silent server first") << "silent" << true << 9000;
    QTest::newRow("silent server second") << "silent" << false << 9000;
}

void TestSessionPool::badMirrorBesideAGoodOne()
{
    QFETCH(QString, kind);
    QFETCH(bool, badFirst);
    QFETCH(int, limitMs);
    QTemporaryDir work;
    QVERIFY(work.isValid());
    const TestProduct files = product(40, 20000);
    QVERIFY(files.publish(work.filePath("mirror"), version, "client_linux_amd64"));
    NginxServer good(work.filePath("mirror"));
    FaultServer faults(work.filePath("mirror"));
    QVERIFY2(good.start(), qPrintable(good.errorString()));
    QVERIFY2(faults.start(), qPrintable(faults.errorString()));
    const QString bad = kind == "closed" ? QString("http://127.0.0.1:%1/").arg(findFreePort())
                                         : faults.url("stall/");

    SessionProbe probe(work.filePath("client"));
    probe.setMirrors(badFirst ? QList<SessionProbe::Mirror>{{bad}, {good.baseUrl()}}
                              : QList<SessionProbe::Mirror>{{good.baseUrl()}, {bad}});
    probe.setUpdateIni("[update]\nstreams=4\n");
    QElapsedTimer clock;
    clock.start();
    QVERIFY(probe.start(version));
    const int badIndex = badFirst ? 0 : 1;
    // A stream that takes up the bad mirror again after it failed (it is
    // healthy again only once it delivers), while the good one is healthy.
    QStringList offences;
    QVector<int> last(4, -1);
    int retries = 0;
    connect(probe.session(), &ProductDownloadSession::streamRetrying, this, [&] { ++retries; });
    connect(probe.session(), &ProductDownloadSession::message, this, [&] {
        const ProductDownloadSession *session = probe.session();
        for (int s = 0; s < session->getStreamRecordCount() && s < last.size(); ++s) {
            const int m = session->getStreamMirrorIndex(s);
            if (m == badIndex && m != last[s] && !session->mirrorPool().isHealthy(badIndex))
                offences << QString("stream %1 back on the bad mirror").arg(s);
            last[s] = m;
        }
    });
    QString from;
    connect(probe.session(), &ProductDownloadSession::mirrorAbandoned, this,
            [&](const QString &gone) { from = gone; });
    QVERIFY2(probe.waitForEnd(120000), qPrintable(probe.log.join('\n')));
    QCOMPARE(probe.finished, 1);
    QVERIFY2(clock.elapsed() < limitMs, qPrintable(QString::number(clock.elapsed())));
    QVERIFY2(offences.isEmpty(), qPrintable(offences.join('\n')));
    QCOMPARE(retries, 0);
    // A silent second mirror may lose its streams to the faster one before
    // its silence counts as a failure.
    if (badFirst || kind == "closed")
        QVERIFY2(from.startsWith(QUrl(bad).toDisplayString()), qPrintable(from));
    else
        QVERIFY2(from.isEmpty() || from.startsWith(QUrl(bad).toDisplayString()), qPrintable(from));
    // Every file came from the good mirror, and each once.
    QStringList served = fileRequests(good);
    served.removeDuplicates();
    QCOMPARE(served.size(), files.files().size());
    if (kind == "silent") {
        // At most one request per stream reached the silent server before
        // it was given up.
        QVERIFY2(faults.requestLines().size() <= 4, qPrintable(faults.requestLines().join('\n')));
    }
    for (const ProductFile &f : files.files())
        QVERIFY(readBytes(probe.downloadDir() + "/" + f.publishedPath()) == f.content);
}

void TestSessionPool::slowMirrorFirst()
{
    // 256 KB/s per connection: the slow site alone would take 12 s.
    QTemporaryDir work;
    QVERIFY(work.isValid());
    const TestProduct files = product(12, 1000000);
    QVERIFY(files.publish(work.filePath("mirror"), version, "client_linux_amd64"));
    NginxServer::Options limited;
    limited.limitRate = 256 * 1024;
    NginxServer slow(work.filePath("mirror"), limited);
    NginxServer fast(work.filePath("mirror"));
    QVERIFY2(slow.start(), qPrintable(slow.errorString()));
    QVERIFY2(fast.start(), qPrintable(fast.errorString()));

    SessionProbe probe(work.filePath("client"));
    probe.setMirrors({{slow.baseUrl()}, {fast.baseUrl()}});
    probe.setUpdateIni("[update]\nstreams=4\n");
    QElapsedTimer clock;
    clock.start();
    QVERIFY(probe.start(version));
    QVERIFY2(probe.waitForEnd(60000), qPrintable(probe.log.join('\n')));
    QCOMPARE(probe.finished, 1);
    QVERIFY2(clock.elapsed() < 4000, qPrintable(QString::number(clock.elapsed())));
    // The slow site got the list and a first round of files at most; nginx
    // logs a request cut short too.
    QVERIFY2(fileRequests(slow).size() <= 4, qPrintable(fileRequests(slow).join('\n')));
    for (const ProductFile &f : files.files())
        QVERIFY(readBytes(probe.downloadDir() + "/" + f.publishedPath()) == f.content);
}

void TestSessionPool::singleMirrorRetriesAsBefore()
{
    // One mirror that fails each request twice: the stream waits and
    // repeats there, as many times as the mirror's retries allow.
    QTemporaryDir work;
    QVERIFY(work.isValid());
    const TestProduct files = product(2, 3000);
    QVERIFY(files.publish(work.filePath("mirror"), version, "client_linux_amd64"));
    FaultServer faults(work.filePath("mirror"));
    QVERIFY2(faults.start(), qPrintable(faults.errorString()));

    SessionProbe probe(work.filePath("client"));
    probe.setMirrors({{faults.url("fail/k1/2/"), 5, 1}});
    probe.setUpdateIni("[update]\nstreams=1\n");
    QVector<int> attempts;
    QVERIFY(probe.start(version));
    connect(probe.session(), &ProductDownloadSession::streamRetrying, this,
            [&](int, int attempt) { attempts << attempt; });
    QVERIFY2(probe.waitForEnd(60000), qPrintable(probe.log.join('\n')));
    QCOMPARE(probe.finished, 1);
    QCOMPARE(attempts.mid(0, 2), (QVector<int>{2, 3}));
    QVERIFY(probe.log.indexOf(QRegularExpression("change mirror")) < 0);
}

void TestSessionPool::queuedTransfersAreNoFault()
{
    // Two HTTPS mirrors that speak HTTP/1.1 only: an HTTPS mirror list brings
    // many slots, most of which wait for one of the two connections per host
    // for longer than the silence limit. Waiting is no fault of a mirror.
    QTemporaryDir work;
    QVERIFY(work.isValid());
    const TestProduct files = product(16, 600000);
    QVERIFY(files.publish(work.filePath("mirror"), version, "client_linux_amd64"));
    TestCa ca;
    QVERIFY2(ca.create(), qPrintable(ca.errorString()));
    NginxServer::Options tls;
    tls.https = true;
    tls.ca = &ca;
    tls.limitRate = 200 * 1024;
    NginxServer first(work.filePath("mirror"), tls);
    NginxServer second(work.filePath("mirror"), tls);
    QVERIFY2(first.start(), qPrintable(first.errorString()));
    QVERIFY2(second.start(), qPrintable(second.errorString()));

    SessionProbe probe(work.filePath("client"));
    probe.setMirrors({{first.baseUrl()}, {second.baseUrl()}});
    probe.setUpdateIni("[update]\nstreams=2\ninflight=16\ncacert=" + ca.caBundlePath().toUtf8() +
                       "\n");
    QVERIFY(probe.start(version));
    QString abandoned;
    connect(probe.session(), &ProductDownloadSession::mirrorAbandoned, this,
            [&](const QString &gone) { abandoned = gone; });
    QVERIFY2(probe.waitForEnd(120000), qPrintable(probe.log.join('\n')));
    QCOMPARE(probe.finished, 1);
    QVERIFY2(abandoned.isEmpty(), qPrintable(abandoned));
    int moves = 0;
    for (const QString &line : probe.log) {
        QVERIFY2(!line.contains("received nothing"), qPrintable(probe.log.join('\n')));
        // A copy near the end asks too.
        moves += line.contains("change mirror") || line.contains(" also fetches ");
    }
    // A move or a copy for speed between two mirrors alike is rare; a queued
    // transfer taken for a slow one would move every few hundred milliseconds.
    QVERIFY2(moves <= 4, qPrintable(probe.log.join('\n')));
    QVERIFY(fileRequests(first).size() + fileRequests(second).size() <=
            files.files().size() + moves);
    for (const ProductFile &f : files.files())
        QVERIFY(readBytes(probe.downloadDir() + "/" + f.publishedPath()) == f.content);
}

void TestSessionPool::slowLastFileIsCopied_data()
{
    QTest::addColumn<bool>("copyGood"); // the fast mirror serves the big file's bytes
    QTest::addColumn<bool>("slowGoes"); // the slow site stops once the copy is under way
    QTest::addColumn<qint64>("fastRate");
    QTest::addColumn<int>("fromMs");
    QTest::addColumn<int>("toMs");
    // The slow site alone needs 8 s for the big file.
    QTest::newRow("the copy wins") << true << false << qint64(0) << 0 << 3500;
    QTest::newRow("the copy fails its check, the slow one ends")
        << false << false << qint64(0) << 7000 << 30000;
    // The copy, 2 s at 4 MB/s, carries the file alone: it is not handed out again.
    QTest::newRow("the slow site goes while the copy runs")
        << true << true << qint64(4000000) << 1500 << 6000;
}

void TestSessionPool::slowLastFileIsCopied()
{
    // The big file goes first to the slow site, and the small ones are done
    // before a move could take it: near the end an idle stream fetches it
    // from the fast site as well.
    QFETCH(bool, copyGood);
    QFETCH(bool, slowGoes);
    QFETCH(qint64, fastRate);
    QFETCH(int, fromMs);
    QFETCH(int, toMs);
    QTemporaryDir work;
    QVERIFY(work.isValid());
    TestProduct files;
    const QByteArray big = patternBytes(8 * 1000 * 1000, 31);
    files.addPlain("bin", "a_big", big);
    for (int i = 0; i < 6; ++i)
        files.addPlain("bin", QString("f%1").arg(i), patternBytes(50000 + i, 40 + i));
    QVERIFY(files.publish(work.filePath("slow"), version, "client_linux_amd64"));
    QVERIFY(files.publish(work.filePath("fast"), version, "client_linux_amd64"));
    if (!copyGood)
        QVERIFY(writeBytes(work.filePath("fast/12/bin/a_big"), patternBytes(big.size(), 32)));
    NginxServer::Options limited;
    limited.limitRate = 1000 * 1000;
    NginxServer slow(work.filePath("slow"), limited);
    NginxServer::Options fastOptions;
    fastOptions.limitRate = fastRate;
    NginxServer fast(work.filePath("fast"), fastOptions);
    QVERIFY2(slow.start(), qPrintable(slow.errorString()));
    QVERIFY2(fast.start(), qPrintable(fast.errorString()));

    SessionProbe probe(work.filePath("client"));
    probe.setMirrors({{slow.baseUrl()}, {fast.baseUrl()}});
    // Streams 0 and 1 start on the slow site, stream 2 on the fast one.
    probe.setUpdateIni("[update]\nstreams=3\n");
    QElapsedTimer clock;
    clock.start();
    QVERIFY(probe.start(version));
    if (slowGoes) {
        connect(probe.session(), &ProductDownloadSession::message, this, [&](const QString &line) {
            if (line.contains(" also fetches "))
                QTimer::singleShot(0, this, [&] { slow.stop(); });
        });
    }
    QVERIFY2(probe.waitForEnd(60000), qPrintable(probe.log.join('\n')));
    const qint64 elapsed = clock.elapsed();
    QCOMPARE(probe.finished, 1);
    QCOMPARE(fast.requestedPaths().count("/12/bin/a_big"), 1);
    QVERIFY2(elapsed >= fromMs && elapsed < toMs,
             qPrintable(QString::number(elapsed) + "\n" + probe.log.join('\n')));
    QVERIFY2(!probe.log
                  .filter(QRegularExpression("^Stream \\d also fetches a_big from " +
                                             QRegularExpression::escape(fast.baseUrl())))
                  .isEmpty(),
             qPrintable(probe.log.join('\n')));
    // Both sites were asked for it; nginx logs the request cut short too.
    // nginx stopped on the way logs no request it was still serving.
    const QString path = "/12/bin/a_big";
    const QStringList slowLines = slow.accessLogLines().filter("GET " + path + " ");
    QCOMPARE(slowLines.size(), slowGoes ? 0 : 1);
    if (!slowGoes) {
        const qint64 slowBytes = slowLines.first().section(' ', 3, 3).toLongLong();
        QVERIFY2(copyGood ? slowBytes < big.size() : slowBytes == big.size(),
                 qPrintable(slowLines.first()));
    }
    for (const ProductFile &f : files.files())
        QVERIFY(readBytes(probe.downloadDir() + "/" + f.publishedPath()) == f.content);
    // The copy that lost, or the part of the slow one, is gone.
    QDirIterator left(probe.downloadDir(), QDir::Files, QDirIterator::Subdirectories);
    QStringList names;
    while (left.hasNext())
        names << QFileInfo(left.next()).fileName();
    names.sort();
    QCOMPARE(names,
             (QStringList{"a_big", "client_linux_amd64.ini", "f0", "f1", "f2", "f3", "f4", "f5"}));
}

QTEST_GUILESS_MAIN(TestSessionPool)
#include "tst_sessionpool.moc"
