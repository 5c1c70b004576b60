// Updates from one published version to the next with the deltas kvl-publish
// made: the built updater, unattended, against real nginx (HTTP, HTTPS) and vsftpd, with a
// packed and a plain entry; bases changed by the user, deltas and indexes
// that lie or are damaged on the mirror, and runs killed on the way.
#include "tests/e2e/e2etestsupport.h"
#include "tests/e2e/installation.h"
#include "tests/fixtures/fixturesupport.h"
#include "tests/fixtures/nginxserver.h"
#include "tests/fixtures/testca.h"
#include "tests/fixtures/vsftpdserver.h"

#include "core/productfilelist.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QSettings>
#include <QTcpServer>
#include <QtTest>

#include <csignal>
#include <functional>
#include <memory>

namespace
{

// The packed file goes by three names: the path pack.dat in the index, the product tree and the
// delta's file name, pack.dat.gz among the whole files on the mirror, and pack.dat.gz again in the
// updater's "OK" lines.
const QString packed = "pack.dat"; // published as pack.dat.gz
const QString plain = "plain.bin";
QString deltaIni()
{
    return "/2/" + clientType + ".deltas.ini";
}

// Version 2 of a file: version 1 with a block rewritten and one inserted,
// `fresh` bytes of it that no compressor shrinks.
QByteArray changed(const QByteArray &old, quint32 seed, qint64 fresh = 0)
{
    // `old` must hold at least 96 KiB, or the block written from one third of it on would run past
    // the end. For 1 MiB the block covers bytes 349525 to 415060 and the insertion goes in at
    // 524288, so the two stay apart; that holds from 384 KiB up.
    QByteArray data = old;
    for (int i = 0; i < 64 * 1024; ++i)
        data[data.size() / 3 + i] = char((i * 31 + seed) & 0xff);
    QByteArray inserted(100 * 1024 + fresh, 0);
    for (int i = 0; i < 100 * 1024; ++i)
        inserted[i] = char((i * 7 + seed * 13) >> 3);
    // The generator is seeded, so the same arguments give the same bytes in every run, and a
    // delta's size doesn't vary with chance.
    QRandomGenerator random(seed);
    for (qint64 i = 100 * 1024; i < inserted.size(); ++i)
        inserted[i] = char(random.generate());
    data.insert(data.size() / 2, inserted);
    return data;
}

// The element of the index for a path, as a settings key prefix.
QString indexKey(QSettings &ini, const QString &path)
{
    // Returns the prefix of the first element whose path matches, or an empty string when there is
    // none. The caller has to tell the two apart, because an empty prefix still makes a valid key
    // at the top level of the file.
    const int count = ini.beginReadArray("deltas");
    QString found;
    for (int i = 0; i < count && found.isEmpty(); ++i) {
        ini.setArrayIndex(i);
        // QSettings counts array elements from 0 in setArrayIndex() but from 1 in the stored keys,
        // so the element at i = 0 is "deltas/1/".
        if (ini.value("path").toString() == path)
            found = QString("deltas/%1/").arg(i + 1);
    }
    // The array has to be closed before the caller uses the prefix: while it is open, QSettings
    // would put the array's own group in front of the full key.
    ini.endArray();
    return found;
}

// Rewrites one value in the published index so that it no longer agrees with the mirror, or agrees
// with a file a test has swapped in. A failed QVERIFY leaves this function alone, so the test that
// called it must look at currentTestFailed().
void setIndexValue(const QString &mirror, const QString &path, const QString &key,
                   const QString &value)
{
    QSettings ini(mirror + deltaIni(), QSettings::IniFormat);
    const QString prefix = indexKey(ini, path);
    QVERIFY(!prefix.isEmpty());
    ini.setValue(prefix + key, value);
    // Puts the change on disk now, before a server or another QSettings reads the file.
    ini.sync();
}

// A path that isn't in the index gives an empty string here, which toLongLong() turns into 0.
QString indexValue(const QString &mirror, const QString &path, const QString &key)
{
    QSettings ini(mirror + deltaIni(), QSettings::IniFormat);
    return ini.value(indexKey(ini, path) + key).toString();
}

// Two versions published, version 1 installed.
struct DeltaProduct {
    // Declared first because the initializers of v1 and v2 use inst.work, and members are
    // initialized in the order of their declaration.
    Installation inst;
    QString v1 = inst.work.filePath("v1");
    QString v2 = inst.work.filePath("v2");

