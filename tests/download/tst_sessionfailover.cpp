// Mirror fail-over, the endings of a session, and its destruction while
// transfers run, against real mirrors and dead ports on 127.0.0.1.

#include "core/randomgenerator.h"
#include "tests/fixtures/faultserver.h"
#include "tests/fixtures/fixturesupport.h"
#include "tests/fixtures/nginxserver.h"
#include "tests/fixtures/vsftpdserver.h"
#include "tests/support/sessiontestsupport.h"
#include "transfer/singlefiledownloadstream.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

namespace
{
const QString version = "12";
const QString listPath = "/12/client_linux_amd64.ini";

TestProduct smallProduct(int count, int size = 5000)
{
    TestProduct product;
    for (int i = 0; i < count; ++i)
        product.addPlain("bin", QString("f%1").arg(i, 2, 10, QChar('0')),
                         patternBytes(size + i, 300 + static_cast<quint32>(i)));
    return product;
}

// A closed port: an FTP stream fails when it connects, without the pauses of
// a failed request, so only a stream sent there again would cost time.
QString deadUrl()
{
    return QString("ftp://127.0.0.1:%1/").arg(findFreePort());
}

// For a live mirror that must fail a request: one repeat after 3 s.
SessionProbe::Mirror failingOnce(const QString &url)
{
    return {url, 1, 3};
}

void verifyDownloaded(const SessionProbe &probe, const TestProduct &product)
{
    for (const ProductFile &f : product.files()) {
        QVERIFY2(readBytes(probe.downloadDir() + "/" + f.publishedPath()) == f.content,
                 qPrintable(f.publishedPath()));
    }
}

// "Stream N got error ..." (connection) or "Stream N reported error: ..." (file).
bool isStreamError(const QString &line, int stream)
{
    return line.startsWith(QString("Stream %1 got error ").arg(stream)) ||
           line.startsWith(QString("Stream %1 reported error: ").arg(stream));
}

int indexOfPrefix(const QStringList &log, const QString &prefix, int from = 0)
{
    for (int i = from; i < log.size(); ++i) {
        if (log[i].startsWith(prefix))
            return i;
    }
    return -1;
}

// Watches the bindings at each report of a session: a stream found on
// another mirror than at the report before must not be on a failed one. (A
// stream may stay on a mirror that fails under another stream until its own
// report comes.)
struct BindingWatch {
    QVector<int> last;
    QStringList offences;

    void check(const ProductDownloadSession *session)
    {
        if (!session)
            return;
        last.resize(session->getStreamRecordCount(), -1);
        for (int s = 0; s < last.size(); ++s) {
            const int m = session->getStreamMirrorIndex(s);
            if (m >= 0 && m != last[s] && session->isMirrorFailed(m))
                offences << QString("stream %1 bound to failed mirror %2").arg(s).arg(m);
            last[s] = m;
        }
    }
};
} // namespace

class TestSessionFailover : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void listMissingOnFirstMirror();
    void corruptFileFetchedFromAnotherMirror();
    void deadFirstMirrorStillCompletes();
    void everyMirrorDeadCancelsOnce();
    void failedMirrorIsNeverChosenAgain();
    void deadMirrorsAreNotBoundAtTheStart();
    void localFileErrorCancels_data();
    void localFileErrorCancels();
    void disconnectedStreamMoves_data();
    void disconnectedStreamMoves();
    void disconnectedWhileTheListIsFetched();
    void destroyedInTheMiddleOfADownload();
    void streamReportsCarryTheirIndex();
    void unusableProxyCancels();
    void replacedStreamObjectIsNotHeard();
};

void TestSessionFailover::initTestCase()
{
    seedRandomGenerator(11);
}

