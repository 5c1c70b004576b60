// The bandwidth limit of update.ini ("maxspeed", KB/s for the whole
// download): how it is read, and that a short download keeps roughly to it
// over HTTP, FTP and a proxy. The exact figures are bench_bandwidth's.
#include "tests/fixtures/nginxserver.h"
#include "tests/fixtures/squidproxy.h"
#include "tests/fixtures/vsftpdserver.h"
#include "tests/support/sessiontestsupport.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace
{
const QString clientType = "client_linux_amd64";
} // namespace

class TestSessionBandwidth : public QObject
{
    Q_OBJECT

private slots:
    void readsTheLimit_data();
    void readsTheLimit();
    void limitIsRoughlyHeld_data();
    void limitIsRoughlyHeld();
};

void TestSessionBandwidth::readsTheLimit_data()
{
    QTest::addColumn<QByteArray>("updateIni");
    QTest::addColumn<qint64>("bytesPerSecond");
    QTest::newRow("absent") << QByteArray("[update]\n") << qint64(0);
    QTest::newRow("2000 KB/s") << QByteArray("[update]\nmaxspeed=2000\n") << qint64(2000000);
    QTest::newRow("0: unlimited") << QByteArray("[update]\nmaxspeed=0\n") << qint64(0);
    QTest::newRow("not a number") << QByteArray("[update]\nmaxspeed=fast\n") << qint64(0);
    QTest::newRow("negative") << QByteArray("[update]\nmaxspeed=-5\n") << qint64(0);
    QTest::newRow("beyond 64 bits of bytes")
        << QByteArray("[update]\nmaxspeed=18446744073709551\n") << qint64(0);
    QTest::newRow("other group") << QByteArray("[current]\nmaxspeed=10\n") << qint64(0);
}

void TestSessionBandwidth::readsTheLimit()
{
    QFETCH(QByteArray, updateIni);
    QFETCH(qint64, bytesPerSecond);
    QTemporaryDir dir;
    SessionProbe probe(dir.path());
    probe.setMirrors({{"http://127.0.0.1:1/"}});
    probe.setUpdateIni(updateIni);
    QVERIFY(probe.start("1", clientType));
    QCOMPARE(probe.session()->getMaxSpeed(), bytesPerSecond);
    QCOMPARE(probe.session()->getTransferSettings().maxReceiveSpeed, bytesPerSecond);
}

void TestSessionBandwidth::limitIsRoughlyHeld_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("streams");
    QTest::newRow("HTTP, 3 streams") << "http" << 3;
    QTest::newRow("HTTP through squid, 2 streams") << "squid" << 2;
    QTest::newRow("FTP, 3 streams") << "ftp" << 3;
    QTest::newRow("FTP, 1 stream") << "ftp" << 1;
}

void TestSessionBandwidth::limitIsRoughlyHeld()
{
    QFETCH(QString, kind);
    QFETCH(int, streams);
    QTemporaryDir work;
    const QString mirror = work.filePath("mirror");
    TestProduct product;
    // Files of different sizes, so that streams start and end at different
    // times and the limit is divided anew.
    const int sizes[] = {700000, 300000, 500000, 400000, 100000};
    qint64 total = 0;
    for (int i = 0; i < 5; ++i) {
        product.addPlain("bin", QString("f%1.bin").arg(i), patternBytes(sizes[i], quint32(i)));
        total += sizes[i];
    }
    QVERIFY(product.publish(mirror, "1", clientType));

    std::unique_ptr<NginxServer> web;
    std::unique_ptr<VsftpdServer> ftp;
    std::unique_ptr<SquidProxy> proxy;
    QString url;
    if (kind == "ftp") {
        ftp = std::make_unique<VsftpdServer>(mirror);
        QVERIFY2(ftp->start(), qPrintable(ftp->errorString()));
        url = ftp->baseUrl();
    } else {
        web = std::make_unique<NginxServer>(mirror);
        QVERIFY2(web->start(), qPrintable(web->errorString()));
        url = web->baseUrl();
    }
    const qint64 limitKB = 500;
    QByteArray updateIni = "[update]\nstreams=" + QByteArray::number(streams) +
                           "\nmaxspeed=" + QByteArray::number(limitKB) + "\n";
    if (kind == "squid") {
        proxy = std::make_unique<SquidProxy>();
        QVERIFY2(proxy->start(), qPrintable(proxy->errorString()));
        updateIni += "proxy=" + proxy->proxyUrl().toUtf8() + "\n";
    }

    SessionProbe probe(work.filePath("session"));
    probe.setMirrors({{url}});
    probe.setUpdateIni(updateIni);
    QElapsedTimer timer;
    timer.start();
    QVERIFY(probe.start("1", clientType));
    QVERIFY(probe.waitForEnd(60000));
    const double seconds = (timer.elapsed() - 150) / 1000.0;
    QCOMPARE(probe.finished, 1);
    QVERIFY2(probe.violations.isEmpty(), qPrintable(probe.violations.join('\n')));

    // 2 MB at 500 KB/s take 4 s. Without the limit the loopback takes a
    // fraction of a second; a limit held per stream instead of for the
    // whole download would take a third of the time (with 3 streams).
    const double rateKB = total / 1000.0 / seconds;
    QVERIFY2(rateKB < limitKB * 1.4,
             qPrintable(QString("%1 KB/s in %2 s").arg(rateKB, 0, 'f', 0).arg(seconds)));
    if (proxy)
        QVERIFY(proxy->accessLogLines().join('\n').contains("/1/bin/f0.bin"));
}

QTEST_GUILESS_MAIN(TestSessionBandwidth)
#include "tst_sessionbandwidth.moc"