    // Publishes both versions and then copies version 1 straight into the installation, without
    // running the updater. Both sizes must satisfy changed(). Its checks return from make() alone,
    // so a caller that must not go on after a failure has to ask currentTestFailed().
    void make(qint64 packedSize, qint64 plainSize, qint64 freshInPlain = 0)
    {
        QVERIFY(!makeTestFile(v1 + "/" + packed, packedSize, 1).isEmpty());
        QVERIFY(!makeTestFile(v1 + "/" + plain, plainSize, 2).isEmpty());
        QVERIFY(writeFile(v1 + "/same.txt", "unchanged"));
        QVERIFY(writeFile(v2 + "/" + packed, changed(readAll(v1 + "/" + packed), 3)));
        QVERIFY(writeFile(v2 + "/" + plain, changed(readAll(v1 + "/" + plain), 4, freshInPlain)));
        QVERIFY(writeFile(v2 + "/same.txt", "unchanged"));
        QCOMPARE(inst.publish(v1, "1"), QString());
        // The list of version 1 is what the publisher makes the deltas against; the checks below
        // make sure that both files really got one, since the tests would otherwise prove nothing
        // about deltas.
        QCOMPARE(inst.publish(v2, "2", {"--previous", inst.mirror() + "/1/" + clientType + ".ini"}),
                 QString());
        QVERIFY(QFile::exists(inst.mirror() + "/2/files/" + packed + ".gz"));
        QVERIFY(QFile::exists(inst.mirror() + "/2/deltas/1/" + packed + ".zst"));
        QVERIFY(QFile::exists(inst.mirror() + "/2/deltas/1/" + plain + ".zst"));
        for (const QString &relative : treeOf(v1).keys())
            QVERIFY(writeFile(inst.installFile(relative), readAll(v1 + "/" + relative)));
    }
    QString delta(const QString &path) const
    {
        return inst.mirror() + "/2/deltas/1/" + path + ".zst";
    }
};

// Bytes of the replies to the paths (nginx's log).
qint64 bytesServed(const QStringList &lines)
{
    // The fourth space-separated field of a log line is the byte count; a field that isn't a
    // number adds 0.
    qint64 total = 0;
    for (const QString &line : lines)
        total += line.section(' ', 3, 3).toLongLong();
    return total;
}

} // namespace

// Every test builds its own DeltaProduct, so damage done to one mirror or installation can't reach
// another test. The common measure is the installed tree: equal to v2 after a finished run, still
// equal to v1 after a killed one.
class TestEndToEndDelta : public QObject
{
    Q_OBJECT

private slots:
    void update_data();
    void update();
    void silentIndexIsGivenUp();
    void listUnchangedByDeltas();
    void killedWhileDeltaDownloads();
    void killedWhileDeltaApplies();
};