void TestSessionFailover::listMissingOnFirstMirror()
{
    QTemporaryDir work;
    QVERIFY(work.isValid());
    const TestProduct product = smallProduct(3);
    QVERIFY(product.publish(work.filePath("nolist"), version, "client_linux_amd64", false));
    QVERIFY(product.publish(work.filePath("full"), version, "client_linux_amd64"));
    NginxServer noList(work.filePath("nolist"));
    NginxServer full(work.filePath("full"));
    QVERIFY2(noList.start(), qPrintable(noList.errorString()));
    QVERIFY2(full.start(), qPrintable(full.errorString()));

    SessionProbe probe(work.filePath("client"));
    probe.deleteOnEnd = true; // as the window does, from inside the ending signal
    probe.setMirrors({failingOnce(noList.baseUrl()), {full.baseUrl()}});
    probe.setUpdateIni("[update]\nstreams=1\n");
    QVERIFY(probe.start(version));
    QVERIFY2(probe.waitForEnd(30000), qPrintable(probe.log.join('\n')));
    QCOMPARE(probe.finished, 1);
    QCOMPARE(probe.cancelled, 0);
    QVERIFY(probe.current.isNull());
    verifyDownloaded(probe, product);

    const int error = indexOfPrefix(probe.log, "Stream 0 reported error: ERROR: ");
    QVERIFY2(error >= 0, qPrintable(probe.log.join('\n')));
    QCOMPARE(probe.log.value(error + 1), QString("Stream 0 change mirror to 1"));
    QVERIFY(probe.log.indexOf("Download file list retrieved.") > error + 1);
    QVERIFY2(indexOfPrefix(noList.accessLogLines(), "GET " + listPath + " 404 ") >= 0,
             qPrintable(noList.accessLogLines().join('\n')));
    QVERIFY(full.requestedPaths().contains(listPath));
}

void TestSessionFailover::corruptFileFetchedFromAnotherMirror()
{
    QTemporaryDir work;
    QVERIFY(work.isValid());
    const TestProduct product = smallProduct(3);
    QVERIFY(product.publish(work.filePath("bad"), version, "client_linux_amd64"));
    QVERIFY(product.publish(work.filePath("good"), version, "client_linux_amd64"));
    // Same length, one byte changed: only the checksum tells.
    const QString corrupt = work.filePath("bad/12/bin/f01");
    QByteArray bytes = readBytes(corrupt);
    bytes[100] = static_cast<char>(bytes[100] ^ 0x55);
    QVERIFY(writeBytes(corrupt, bytes));

    NginxServer bad(work.filePath("bad"));
    NginxServer good(work.filePath("good"));
    QVERIFY2(bad.start(), qPrintable(bad.errorString()));
    QVERIFY2(good.start(), qPrintable(good.errorString()));

    SessionProbe probe(work.filePath("client"));
    probe.setMirrors({{bad.baseUrl()}, {good.baseUrl()}});
    probe.setUpdateIni("[update]\nstreams=1\n");
    QVERIFY(probe.start(version));
    QVERIFY2(probe.waitForEnd(30000), qPrintable(probe.log.join('\n')));
    QCOMPARE(probe.finished, 1);
    verifyDownloaded(probe, product);

    const QString wrong = QString("Stream 0 reported error: ERROR: Wrong checksum for %1")
                              .arg(probe.downloadDir() + "/bin/f01");
    QVERIFY2(probe.log.contains(wrong), qPrintable(probe.log.join('\n')));
    QVERIFY(bad.requestedPaths().contains("/12/bin/f01"));
    QVERIFY(good.requestedPaths().contains("/12/bin/f01"));
    QVERIFY(probe.session()->isMirrorFailed(0));
    QVERIFY(!probe.session()->isMirrorFailed(1));
}

void TestSessionFailover::deadFirstMirrorStillCompletes()
{
    QTemporaryDir work;
    QVERIFY(work.isValid());
    const TestProduct product = smallProduct(12);
    QVERIFY(product.publish(work.filePath("good"), version, "client_linux_amd64"));
    NginxServer good(work.filePath("good"));
    QVERIFY2(good.start(), qPrintable(good.errorString()));

    SessionProbe probe(work.filePath("client"));
    probe.setMirrors({{deadUrl()}, {good.baseUrl()}});
    probe.setUpdateIni("[update]\nstreams=3\n");
    QVERIFY(probe.start(version));
    QVERIFY2(probe.waitForEnd(60000), qPrintable(probe.log.join('\n')));
    QCOMPARE(probe.finished, 1);
    QCOMPARE(probe.cancelled, 0);
    verifyDownloaded(probe, product);
    // Stream 0 leaves mirror 0 for mirror 1 at once, and the others start
    // on mirror 1.
    const int moved = probe.log.indexOf("Stream 0 change mirror to 1");
    QVERIFY2(moved > 0, qPrintable(probe.log.join('\n')));
    QVERIFY(isStreamError(probe.log[moved - 1], 0));
    QCOMPARE(probe.log.last(), QString("Download finished."));
}

