// Large files in Range parts from several mirrors at once, against real
// nginx (limit_rate, so that the parts overlap) and vsftpd (REST): the parts
// land as the right file, parts that disagree end in a whole fetch, a killed
// run leaves the next one only the missing parts (read from the server's own
// log), and a transfer moved to a faster mirror goes on from its bytes.

#include "core/randomgenerator.h"
#include "download/partrecord.h"
#include "download/segmentplan.h"
#include "tests/fixtures/nginxserver.h"
#include "tests/fixtures/testca.h"
#include "tests/fixtures/vsftpdserver.h"
#include "tests/support/sessiontestsupport.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

namespace
{
const QString version = "7";
// Four parts of 18 MiB for two or four streams.
constexpr int bigSize = 72 * 1024 * 1024;

TestProduct bigProduct(const QByteArray &big, bool withSmall = true)
{
    TestProduct made;
    made.addPlain("bin", "big", big);
    if (withSmall)
        made.addPlain("bin", "small", patternBytes(30000, 3));
    return made;
}

// Body bytes nginx sent for the big file, and the ranges asked for.
qint64 bigBytes(const NginxServer &server, QStringList *ranges = nullptr)
{
    qint64 bytes = 0;
    for (const QString &line : server.accessLogLines()) {
        const QStringList words = line.split(' ');
        if (words.size() < 5 || words[1] != "/7/bin/big")
            continue;
        bytes += words[3].toLongLong();
        if (ranges)
            *ranges << words[4];
    }
    return bytes;
}

NginxServer::Options limited(qint64 rate)
{
    NginxServer::Options options;
    options.limitRate = rate;
    return options;
}
} // namespace

class TestSessionParts : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void partsFromMirrors_data();
    void partsFromMirrors();
    void killedRunFetchesOnlyTheRest();
    void movedTransferContinues();
    void multiplexedSlotsAreNoConnections();
    void partSizes_data();
    void partSizes();
    void splitRule_data();
    void splitRule();

private:
    QByteArray big;
};

void TestSessionParts::initTestCase()
{
    seedRandomGenerator(9);
    big = patternBytes(bigSize, 41);
}

void TestSessionParts::partsFromMirrors_data()
{
    QTest::addColumn<QString>("second"); // "nginx", "corrupt", "noranges" nginx or "ftp"
    QTest::newRow("two nginx") << "nginx";
    QTest::newRow("second mirror sends files only whole") << "noranges";
    QTest::newRow("second mirror serves other bytes") << "corrupt";
    QTest::newRow("nginx and vsftpd (REST)") << "ftp";
}

void TestSessionParts::partsFromMirrors()
{
    QFETCH(QString, second);
    QTemporaryDir work;
    QVERIFY(work.isValid());
    const TestProduct product = bigProduct(big);
    QVERIFY(product.publish(work.filePath("a"), version, "client_linux_amd64"));
    QVERIFY(product.publish(work.filePath("b"), version, "client_linux_amd64"));
    if (second == "corrupt") {
        // Same length, same list: only the hash of the whole tells.
        QByteArray other = big;
        for (int at = 1000; at < bigSize; at += 1024 * 1024)
            other[at] = static_cast<char>(other[at] ^ 0x5a);
        QVERIFY(writeBytes(work.filePath("b/7/bin/big"), other));
    }
    NginxServer first(work.filePath("a"), limited(40 * 1000 * 1000));
    QVERIFY2(first.start(), qPrintable(first.errorString()));
    NginxServer::Options options = limited(40 * 1000 * 1000);
    if (second == "noranges")
        options.extraConfig = "max_ranges 0;";
    NginxServer web(work.filePath("b"), options);
    VsftpdServer ftp(work.filePath("b"));
    if (second == "ftp")
        QVERIFY2(ftp.start(), qPrintable(ftp.errorString()));
    else
        QVERIFY2(web.start(), qPrintable(web.errorString()));

    SessionProbe probe(work.filePath("client"));
    probe.setMirrors({{first.baseUrl()}, {second == "ftp" ? ftp.baseUrl() : web.baseUrl()}});
    probe.setUpdateIni("[update]\nstreams=4\n");
    QVERIFY(probe.start(version));
    QVERIFY2(probe.waitForEnd(120000), qPrintable(probe.log.join('\n')));
    QCOMPARE(probe.finished, 1);
    QVERIFY2(probe.violations.isEmpty(), qPrintable(probe.violations.join('\n')));
    const QString copy = probe.downloadDir() + "/bin/big";
    QCOMPARE(md5Hex(readBytes(copy)), md5Hex(big));
    QCOMPARE(PartRecord::read(copy, bigSize, md5Hex(big), nullptr), PartRecord::State::None);
    QVERIFY2(probe.log.contains("big is fetched in parts"), qPrintable(probe.log.join('\n')));

    QStringList ranges;
    const qint64 fromFirst = bigBytes(first, &ranges);
    QVERIFY2(!ranges.isEmpty() && ranges.first().startsWith("range=bytes="),
             qPrintable(ranges.join('\n')));
    if (second == "ftp") {
        // vsftpd logs a transfer stopped at the end of its part as well.
        QVERIFY2(ftp.transferredPaths().contains("/7/bin/big"),
                 qPrintable(ftp.accessLogLines().join('\n')));
        return;
    }
    const qint64 fromSecond = bigBytes(web);
    if (second == "noranges") {
        // Each part asked of it came whole, until the file was fetched whole.
        QVERIFY2(probe.log.filter("the server sent the whole file for a part of it").size() > 0,
                 qPrintable(probe.log.join('\n')));
        return;
    }
    QVERIFY2(fromSecond > 0, "the second mirror served no part");
    const bool refetched = probe.log.contains("The parts of big do not match its checksum; it is "
                                              "fetched whole");
    QCOMPARE(refetched, second == "corrupt");
    if (second == "nginx")
        QCOMPARE(fromFirst + fromSecond, qint64(bigSize));
}