// A row's `change` runs after publishing and before the server starts, so the updater sees the
// altered state from its first request. Whatever a row breaks, update() still expects exit code 0
// and the full version 2; the rows differ in which files may come as deltas and in what the log
// says.
void TestEndToEndDelta::update_data()
{
    using Change = std::function<void(DeltaProduct &)>;
    QTest::addColumn<QString>("scheme");
    QTest::addColumn<Change>("change");
    // Which files come as deltas; the others are fetched whole.
    QTest::addColumn<QStringList>("asDelta");
    // A text the log must show.
    QTest::addColumn<QString>("logged");

    const QStringList both{packed, plain};
    QTest::newRow("http") << QString("http") << Change([](DeltaProduct &) {}) << both
                          << "plain.bin OK (delta: ";
    QTest::newRow("https") << QString("https") << Change([](DeltaProduct &) {}) << both
                           << "pack.dat.gz OK (delta: ";
    QTest::newRow("ftp") << QString("ftp") << Change([](DeltaProduct &) {}) << both
                         << "pack.dat.gz OK (delta: ";
    // The delta was made from version 1 of plain.bin, so it is of no use for the edited file,
    // which has to be fetched whole. pack.dat is untouched and still comes as a delta.
    QTest::newRow("base changed by the user") << QString("http") << Change([](DeltaProduct &p) {
        QVERIFY(writeFile(p.inst.installFile(plain), "edited"));
    }) << QStringList{packed} << "";
    QTest::newRow("delta damaged on the mirror") << QString("http") << Change([](DeltaProduct &p) {
        QFile file(p.delta(plain));
        QVERIFY(file.open(QIODevice::ReadWrite));
        file.seek(file.size() / 2);
        // Overwrites four bytes in the middle and leaves the length as it was, so the size in the
        // index still holds and the checksum has to find the damage.
        file.write("XXXX");
    }) << QStringList{packed} << "Delta of plain.bin given up (Wrong checksum";
    QTest::newRow("index lies about the delta's MD5")
        << QString("http") << Change([](DeltaProduct &p) {
               // The value has the form of an MD5, 32 hex digits, so it is the comparison that
               // fails and not the reading of the index.
               setIndexValue(p.inst.mirror(), plain, "md5", QString(32, 'a'));
           })
        << QStringList{packed} << "Delta of plain.bin given up (Wrong checksum";
    QTest::newRow("index lies about the delta's size")
        << QString("http") << Change([](DeltaProduct &p) {
               const qint64 size = indexValue(p.inst.mirror(), plain, "size").toLongLong();
               // The index now promises 10 bytes fewer than the mirror holds, which must be
               // reported as a wrong length and not as a wrong checksum.
               setIndexValue(p.inst.mirror(), plain, "size", QString::number(size - 10));
           })
        << QStringList{packed} << "Delta of plain.bin given up (Wrong length";
    QTest::newRow("index lies about the target") << QString("http") << Change([](DeltaProduct &p) {
        // The target names a content that the product list doesn't, so the entry has to be dropped
        // before anything is downloaded: the log counts one delta, the one for pack.dat.
        setIndexValue(p.inst.mirror(), plain, "target", QString(32, 'b'));
    }) << QStringList{packed} << "1 of the files to fetch come as deltas";
    QTest::newRow("delta makes another content than the list's")
        << QString("http") << Change([](DeltaProduct &p) {
               // A valid delta of another file, listed for plain.bin.
               QFile::remove(p.delta(plain));
               // QFile::copy() doesn't overwrite, hence the removal before it. Size and MD5 are
               // then taken from the entry of pack.dat, so the download passes its checks and the
               // mismatch shows when the delta is applied.
               QVERIFY(QFile::copy(p.delta(packed), p.delta(plain)));
               setIndexValue(p.inst.mirror(), plain, "size",
                             indexValue(p.inst.mirror(), packed, "size"));
               setIndexValue(p.inst.mirror(), plain, "md5",
                             indexValue(p.inst.mirror(), packed, "md5"));
           })
        << QStringList{packed} << "Delta of plain.bin given up (not applied: ";
    QTest::newRow("delta asks for a huge window") << QString("http") << Change([](DeltaProduct &p) {
        // The published delta's frame with a window of 2 GiB in place of
        // its single segment: valid zstd that asks for too much memory.
        QByteArray frame = readAll(p.delta(plain));
        // Byte 4 follows the magic number and describes the frame header. The mask widens the char
        // to int, so the comparison holds even where char is signed. The test stops here if the
        // header has another layout, as the edit below would then make a broken frame.
        QCOMPARE(frame.at(4) & 0xe0, 0xa0); // four-byte content size, one segment
        frame[4] = char(frame.at(4) & ~0x20);
        // Without the single-segment bit the header needs a window byte right after the
        // descriptor. Its upper five bits are the exponent: 21 << 3 is 168, which gives 2^31
        // bytes.
        frame.insert(5, char(21 << 3)); // windowLog 10 + 21
        QVERIFY(writeFile(p.delta(plain), frame));
        // The frame grew by one byte and its MD5 changed, so the index must follow; otherwise the
        // delta would be refused after the download and never reach the decompressor.
        setIndexValue(p.inst.mirror(), plain, "size", QString::number(frame.size()));
        setIndexValue(p.inst.mirror(), plain, "md5",
                      QCryptographicHash::hash(frame, QCryptographicHash::Md5).toHex());
    }) << QStringList{packed} << "given up (not applied: Frame requires too much memory";
    QTest::newRow("no index") << QString("http") << Change([](DeltaProduct &p) {
        QVERIFY(QFile::remove(p.inst.mirror() + deltaIni()));
    }) << QStringList{} << "No deltas: " + clientType + ".deltas.ini: ";
    // The same change over FTP, where a missing file is reported in another way; the expected text
    // therefore ends before the cause.
    QTest::newRow("no index, ftp") << QString("ftp") << Change([](DeltaProduct &p) {
        QVERIFY(QFile::remove(p.inst.mirror() + deltaIni()));
    }) << QStringList{} << "No deltas: " + clientType + ".deltas.ini: ";
    QTest::newRow("index too large") << QString("http") << Change([](DeltaProduct &p) {
        // 2 MiB, twice the limit of 1048576 bytes that the log has to name.
        QVERIFY(writeFile(p.inst.mirror() + deltaIni(), QByteArray(2 << 20, '#')));
    }) << QStringList{} << "is larger than 1048576 bytes";
}