void TestSessionFailover::everyMirrorDeadCancelsOnce()
{
    QTemporaryDir work;
    QVERIFY(work.isValid());
    SessionProbe probe(work.filePath("client"));
    probe.deleteOnEnd = true;
    probe.setMirrors({{deadUrl()}, {deadUrl()}, {deadUrl()}});
    probe.setUpdateIni("[update]\nstreams=3\n");
    QVERIFY(probe.start(version));
    QVERIFY2(probe.waitForEnd(60000), qPrintable(probe.log.join('\n')));
    QTest::qWait(300);
    QCOMPARE(probe.cancelled, 1);
    QCOMPARE(probe.finished, 0);
    QVERIFY(probe.violations.isEmpty());
    QVERIFY(probe.current.isNull());
    QCOMPARE(probe.log.last(), QString("Stream 0 can't continue - all mirrors reported error"));
    int errors = 0;
    for (const QString &line : probe.log)
        errors += isStreamError(line, 0);
    QCOMPARE(errors, 3);
}

void TestSessionFailover::failedMirrorIsNeverChosenAgain()
{
    QTemporaryDir work;
    QVERIFY(work.isValid());
    const TestProduct product = smallProduct(20);
    QVERIFY(product.publish(work.filePath("good"), version, "client_linux_amd64"));
    QVERIFY(product.publish(work.filePath("nolist"), version, "client_linux_amd64", false));
    QVERIFY(QFile::remove(work.filePath("nolist/12/bin/f03")));
    NginxServer good(work.filePath("good"));
    NginxServer partial(work.filePath("nolist"));
    QVERIFY2(good.start(), qPrintable(good.errorString()));
    QVERIFY2(partial.start(), qPrintable(partial.errorString()));

    SessionProbe probe(work.filePath("client"));
    probe.setMirrors(
        {{deadUrl()}, failingOnce(partial.baseUrl()), {deadUrl()}, {good.baseUrl()}, {deadUrl()}});
    probe.setUpdateIni("[update]\nstreams=6\n");
    QVERIFY(probe.start(version));
    QStringList offences;
    int switches = 0;
    connect(probe.session(), &ProductDownloadSession::streamSwitchMirror, this, [&](int stream) {
        ++switches;
        const int m = probe.session()->getStreamMirrorIndex(stream);
        if (m < 0 || probe.session()->isMirrorFailed(m))
            offences << QString("stream %1 moved to mirror %2").arg(stream).arg(m);
    });
    BindingWatch watch;
    connect(probe.session(), &ProductDownloadSession::message, this,
            [&] { watch.check(probe.session()); });
    QVERIFY2(probe.waitForEnd(60000), qPrintable(probe.log.join('\n')));
    QCOMPARE(probe.finished, 1);
    QVERIFY2(offences.isEmpty(), qPrintable(offences.join('\n')));
    QVERIFY2(watch.offences.isEmpty(), qPrintable(watch.offences.join('\n')));
    QVERIFY(switches >= 3);
    verifyDownloaded(probe, product);
    QVERIFY(probe.session()->isMirrorFailed(0));
    QVERIFY(!probe.session()->isMirrorFailed(3));
}

void TestSessionFailover::deadMirrorsAreNotBoundAtTheStart()
{
    // Stream 0 finds a dead mirror on its way to the list; no stream is bound
    // to a mirror known dead, and the run takes no longer than the download
    // itself.
    QTemporaryDir work;
    QVERIFY(work.isValid());
    const TestProduct product = smallProduct(12);
    QVERIFY(product.publish(work.filePath("good"), version, "client_linux_amd64"));
    NginxServer good(work.filePath("good"));
    QVERIFY2(good.start(), qPrintable(good.errorString()));

    SessionProbe probe(work.filePath("client"));
    probe.setMirrors({{deadUrl()}, {deadUrl()}, {good.baseUrl()}});
    probe.setUpdateIni("[update]\nstreams=6\n");
    QElapsedTimer clock;
    clock.start();
    QVERIFY(probe.start(version));
    BindingWatch watch;
    const auto check = [&] { watch.check(probe.session()); };
    connect(probe.session(), &ProductDownloadSession::message, this, check);
    connect(probe.session(), &ProductDownloadSession::progressCount, this, check);
    connect(probe.session(), &ProductDownloadSession::phaseChanged, this, check);
    QVERIFY2(probe.waitForEnd(60000), qPrintable(probe.log.join('\n')));
    QCOMPARE(probe.finished, 1);
    QVERIFY2(clock.elapsed() < 10000, qPrintable(QString::number(clock.elapsed())));
    QVERIFY2(watch.offences.isEmpty(), qPrintable(watch.offences.join('\n')));
    verifyDownloaded(probe, product);
    // Each dead mirror costs one error at most: the first stream that meets
    // it takes every other stream bound there along to a healthy one.
    int errors = 0;
    for (const QString &line : probe.log) {
        for (int stream = 0; stream < 6; ++stream)
            errors += isStreamError(line, stream);
    }
    QVERIFY2(errors >= 1 && errors <= 2, qPrintable(probe.log.join('\n')));
}