void TestSessionParts::killedRunFetchesOnlyTheRest()
{
    QTemporaryDir work;
    QVERIFY(work.isValid());
    // The big file alone, so that two streams split it.
    QVERIFY(bigProduct(big, false).publish(work.filePath("m"), version, "client_linux_amd64"));
    // Two streams at 20 MB/s: parts of 18 MiB, synced every 8 MiB.
    NginxServer web(work.filePath("m"), limited(20 * 1000 * 1000));
    QVERIFY2(web.start(), qPrintable(web.errorString()));
    const QString client = work.filePath("client");
    const QString copy = client + "/download/bin/big";
    const QString md5 = md5Hex(big);
    PartRecord record;
    {
        SessionProbe probe(client);
        probe.setMirrors({{web.baseUrl()}});
        probe.setUpdateIni("[update]\nstreams=2\n");
        QVERIFY(probe.start(version));
        // The run dies, as if killed, once a part under way has synced
        // bytes noted: the session goes without a cancel.
        const auto partlyIn = [&] {
            if (PartRecord::read(copy, bigSize, md5, &record) != PartRecord::State::Valid)
                return false;
            for (int i = 0; i < record.partCount(); ++i) {
                if (!record.isDone(i) && record.bytesIn(i) > 0)
                    return true;
            }
            return false;
        };
        QTRY_VERIFY_WITH_TIMEOUT(partlyIn(), 30000);
        delete probe.session();
    }
    QCOMPARE(PartRecord::read(copy, bigSize, md5, &record), PartRecord::State::Valid);
    qint64 missing = 0;
    for (int i = 0; i < record.partCount(); ++i)
        missing += record.partEnd(i) - record.partStart(i) - record.bytesIn(i);
    QVERIFY(missing > 0 && missing < bigSize);
    // nginx logs the cut transfers once it notices the closed connections.
    QTest::qWait(1000);
    const qint64 before = bigBytes(web);

    SessionProbe again(client);
    again.setMirrors({{web.baseUrl()}});
    again.setUpdateIni("[update]\nstreams=2\n");
    QVERIFY(again.start(version));
    QVERIFY2(again.waitForEnd(120000), qPrintable(again.log.join('\n')));
    QCOMPARE(again.finished, 1);
    QCOMPARE(md5Hex(readBytes(copy)), md5);
    QCOMPARE(bigBytes(web) - before, missing);
}

void TestSessionParts::movedTransferContinues()
{
    // A file below the part threshold, on a mirror that goes away in the
    // middle: the transfer moves to the other mirror with its bytes.
    QTemporaryDir work;
    QVERIFY(work.isValid());
    const QByteArray middle = patternBytes(12 * 1024 * 1024, 77);
    TestProduct product;
    product.addPlain("bin", "big", middle);
    QVERIFY(product.publish(work.filePath("m"), version, "client_linux_amd64"));
    // One tree: both mirrors name the file's version alike (ETag).
    NginxServer slow(work.filePath("m"), limited(2 * 1000 * 1000));
    NginxServer fast(work.filePath("m"));
    QVERIFY2(slow.start(), qPrintable(slow.errorString()));
    QVERIFY2(fast.start(), qPrintable(fast.errorString()));
    SessionProbe probe(work.filePath("client"));
    probe.setMirrors({{slow.baseUrl()}, {fast.baseUrl()}});
    // Stream 0 takes the list and the file on the first mirror.
    probe.setUpdateIni("[update]\nstreams=1\n");
    QVERIFY(probe.start(version));
    const QString copy = probe.downloadDir() + "/bin/big";
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(copy).size() >= 4 * 1024 * 1024, 20000);
    QVERIFY2(probe.finished == 0, "the file came from the fast mirror first");
    slow.stop();
    QVERIFY2(probe.waitForEnd(60000), qPrintable(probe.log.join('\n')));
    QCOMPARE(probe.finished, 1);
    QCOMPARE(md5Hex(readBytes(copy)), md5Hex(middle));
    QStringList ranges;
    const qint64 fromFast = bigBytes(fast, &ranges);
    QVERIFY2(fromFast > 0 && fromFast <= middle.size() - 4 * 1024 * 1024,
             qPrintable(QString::number(fromFast) + '\n' + probe.log.join('\n')));
    QVERIFY2(ranges.contains(QString("range=bytes=%1-").arg(middle.size() - fromFast)),
             qPrintable(ranges.join('\n')));
}