void TestEndToEndDelta::update()
{
    QFETCH(QString, scheme);
    const bool ftp = scheme == "ftp";
    using Change = std::function<void(DeltaProduct &)>;
    // QFETCH checks the type of the column, so this alias must stand for the same type as the one
    // in update_data().
    QFETCH(Change, change);
    QFETCH(QStringList, asDelta);
    QFETCH(QString, logged);

    DeltaProduct product;
    product.make(3 << 20, 2 << 20);
    // A QVERIFY that fails inside make() or `change` returns from there alone; without these
    // checks the test would go on with a half-made product.
    if (QTest::currentTestFailed())
        return;
    change(product);
    if (QTest::currentTestFailed())
        return;

    // Declared before the servers and so destroyed after them, because the options hold a pointer
    // to it.
    TestCa ca;
    std::unique_ptr<NginxServer> web;
    std::unique_ptr<VsftpdServer> ftpServer;
    if (ftp) {
        ftpServer = std::make_unique<VsftpdServer>(product.inst.mirror());
        QVERIFY2(ftpServer->start(), qPrintable(ftpServer->errorString()));
        product.inst.setMirrors({ftpServer->baseUrl()});
    } else {
        NginxServer::Options options;
        options.https = scheme == "https";
        options.ca = &ca;
        if (options.https) {
            QVERIFY2(ca.create(), qPrintable(ca.errorString()));
            // The updater has to be told of the test's own CA, or it would have no reason to
            // accept the server's certificate.
            QVERIFY(writeFile(product.inst.installFile("update.ini"),
                              "[update]\ncacert=" + ca.caBundlePath().toUtf8() + "\n"));
        }
        web = std::make_unique<NginxServer>(product.inst.mirror(), options);
        QVERIFY2(web->start(), qPrintable(web->errorString()));
        product.inst.setMirrors({web->baseUrl()});
    }

    const Installation::Run run = product.inst.run("2");
    QVERIFY2(run.exitCode == 0, run.out + run.err);
    QCOMPARE(treeOf(product.inst.install(), ownFiles), treeOf(product.v2));
    QVERIFY2(logged.isEmpty() || run.out.contains(logged.toUtf8()), run.out);

    QTest::qWait(200); // the servers log the last transfers
    const QStringList fetched = ftp ? ftpServer->transferredPaths() : web->requestedPaths();
    // Where the whole files lie on the mirror; a request for one of these means that the file
    // didn't come as a delta alone.
    const QMap<QString, QString> whole{{packed, "/2/files/pack.dat.gz"},
                                       {plain, "/2/files/plain.bin"}};
    for (const QString &path : {packed, plain}) {
        const bool delta = asDelta.contains(path);
        // Must hold both ways: a file expected as a delta is not fetched whole as well, and one
        // whose delta is unusable is fetched whole.
        QVERIFY2(fetched.contains(whole[path]) != delta, qPrintable(fetched.join(' ')));
        QVERIFY2(!delta || run.out.contains(path.toUtf8() + (path == packed ? ".gz" : "") +
                                            " OK (delta: "),
                 run.out);
    }
    if (!ftp && asDelta.size() == 2) {
        // The deltas, the list and the index: a small part of the two files.
        const qint64 served = bytesServed(web->accessLogLines());
        // Version 1 of the two files is 3 MiB and 2 MiB, so a fifth of that, 1 MiB, is the limit
        // for all replies together.
        QVERIFY2(served < (5 << 20) / 5, qPrintable(QString::number(served)));
        // The run counts what came over the wire, not the files' sizes.
        const QString summary = QString::fromUtf8(run.out.mid(run.out.indexOf("Summary: ")));
        // The third part of the summary begins with the byte count. If the wording changes, the
        // conversion gives 0 and the check below fails.
        const qint64 counted = summary.section(", ", 2, 2).section(' ', 0, 0).toLongLong();
        QVERIFY2(counted > 0 && counted <= served, qPrintable(summary));
    }
}