void TestSessionFailover::localFileErrorCancels_data()
{
    QTest::addColumn<QString>("blocked"); // made a regular file inside the client directory
    QTest::addColumn<int>("streams");
    // Below the download directory the check clears the way: the file in a
    // directory's place is removed and the download goes on.
    QTest::addColumn<bool>("cleared");
    QTest::newRow("download directory is a file") << "download" << 1 << false;
    QTest::newRow("group directory is a file") << "download/bin" << 3 << true;
}

void TestSessionFailover::localFileErrorCancels()
{
    QFETCH(QString, blocked);
    QFETCH(int, streams);
    QFETCH(bool, cleared);

    QTemporaryDir work;
    QVERIFY(work.isValid());
    const TestProduct product = smallProduct(6);
    QVERIFY(product.publish(work.filePath("mirror"), version, "client_linux_amd64"));
    NginxServer web(work.filePath("mirror"));
    QVERIFY2(web.start(), qPrintable(web.errorString()));

    SessionProbe probe(work.filePath("client"));
    // Running as root, permissions stop nothing: a regular file where a
    // directory must go does.
    const QString path = work.filePath("client/" + blocked);
    QDir(path).removeRecursively();
    QVERIFY(writeBytes(path, "not a directory"));

    probe.setMirrors({{web.baseUrl()}, {web.baseUrl()}});
    probe.setUpdateIni("[update]\nstreams=" + QByteArray::number(streams) + "\n");
    QVERIFY(probe.start(version));
    QVERIFY2(probe.waitForEnd(30000), qPrintable(probe.log.join('\n')));
    QTest::qWait(200);
    if (cleared) {
        QCOMPARE(probe.finished, 1);
        QVERIFY(QFileInfo(path).isDir());
        return;
    }
    QCOMPARE(probe.cancelled, 1);
    QCOMPARE(probe.finished, 0);
    QVERIFY(probe.violations.isEmpty());
    const QRegularExpression reason("^Stream \\d+ reported error: ERROR: failed creating");
    bool found = false;
    for (const QString &line : probe.log)
        found = found || reason.match(line).hasMatch();
    QVERIFY2(found, qPrintable(probe.log.join('\n')));
    // No mirror is blamed for a local fault.
    for (int m = 0; m < probe.session()->getMirrors().size(); ++m)
        QVERIFY(!probe.session()->isMirrorFailed(m));
    QVERIFY(indexOfPrefix(probe.log, "Stream 0 change mirror") < 0);
}

void TestSessionFailover::disconnectedStreamMoves_data()
{
    QTest::addColumn<bool>("lastMirrorFailed");
    QTest::newRow("to a mirror that has not failed") << false;
    QTest::newRow("with every mirror failed") << true;
}