// Over HTTP/2 one connection carries many transfers: two large files for
// two connections stay whole, however many of its slots stand idle.
void TestSessionParts::multiplexedSlotsAreNoConnections()
{
    QTemporaryDir work;
    QVERIFY(work.isValid());
    TestCa ca;
    QVERIFY2(ca.create(), qPrintable(ca.errorString()));
    TestProduct product;
    product.addPlain("bin", "big", big);
    product.addPlain("bin", "other", patternBytes(SegmentPlan::threshold, 12));
    QVERIFY(product.publish(work.filePath("m"), version, "client_linux_amd64"));
    NginxServer::Options options;
    options.https = true;
    options.http2 = true;
    options.ca = &ca;
    NginxServer web(work.filePath("m"), options);
    QVERIFY2(web.start(), qPrintable(web.errorString()));
    SessionProbe probe(work.filePath("client"));
    probe.setMirrors({{web.baseUrl()}});
    probe.setUpdateIni("[update]\nstreams=2\ninflight=8\ncacert=" + ca.caBundlePath().toUtf8() +
                       "\n");
    QVERIFY(probe.start(version));
    QVERIFY2(probe.waitForEnd(120000), qPrintable(probe.log.join('\n')));
    QCOMPARE(probe.finished, 1);
    QVERIFY2(probe.log.filter("is fetched in parts").isEmpty(), qPrintable(probe.log.join('\n')));
    QVERIFY2(web.accessLogLines().filter("range=bytes").isEmpty(),
             qPrintable(web.accessLogLines().join('\n')));
    QVERIFY(!web.accessLogLines().filter("HTTP/2.0").isEmpty());
}

void TestSessionParts::partSizes_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<int>("streams");
    QTest::addColumn<int>("parts");
    const qint64 mib = 1024 * 1024;
    QTest::newRow("200 MB, 4 streams: two rounds") << qint64(200 * 1000 * 1000) << 4 << 8;
    QTest::newRow("72 MiB, 2 streams") << 72 * mib << 2 << 4;
    QTest::newRow("64 MiB, 8 streams: parts of 16 MiB at least") << 64 * mib << 8 << 4;
    QTest::newRow("100 GiB: the record's limit") << 100 * 1024 * mib << 4 << 2048;
}

void TestSessionParts::partSizes()
{
    QFETCH(qint64, size);
    QFETCH(int, streams);
    QFETCH(int, parts);
    const PartRecord record(size, SegmentPlan::partSizeFor(size, streams), "00");
    QCOMPARE(record.partCount(), parts);
    QCOMPARE(record.partEnd(parts - 1), size);
}

void TestSessionParts::splitRule_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<int>("streams");
    QTest::addColumn<int>("queued"); // whole files waiting, the file itself included
    QTest::addColumn<int>("idle");
    QTest::addColumn<bool>("split");
    const qint64 big = SegmentPlan::threshold;
    QTest::newRow("one large file, four idle streams") << big << 4 << 1 << 4 << true;
    QTest::newRow("a file per stream stays whole") << big << 4 << 4 << 4 << false;
    QTest::newRow("small files still waiting") << big << 4 << 30 << 2 << false;
    QTest::newRow("near the end, two idle") << big << 4 << 1 << 2 << true;
    QTest::newRow("below the threshold") << big - 1 << 4 << 1 << 4 << false;
    QTest::newRow("one stream") << big << 1 << 1 << 1 << false;
}

void TestSessionParts::splitRule()
{
    QFETCH(qint64, size);
    QFETCH(int, streams);
    QFETCH(int, queued);
    QFETCH(int, idle);
    QFETCH(bool, split);
    QCOMPARE(SegmentPlan::worthSplitting(size, streams, queued, idle), split);
}

QTEST_GUILESS_MAIN(TestSessionParts)
#include "tst_sessionparts.moc"