void TestEndToEndDelta::silentIndexIsGivenUp()
{
    DeltaProduct product;
    product.make(1 << 20, 1 << 20);
    // Takes the connection and never answers: the index, and only it,
    // is passed on to it.
    QTcpServer silent;
    // Nothing here takes connections from the queue or writes to them; the system completes them
    // by itself, so the proxy connects and then waits.
    QVERIFY(silent.listen(QHostAddress::LocalHost));
    NginxServer::Options options;
    options.extraConfig = QString("location = %1 { proxy_pass http://127.0.0.1:%2; }")
                              .arg(deltaIni())
                              .arg(silent.serverPort());
    NginxServer web(product.inst.mirror(), options);
    QVERIFY2(web.start(), qPrintable(web.errorString()));
    product.inst.setMirrors({web.baseUrl()});

    QElapsedTimer timer;
    timer.start();
    const Installation::Run run = product.inst.run("2");
    QVERIFY2(run.exitCode == 0, run.out + run.err);
    QVERIFY2(
        run.out.contains("No deltas: " + clientType.toUtf8() + ".deltas.ini: nothing received"),
        run.out);
    // nginx by default waits 60 seconds for a proxied server, so this limit shows that the updater
    // itself gave up and didn't wait for an error from nginx.
    QVERIFY(timer.elapsed() < 30000);
    QCOMPARE(treeOf(product.inst.install(), ownFiles), treeOf(product.v2));
}

void TestEndToEndDelta::listUnchangedByDeltas()
{
    // An updater that knows nothing of deltas reads the same list.
    DeltaProduct product;
    product.make(1 << 20, 1 << 20);
    const QString other = product.inst.work.filePath("nodeltas");
    // Publishes the same version 2 with the same packing into a second mirror, so that the deltas
    // are the one difference between the two, and the lists can be compared byte for byte.
    QCOMPARE(runTool(KVL_PUBLISH, {"--quiet", "--pack-suffix", ".dat", "--no-deltas", "--previous",
                                   product.inst.mirror() + "/1/" + clientType + ".ini", product.v2,
                                   other, "2", clientType}),
             QString());
    const QString list = "/2/" + clientType + ".ini";
    QCOMPARE(readAll(product.inst.mirror() + list), readAll(other + list));
    ProductFileList read;
    QVERIFY(read.initializeByProductIni(product.inst.mirror() + list));
    // pack.dat, plain.bin and same.txt; the deltas must not appear as files of the product.
    QCOMPARE(read.getSize(), 3);
}