void TestSessionFailover::disconnectedStreamMoves()
{
    // A stream that reports a closed connection in the middle of a file. The
    // streams do not report that by themselves, so the test sends it.
    QFETCH(bool, lastMirrorFailed);
    QTemporaryDir work;
    QVERIFY(work.isValid());
    TestProduct product;
    product.addPlain("bin", "big", patternBytes(3000000, 5));
    product.addPlain("bin", "small", patternBytes(3000, 6));
    QVERIFY(product.publish(work.filePath("mirror"), version, "client_linux_amd64"));
    if (lastMirrorFailed)
        QVERIFY(QFile::remove(work.filePath("mirror/12/bin/small")));
    NginxServer::Options slow;
    slow.limitRate = 1000000;
    NginxServer web(work.filePath("mirror"), slow);
    QVERIFY2(web.start(), qPrintable(web.errorString()));

    SessionProbe probe(work.filePath("client"));
    probe.setMirrors({failingOnce(web.baseUrl())});
    probe.setUpdateIni(lastMirrorFailed ? "[update]\nstreams=2\n" : "[update]\nstreams=1\n");
    QVERIFY(probe.start(version));
    // Stream 0 is fetching "big"; with two streams, stream 1 has failed the
    // only mirror on the missing "small".
    const QString waitFor = lastMirrorFailed
                                ? "Stream 1 can't continue - all mirrors reported error"
                                : "Verification of 2 file(s) complete. Ready: 0, Downloaded: 0.";
    QTRY_VERIFY_WITH_TIMEOUT(probe.log.contains(waitFor), 20000);
    QTRY_VERIFY(probe.progress.last() > 0);
    QVERIFY(probe.finished + probe.cancelled == 0);
    emit probe.session()->getStreamObject(0)->disconnected();

    QVERIFY2(probe.waitForEnd(30000), qPrintable(probe.log.join('\n')));
    if (lastMirrorFailed) {
        QCOMPARE(probe.cancelled, 1);
        QCOMPARE(probe.log.last(), QString("Stream 0 can't continue - all mirrors reported error"));
        QCOMPARE(probe.session()->getStreamMirrorIndex(0), -1);
    } else {
        QCOMPARE(probe.finished, 1);
        const QString moved = QString("Stream 0 change mirror to %1").arg(web.baseUrl() + "12");
        QVERIFY2(probe.log.contains(moved), qPrintable(probe.log.join('\n')));
        verifyDownloaded(probe, product);
    }
}

void TestSessionFailover::disconnectedWhileTheListIsFetched()
{
    // Stream 0 reports a closed connection while it waits to repeat the
    // list request: once connected again it must ask for the list anew.
    QTemporaryDir work;
    QVERIFY(work.isValid());
    const TestProduct product = smallProduct(2);
    QVERIFY(product.publish(work.filePath("mirror"), version, "client_linux_amd64"));
    FaultServer faults(work.filePath("mirror"));
    QVERIFY2(faults.start(), qPrintable(faults.errorString()));

    SessionProbe probe(work.filePath("client"));
    // The first request of the run fails with 500, every later one succeeds.
    probe.setMirrors({{faults.url("fail/list/1/"), 2, 3}});
    probe.setUpdateIni("[update]\nstreams=1\n");
    QVERIFY(probe.start(version));
    QTRY_VERIFY_WITH_TIMEOUT(indexOfPrefix(probe.log, "Stream 0: ") >= 0, 20000);
    QCOMPARE(probe.session()->phase(), ProductDownloadSession::Phase::FetchingList);
    emit probe.session()->getStreamObject(0)->disconnected();

    QVERIFY2(probe.waitForEnd(20000), qPrintable(probe.log.join('\n')));
    QCOMPARE(probe.finished, 1);
    QCOMPARE(probe.cancelled, 0);
    QVERIFY(probe.log.contains("Download file list retrieved."));
    verifyDownloaded(probe, product);
}

void TestSessionFailover::destroyedInTheMiddleOfADownload()
{
    QTemporaryDir work;
    QVERIFY(work.isValid());
    const TestProduct product = smallProduct(4, 2000000);
    QVERIFY(product.publish(work.filePath("mirror"), version, "client_linux_amd64"));
    NginxServer::Options slow;
    slow.limitRate = 1000000;
    NginxServer web(work.filePath("mirror"), slow);
    QVERIFY2(web.start(), qPrintable(web.errorString()));

    SessionProbe probe(work.filePath("client"));
    probe.setMirrors({{web.baseUrl()}, {web.baseUrl()}});
    probe.setUpdateIni("[update]\nstreams=4\n");
    QVERIFY(probe.start(version));
    bool deleting = false;
    connect(probe.session(), &ProductDownloadSession::progressCount, this,
            [&](quint64 done, quint64) {
                if (!deleting && done > 1000000) {
                    deleting = true;
                    probe.session()->deleteLater();
                }
            });
    QTRY_VERIFY_WITH_TIMEOUT(probe.current.isNull(), 30000);
    // Stray reports of the transfers that were cut off must reach nobody.
    QTest::qWait(500);
    QCOMPARE(probe.finished + probe.cancelled, 0);
}