void TestEndToEndDelta::killedWhileDeltaDownloads()
{
    // A delta of about 3 MiB at 300 KB/s: killed half-way, continued.
    DeltaProduct product;
    // The 3 MiB of random bytes keep the delta large. Without them it would be small enough to
    // arrive before the test could kill the run.
    product.make(1 << 20, 8 << 20, 3 << 20);
    NginxServer::Options slow;
    slow.limitRate = 300000;
    NginxServer web(product.inst.mirror(), slow);
    QVERIFY2(web.start(), qPrintable(web.errorString()));
    product.inst.setMirrors({web.baseUrl()});
    const qint64 deltaSize = indexValue(product.inst.mirror(), plain, "size").toLongLong();
    // The kill comes after 1 MiB, so at least another 1 MiB is still to come, about 3.5 seconds at
    // this rate.
    QVERIFY(deltaSize > (2 << 20));

    QProcess first;
    product.inst.start(first, "2");
    // The unfinished delta in the updater's temporary directory, which the second run has to find
    // and continue.
    const QString part = product.inst.tmp() + "/korvalink_temp_0/deltas/1/" + plain + ".zst";
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(part).size() > (1 << 20), 30000);
    ::kill(static_cast<pid_t>(first.processId()), SIGKILL);
    QVERIFY(first.waitForFinished(10000));
    // Confirms that the run was killed during the download and not after it.
    QVERIFY(QFileInfo(part).size() < deltaSize);
    // SIGKILL leaves the updater no chance to clean up, so its lock file may remain and is left
    // out of the comparison. The installed files must all still be version 1, since nothing may be
    // replaced while downloads are missing.
    QCOMPARE(treeOf(product.inst.install(), ownFiles + QStringList{"update.lock"}),
             treeOf(product.v1));
    // Marks the end of the first run's log lines, so that its requests aren't counted for the
    // second.
    const int before = int(web.accessLogLines().size());

    const Installation::Run again = product.inst.run("2");
    QVERIFY2(again.exitCode == 0, again.out + again.err);
    QVERIFY2(again.out.contains("plain.bin OK (delta: "), again.out);
    QCOMPARE(treeOf(product.inst.install(), ownFiles), treeOf(product.v2));
    // The second run asked for the rest of the delta only.
    const QStringList resumed =
        web.accessLogLines().mid(before).filter("/2/deltas/1/" + plain + ".zst 206 ");
    // Status 206 is a partial reply, and "-" is what nginx logs for an absent header, so this asks
    // for exactly one request with a range. A download begun anew would show as 200.
    QVERIFY2(resumed.size() == 1 && !resumed[0].contains("range=-"),
             qPrintable(web.accessLogLines().join('\n')));
}

void TestEndToEndDelta::killedWhileDeltaApplies()
{
    DeltaProduct product;
    product.make(1 << 20, 96 << 20);
    NginxServer web(product.inst.mirror());
    QVERIFY2(web.start(), qPrintable(web.errorString()));
    product.inst.setMirrors({web.baseUrl()});

    QProcess first;
    product.inst.start(first, "2");
    // Killed as soon as the line comes: applying 96 MiB takes far longer.
    QByteArray out;
    QElapsedTimer waited;
    waited.start();
    // Ends when the line comes, when the process ends or after a minute; the check after the loop
    // tells the first from the others. The short waits of 5 ms keep the time between the line and
    // the kill small.
    while (!out.contains("plain.bin: applying") && waited.elapsed() < 60000 &&
           first.state() != QProcess::NotRunning) {
        first.waitForReadyRead(5);
        out += first.readAllStandardOutput();
    }
    QVERIFY2(out.contains("plain.bin: applying"), out);
    ::kill(static_cast<pid_t>(first.processId()), SIGKILL);
    QVERIFY(first.waitForFinished(10000));
    out += first.readAllStandardOutput();
    // If the delta had already been applied, the kill came too late and the test would say nothing
    // about an interrupted one.
    QVERIFY2(!out.contains("plain.bin OK (delta: "), out);
    // Old or new, never a part: the download's copy is whole or not there.
    const QString copy = product.inst.tmp() + "/korvalink_temp_0/files/" + plain;
    QVERIFY(!QFile::exists(copy) || readAll(copy) == readAll(product.v2 + "/" + plain));
    QCOMPARE(treeOf(product.inst.install(), ownFiles + QStringList{"update.lock"}),
             treeOf(product.v1));

    const Installation::Run again = product.inst.run("2");
    QVERIFY2(again.exitCode == 0, again.out + again.err);
    // The interrupted attempt must not make the updater give up on the delta: the second run
    // applies it and doesn't fall back to the whole file.
    QVERIFY2(again.out.contains("plain.bin OK (delta: "), again.out);
    QCOMPARE(treeOf(product.inst.install(), ownFiles), treeOf(product.v2));
}

// Runs the tests with a QCoreApplication, so no display is needed. The .moc file is included
// because a class with Q_OBJECT is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestEndToEndDelta)
#include "tst_e2edelta.moc"