void TestSessionFailover::streamReportsCarryTheirIndex()
{
    // Reports reach the session from the event loop, never inside the
    // emitting call, each tagged with the index of its stream.
    QTemporaryDir work;
    QVERIFY(work.isValid());
    const TestProduct product = smallProduct(4, 1000000);
    QVERIFY(product.publish(work.filePath("mirror"), version, "client_linux_amd64"));
    NginxServer::Options slow;
    slow.limitRate = 1000000;
    NginxServer web(work.filePath("mirror"), slow);
    QVERIFY2(web.start(), qPrintable(web.errorString()));

    SessionProbe probe(work.filePath("client"));
    probe.setMirrors({{web.baseUrl()}});
    probe.setUpdateIni("[update]\nstreams=2\n");
    QVERIFY(probe.start(version));
    QTRY_VERIFY_WITH_TIMEOUT(probe.session()->getStreamObject(1) != nullptr, 20000);
    for (int i : {1, 0})
        emit probe.session()->getStreamObject(i)->message(QString("probe %1").arg(i));
    QVERIFY(indexOfPrefix(probe.log, "Stream 1: probe") < 0);
    QTRY_VERIFY(probe.log.contains("Stream 0: probe 0"));
    const int first = probe.log.indexOf("Stream 1: probe 1");
    QVERIFY(first >= 0);
    QVERIFY(first < probe.log.indexOf("Stream 0: probe 0"));
    QVERIFY2(probe.waitForEnd(30000), qPrintable(probe.log.join('\n')));
    QCOMPARE(probe.finished, 1);
}

void TestSessionFailover::unusableProxyCancels()
{
    // A proxy setting that cannot be read fails every mirror; the session
    // never falls back to going direct.
    QTemporaryDir work;
    QVERIFY(work.isValid());
    const TestProduct product = smallProduct(2);
    QVERIFY(product.publish(work.filePath("mirror"), version, "client_linux_amd64"));
    NginxServer web(work.filePath("mirror"));
    QVERIFY2(web.start(), qPrintable(web.errorString()));

    SessionProbe probe(work.filePath("client"));
    probe.setMirrors({{web.baseUrl()}, {web.baseUrl()}});
    probe.setUpdateIni("[update]\nproxy=::not a url\nstreams=2\n");
    QVERIFY(probe.start(version));
    QVERIFY2(probe.waitForEnd(20000), qPrintable(probe.log.join('\n')));
    QCOMPARE(probe.cancelled, 1);
    QCOMPARE(probe.finished, 0);
    const QString failed = "Stream 0 got error Unusable proxy setting \"::not a url\"";
    QCOMPARE(indexOfPrefix(probe.log, failed), 0);
    QVERIFY(indexOfPrefix(probe.log, failed, 1) > 0);
    QCOMPARE(probe.log.last(), QString("Stream 0 can't continue - all mirrors reported error"));
    QVERIFY2(web.accessLogLines().isEmpty(), qPrintable(web.accessLogLines().join('\n')));
}

void TestSessionFailover::replacedStreamObjectIsNotHeard()
{
    // Stream 0 leaves an FTP mirror without the list for an HTTP one, so its
    // FTP object is replaced. A report that object still queues on its way
    // out must not reach the session.
    QTemporaryDir work;
    QVERIFY(work.isValid());
    const TestProduct product = smallProduct(2);
    QVERIFY(product.publish(work.filePath("web"), version, "client_linux_amd64"));
    QVERIFY(product.publish(work.filePath("ftp"), version, "client_linux_amd64", false));
    NginxServer web(work.filePath("web"));
    QVERIFY2(web.start(), qPrintable(web.errorString()));
    VsftpdServer ftp(work.filePath("ftp"));
    QVERIFY2(ftp.start(), qPrintable(ftp.errorString()));

    SessionProbe probe(work.filePath("client"));
    probe.setMirrors({failingOnce(ftp.baseUrl()), {web.baseUrl()}});
    probe.setUpdateIni("[update]\nstreams=1\n");
    QVERIFY(probe.start(version));
    const QPointer<SingleFileDownloadStream> old = probe.session()->getStreamObject(0);
    QVERIFY(old);
    bool sent = false;
    connect(old, &SingleFileDownloadStream::stateChanged, this, [&](StreamState state) {
        if (state == StreamState::Unconnected && !sent) {
            sent = true;
            emit old->message("stale report");
        }
    });
    QVERIFY2(probe.waitForEnd(20000), qPrintable(probe.log.join('\n')));
    QVERIFY(sent);
    QVERIFY(old.isNull());
    QCOMPARE(probe.finished, 1);
    QVERIFY2(!probe.log.contains("Stream 0: stale report"), qPrintable(probe.log.join('\n')));
    QVERIFY(probe.log.contains("Stream 0 change mirror to 1"));
}

QTEST_GUILESS_MAIN(TestSessionFailover)
#include "tst_sessionfailover.moc"
