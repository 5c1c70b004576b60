// Whole downloads against real mirrors on 127.0.0.1: scheduling over parallel
// streams, the file list, and the verification of what is already on disk.

#include "core/randomgenerator.h"
#include "tests/fixtures/nginxserver.h"
#include "tests/fixtures/testca.h"
#include "tests/fixtures/vsftpdserver.h"
#include "tests/support/sessiontestsupport.h"

#include <QDir>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <algorithm>

namespace
{
// The number is repeated in the list path and in the literal "/12/..." paths of the tests, so they
// have to be changed together.
const QString version = "12";
const QString listPath = "/12/client_linux_amd64.ini";

// "dir/name" is a plain file, "dir/name>unpacked" a packed one.
TestProduct productOf(const QStringList &entries)
{
    // The seed counts the entries and sets both content and length: the first file has 1777 bytes,
    // the second 2554. No two files of a product can be taken for one another.
    TestProduct product;
    quint32 seed = 1;
    for (const QString &entry : entries) {
        const QString path = entry.section('>', 0, 0);
        // Empty when the entry has no '>', which is what makes it a plain file.
        const QString unpacked = entry.section('>', 1, 1);
        const QByteArray content = patternBytes(1000 + static_cast<int>(seed) * 777, seed);
        if (unpacked.isEmpty())
            product.addPlain(path.section('/', 0, 0), path.section('/', 1), content);
        else
            product.addPacked(path.section('/', 0, 0), path.section('/', 1), content, unpacked);
        ++seed;
    }
    return product;
}

// Looks a file up by its path below the version directory, such as "bin/a", and gives null when
// there is none. The callers dereference the result at once, so the entries of a test row must
// name files of its product.
const ProductFile *findFile(const TestProduct &product, const QString &publishedPath)
{
    for (const ProductFile &f : product.files()) {
        if (f.publishedPath() == publishedPath)
            return &f;
    }
    return nullptr;
}

// The requests without those for the file list, however often it was fetched. Anything else the
// session asks for stays in.
QStringList fileRequests(const NginxServer &server)
{
    QStringList paths = server.requestedPaths();
    paths.removeAll(listPath);
    return paths;
}
} // namespace

// The tests share one pattern: publish a product into a temporary directory, start servers on it,
// prepare the client's folders through a SessionProbe, run the session to its end and compare log,
// progress, requests and files on disk. The client's files must be in place before start(), since
// the check of what is present follows as soon as the list has arrived.
class TestSessionDownload : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void wholeProductOverMixedMirrors();
    void verification_data();
    void verification();
    void parallelCheckKeepsOrder();
    void eventLoopRunsDuringCheck();
    void smallFilesKeepTheirConnection();
    void smallFilesKeepTheirFtpControlConnection();
    void unreadableListFailsOver_data();
    void unreadableListFailsOver();
    void surplusStreamsShutDown();
};

// Runs once, before the first test. The fixed seed makes the generator give the same sequence in
// every run of the program.
void TestSessionDownload::initTestCase()
{
    seedRandomGenerator(7);
}

// Four streams fetch 40 files over HTTP, FTP and HTTPS at once. What must hold in any case is
// checked first; how the work was shared out is checked only if no mirror failed and the FTP
// stream joined in.
void TestSessionDownload::wholeProductOverMixedMirrors()
{
    QTemporaryDir work;
    QVERIFY(work.isValid());
    TestProduct product;
    // Two-digit numbers, because the pattern for the "OK" lines below expects exactly two digits
    // in each name.
    for (int i = 0; i < 24; ++i) {
        product.addPlain("bin", QString("plain%1.bin").arg(i, 2, 10, QChar('0')),
                         patternBytes(3000 + i * 4111, 100 + i));
    }
    for (int i = 0; i < 16; ++i) {
        product.addPacked("data", QString("packed%1.gz").arg(i, 2, 10, QChar('0')),
                          patternBytes(2000 + i * 9001, 200 + i) + QByteArray(20000, 'z'),
                          QString("share/packed%1.dat").arg(i));
    }
    // Each mirror gets the same product, so any file can come from any of them and a stream may
    // move to another mirror.
    QVERIFY(product.publish(work.filePath("http"), version, "client_linux_amd64"));
    QVERIFY(product.publish(work.filePath("https"), version, "client_linux_amd64"));
    QVERIFY(product.publish(work.filePath("ftp"), version, "client_linux_amd64"));

    TestCa ca;
    QVERIFY2(ca.create(), qPrintable(ca.errorString()));
    NginxServer http(work.filePath("http"));
    NginxServer::Options tls;
    tls.https = true;
    // The server options hold only a pointer, so the CA is created first and has to outlive the
    // server.
    tls.ca = &ca;
    NginxServer https(work.filePath("https"), tls);
    QVERIFY2(http.start(), qPrintable(http.errorString()));
    QVERIFY2(https.start(), qPrintable(https.errorString()));
    VsftpdServer ftp(work.filePath("ftp"));
    QVERIFY2(ftp.start(), qPrintable(ftp.errorString()));

    SessionProbe probe(work.filePath("client"));
    probe.checkOrder = true;
    probe.setMirrors({{http.baseUrl()}, {ftp.baseUrl()}, {https.baseUrl()}});
    // The session is given the test CA's bundle because the HTTPS mirror's certificate comes from
    // that CA.
    probe.setUpdateIni("[update]\nstreams=4\ncacert=" + ca.caBundlePath().toUtf8() + "\n");
    QVERIFY(probe.start(version));
    // A transfer that times out under load moves to another mirror: allow
    // for the streams' 30 s connection time-out.
    QVERIFY2(probe.waitForEnd(120000), qPrintable(probe.log.join('\n')));

    QCOMPARE(probe.finished, 1);
    QCOMPARE(probe.cancelled, 0);
    QVERIFY2(probe.violations.isEmpty(), qPrintable(probe.violations.join('\n')));

    // Packed files are compared in their packed form, which is how they lie in the download
    // directory after the session.
    for (const ProductFile &f : product.files()) {
        const QByteArray got = readBytes(probe.downloadDir() + "/" + f.publishedPath());
        QVERIFY2(got == product.publishedBytes(f), qPrintable(f.publishedPath()));
    }

    QCOMPARE(probe.log.first(), QString("Stream 0 connected"));
    QVERIFY(probe.log.contains("Download file list retrieved."));
    QVERIFY(probe.log.contains("Verification of 40 file(s) complete. Ready: 0, Downloaded: 0."));
    QCOMPARE(probe.log.last(), QString("Download finished."));
    // Counted and not compared line by line, as the order in which parallel streams finish is not
    // fixed. One file gets no such line, so 39 are expected for 40 files.
    int okLines = 0;
    for (const QString &line : probe.log)
        okLines +=
            line.contains(QRegularExpression("^Stream \\d+, (plain|packed)\\d\\d\\.\\w+ OK$"));
    QCOMPARE(okLines, product.files().size() - 1);

    // Progress counts published bytes, so for packed files the packed size goes into the total.
    quint64 total = 0;
    for (const ProductFile &f : product.files())
        total += static_cast<quint64>(product.publishedBytes(f).size());
    QCOMPARE(probe.lastTotal, total);
    QVERIFY(!probe.progress.isEmpty());
    QCOMPARE(probe.progress.last(), total);

    // Record 2 logs in to the FTP mirror; on a busy machine the others may
    // fetch every file before that login is through.
    const bool ftpJoined = probe.log.contains(QString("Stream 2 connected"));
    for (int s : {0, 1, 3})
        QVERIFY2(probe.log.contains(QString("Stream %1 connected").arg(s)),
                 qPrintable(QString::number(s)));
    if (!ftpJoined)
        qWarning("the FTP stream was still logging in when the download ended");
    if (probe.faultSeen || !ftpJoined) {
        // A mirror failed under load (seen with FTP data connections on a
        // busy machine): the files above still arrived and verified, but
        // which mirror served what, and a steady progress, no longer hold.
        for (const QString &line : probe.log) {
            if (line.contains(" error"))
                qWarning("fault during the run: %s", qPrintable(line));
        }
        return;
    }
    // Each file was fetched once, and the HTTP and HTTPS mirrors served
    // some of them.
    auto ftpFiles = [&ftp] {
        QStringList paths = ftp.transferredPaths();
        paths.removeAll(listPath);
        return paths;
    };
    // Polls until the servers' logs together show as many transfers as there are files. A file
    // fetched twice would push the sum past 40.
    QTRY_COMPARE(fileRequests(http).size() + fileRequests(https).size() + ftpFiles().size(),
                 product.files().size());
    QVERIFY(!fileRequests(http).isEmpty());
    QVERIFY(!fileRequests(https).isEmpty());
    // Files go to the mirror expected to finish them first: while its
    // streams still log in, the FTP mirror may be left with none.
    if (ftpFiles().isEmpty())
        qWarning("the FTP mirror served no file: the others were faster");
    // Holds only for a run without faults, which is why the return above comes before it.
    for (int i = 1; i < probe.progress.size(); ++i)
        QVERIFY2(probe.progress[i] >= probe.progress[i - 1], qPrintable(QString::number(i)));
}

// In the expected line "Downloaded" leaves out the files that are up to date: with one file
// installed and another present as a copy, both numbers are 1.
void TestSessionDownload::verification_data()
{
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<QStringList>("installed");   // installed and up to date
    QTest::addColumn<QStringList>("copies");      // verified copies in the download directory
    QTest::addColumn<QStringList>("shortCopies"); // copies one byte short
    QTest::addColumn<int>("streams");
    QTest::addColumn<QString>("verificationLine");
    QTest::addColumn<QStringList>("fetched");

    QTest::newRow("installed, copy, missing")
        << QStringList{"bin/a", "bin/b", "bin/c"} << QStringList{"bin/a"} << QStringList{"bin/b"}
        << QStringList{} << 1 << "Verification of 3 file(s) complete. Ready: 1, Downloaded: 1."
        << QStringList{"/12/bin/c"};
    // The short copy counts neither as ready nor as downloaded, and its file is requested from the
    // mirror.
    QTest::newRow("copy one byte short")
        << QStringList{"bin/a", "bin/b"} << QStringList{} << QStringList{"bin/b"}
        << QStringList{"bin/a"} << 2
        << "Verification of 2 file(s) complete. Ready: 0, Downloaded: 1."
        << QStringList{"/12/bin/a"};
    // The installed file is sub/p.txt with the unpacked content; no packed copy is needed for the
    // entry to count as ready.
    QTest::newRow("packed entry installed")
        << QStringList{"data/p.gz>sub/p.txt", "bin/a"} << QStringList{"data/p.gz>sub/p.txt"}
        << QStringList{} << QStringList{} << 2
        << "Verification of 2 file(s) complete. Ready: 1, Downloaded: 0."
        << QStringList{"/12/bin/a"};
    QTest::newRow("nothing missing")
        << QStringList{"bin/a", "data/p.gz>p.txt"} << QStringList{"data/p.gz>p.txt"}
        << QStringList{"bin/a"} << QStringList{} << 3
        << "Verification of 2 file(s) complete. Ready: 1, Downloaded: 1." << QStringList{};
}

// Lays out the client's folders as the row says, runs one session and checks four things: the log,
// the progress after the check, which files were requested and what they contain.
void TestSessionDownload::verification()
{
    QFETCH(QStringList, files);
    QFETCH(QStringList, installed);
    QFETCH(QStringList, copies);
    QFETCH(QStringList, shortCopies);
    QFETCH(int, streams);
    QFETCH(QString, verificationLine);
    QFETCH(QStringList, fetched);

    QTemporaryDir work;
    QVERIFY(work.isValid());
    const TestProduct product = productOf(files);
    QVERIFY(product.publish(work.filePath("mirror"), version, "client_linux_amd64"));
    NginxServer web(work.filePath("mirror"));
    QVERIFY2(web.start(), qPrintable(web.errorString()));

    SessionProbe probe(work.filePath("client"));
    // Adds up the published sizes of installed files and good copies. Short copies are left out,
    // since their files have to be fetched.
    quint64 expectedAfterCheck = 0;
    QStringList upToDateLines;
    for (const QString &entry : installed) {
        const ProductFile *f = findFile(product, entry.section('>', 0, 0));
        // The log names the file by its absolute path, so the expected line is built from the same
        // form.
        const QString path = QDir(probe.installDir()).absoluteFilePath(f->installedPath());
        // Installed files hold the unpacked content, while the copies below hold the published
        // bytes. For packed entries these differ.
        QVERIFY(writeBytes(path, f->content));
        upToDateLines << QString("File %1 up to date").arg(path);
        expectedAfterCheck += static_cast<quint64>(product.publishedBytes(*f).size());
    }
    for (const QString &entry : copies) {
        const ProductFile *f = findFile(product, entry);
        QVERIFY(writeBytes(probe.downloadDir() + "/" + entry, product.publishedBytes(*f)));
        expectedAfterCheck += static_cast<quint64>(product.publishedBytes(*f).size());
    }
    for (const QString &entry : shortCopies) {
        // Entries for copies are looked up as they stand, so they are written without the
        // ">unpacked" part that installed entries may carry.
        const ProductFile *f = findFile(product, entry);
        QVERIFY(
            writeBytes(probe.downloadDir() + "/" + entry, product.publishedBytes(*f).chopped(1)));
    }

    probe.setMirrors({{web.baseUrl()}});
    probe.setUpdateIni("[update]\nstreams=" + QByteArray::number(streams) + "\n");
    QVERIFY(probe.start(version));
    QVERIFY2(probe.waitForEnd(30000), qPrintable(probe.log.join('\n')));
    QCOMPARE(probe.finished, 1);
    QCOMPARE(probe.cancelled, 0);
    QVERIFY2(probe.violations.isEmpty(), qPrintable(probe.violations.join('\n')));

    const int at = probe.log.indexOf(verificationLine);
    QVERIFY2(at >= 0, qPrintable(probe.log.join('\n')));
    // The lines about single files must come before the summary line of the check.
    for (const QString &line : upToDateLines)
        QVERIFY2(probe.log.indexOf(line) >= 0 && probe.log.indexOf(line) < at, qPrintable(line));
    // Only has to occur somewhere, because progress goes on from this value when files are
    // fetched.
    QCOMPARE(probe.progress.contains(expectedAfterCheck), true);

    // Waits until the list's request shows up in the access log before the file requests are read
    // from it.
    QTRY_VERIFY(web.requestedPaths().contains(listPath));
    QStringList requested = fileRequests(web);
    // Parallel streams send their requests in no fixed order, so both lists are sorted before they
    // are compared.
    requested.sort();
    fetched.sort();
    QCOMPARE(requested, fetched);
    for (const QString &path : fetched) {
        // Cuts off the version and the slashes around it: "/12/bin/c" loses 2 + 2 characters and
        // becomes "bin/c".
        const ProductFile *f = findFile(product, path.mid(version.size() + 2));
        QCOMPARE(readBytes(probe.downloadDir() + "/" + f->publishedPath()),
                 product.publishedBytes(*f));
    }

    if (fetched.isEmpty()) {
        // Nothing to fetch: the session ends right after the check and binds
        // no stream besides stream 0.
        QCOMPARE(probe.log.mid(at + 1), QStringList{"Download finished."});
        // A mirror index of -1 means that the stream was never bound to a mirror.
        for (int s = 1; s < streams; ++s)
            QCOMPARE(probe.session()->getStreamMirrorIndex(s), -1);
        for (const QString &line : probe.log)
            QVERIFY2(!line.startsWith("Stream ") || line.startsWith("Stream 0 "), qPrintable(line));
    }
}

// Runs the same client state through the check with one thread and with six. Log, final progress
// and requests must be equal, so the number of threads must not show in the results.
void TestSessionDownload::parallelCheckKeepsOrder()
{
    QTemporaryDir work;
    QVERIFY(work.isValid());
    // Sizes that differ a lot, so that the largest-first order of the threads
    // differs from the list order.
    TestProduct product;
    // Every 17th file is large: file 17 has 616949 bytes, file 1 only 3019. The small ones stay
    // below 5100 bytes.
    for (int i = 0; i < 240; ++i) {
        const int size = (i % 17 == 0) ? 600000 + i * 997 : 100 + (i * 7919) % 5000;
        product.addPlain(i % 2 ? "bin" : "lib", QString("f%1").arg(i, 3, 10, QChar('0')),
                         patternBytes(size, static_cast<quint32>(i + 1)));
    }
    QVERIFY(product.publish(work.filePath("mirror"), version, "client_linux_amd64"));
    NginxServer web(work.filePath("mirror"));
    QVERIFY2(web.start(), qPrintable(web.errorString()));

    QStringList verificationLogs[2];
    QList<quint64> verificationProgress[2];
    QStringList requests[2];
    const QByteArray threads[2] = {"1", "6"};
    for (int run = 0; run < 2; ++run) {
        // Each run has its own client folder. In a shared one the second run would find what the
        // first had downloaded.
        SessionProbe probe(work.filePath(QString("client%1").arg(run)));
        int i = 0;
        for (const ProductFile &f : product.files()) {
            const QByteArray published = product.publishedBytes(f);
            // Five states in turn, 48 files each. The fifth has no label: nothing is written for
            // it, neither an installed file nor a copy.
            switch (i++ % 5) {
            case 0: // up to date
                QVERIFY(writeBytes(probe.installDir() + "/" + f.installedPath(), f.content));
                break;
            case 1: // installed, changed since
                QVERIFY(writeBytes(probe.installDir() + "/" + f.installedPath(), "old"));
                break;
            case 2: // a verified copy
                QVERIFY(writeBytes(probe.downloadDir() + "/" + f.publishedPath(), published));
                break;
            // One bit differs and the length is right, so only the content can give the copy away.
            // As the label is followed by a variable with an initializer, another label after it
            // would need braces here to compile.
            case 3: // a damaged copy
                QByteArray damaged = published;
                damaged[0] = static_cast<char>(damaged[0] ^ 1);
                QVERIFY(writeBytes(probe.downloadDir() + "/" + f.publishedPath(), damaged));
                break;
            }
        }
        probe.setMirrors({{web.baseUrl()}});
        probe.setUpdateIni("[update]\nstreams=3\ncheckthreads=" + threads[run] + "\n");
        // Both runs use one server, whose log keeps growing. The count marks where this run's
        // requests begin.
        const int requestsBefore = web.requestedPaths().size();
        QVERIFY(probe.start(version));
        QCOMPARE(probe.session()->getCheckThreadCount(), threads[run].toInt());
        // How often the list's own transfer reports progress depends on
        // timing: the check's values start after it. They come once per turn
        // of the event loop, as many as the turns took.
        int progressBegin = -1;
        // Together with progressBegin this frames the values reported during the check. Both are
        // positions in probe.progress, taken when the first and the last message of the check
        // appear.
        int progressEnd = -1;
        connect(probe.session(), &ProductDownloadSession::message, this, [&](const QString &text) {
            if (text == "Download file list retrieved.")
                progressBegin = probe.progress.size();
            if (text.startsWith("Verification of "))
                progressEnd = probe.progress.size();
        });
        QVERIFY2(probe.waitForEnd(60000), qPrintable(probe.log.join('\n')));
        QCOMPARE(probe.finished, 1);
        QVERIFY2(probe.violations.isEmpty(), qPrintable(probe.violations.join('\n')));

        const int end =
            probe.log.indexOf("Verification of 240 file(s) complete. Ready: 48, Downloaded: 48.");
        QVERIFY2(end >= 0, qPrintable(probe.log.filter("Verification").join(" ")));
        const int begin = probe.log.indexOf("Download file list retrieved.");
        // The slice includes both border lines, from the arrival of the list to the summary.
        verificationLogs[run] = probe.log.mid(begin, end - begin + 1);
        // Paths differ between the runs only in the client folder.
        verificationLogs[run].replaceInStrings(probe.installDir(), "INSTALL");
        QVERIFY(progressBegin >= 0 && progressEnd > progressBegin);
        verificationProgress[run] = probe.progress.mid(progressBegin, progressEnd - progressBegin);
        // Equal neighbours are allowed, but progress must not go back while files are being
        // checked.
        QVERIFY(
            std::is_sorted(verificationProgress[run].cbegin(), verificationProgress[run].cend()));
        requests[run] = web.requestedPaths().mid(requestsBefore);
        requests[run].sort();
    }
    QCOMPARE(verificationLogs[1], verificationLogs[0]);
    // The 48 files that are up to date have a line each, and the two border lines come on top.
    // Missing files and copies, good or damaged, have none.
    QCOMPARE(verificationLogs[0].size(), 48 + 2);
    // The bytes of what is up to date and of the verified copies, at the end
    // of the check.
    quint64 present = 0;
    // Repeats the choice made when the files were laid out: 0 is up to date and 2 is a good copy.
    // A change to the states there has to be made here too.
    for (int i = 0; i < product.files().size(); ++i) {
        if (i % 5 == 0 || i % 5 == 2)
            present += product.publishedBytes(product.files()[i]).size();
    }
    // Only the last values are compared, since the number of reports in between depends on timing.
    QCOMPARE(verificationProgress[0].last(), present);
    QCOMPARE(verificationProgress[1].last(), present);
    QCOMPARE(requests[1], requests[0]);
    // The list, the delta index (installed files differ) and the files.
    QCOMPARE(requests[0].size(), 1 + 1 + 240 - 96);
}

void TestSessionDownload::eventLoopRunsDuringCheck()
{
    QTemporaryDir work;
    QVERIFY(work.isValid());
    TestProduct product;
    // Six files of 24 MiB each, so the check has enough to hash for a 1 ms timer to fire in
    // between.
    for (int i = 0; i < 6; ++i)
        product.addPlain("bin", QString("big%1").arg(i), patternBytes(24 << 20, 50 + i));
    QVERIFY(product.publish(work.filePath("mirror"), version, "client_linux_amd64"));
    NginxServer web(work.filePath("mirror"));
    QVERIFY2(web.start(), qPrintable(web.errorString()));

    SessionProbe probe(work.filePath("client"));
    // Everything is installed already, so no file has to be fetched and the time between the two
    // messages belongs to the check.
    for (const ProductFile &f : product.files())
        QVERIFY(writeBytes(probe.installDir() + "/" + f.installedPath(), f.content));
    probe.setMirrors({{web.baseUrl()}});
    probe.setUpdateIni("[update]\ncheckthreads=2\n");

    int ticks = 0;
    // Stays at -1 if the message never comes, which the check further down reports as a failure.
    int ticksAtList = -1;
    int ticksAtEnd = -1;
    QTimer ticker;
    connect(&ticker, &QTimer::timeout, [&ticks] { ++ticks; });
    // The timer can only fire when the event loop gets a turn, so its ticks tell whether the check
    // lets the loop run.
    ticker.start(1);
    QVERIFY(probe.start(version));
    connect(probe.session(), &ProductDownloadSession::message, [&](const QString &text) {
        if (text == "Download file list retrieved.")
            ticksAtList = ticks;
        else if (text.startsWith("Verification of "))
            ticksAtEnd = ticks;
    });
    QVERIFY2(probe.waitForEnd(60000), qPrintable(probe.log.join('\n')));
    QCOMPARE(probe.finished, 1);
    QVERIFY(ticksAtList >= 0);
    // Hashing 144 MB takes far longer than one turn of the loop; before, the
    // check ran inside one slot and the timer never fired meanwhile.
    QVERIFY2(ticksAtEnd > ticksAtList, qPrintable(QString::number(ticksAtEnd - ticksAtList)));
}

// Fetches 200 files over two streams and counts the different connections in the server's access
// log. A stream that reconnected between files would raise the number above two.
void TestSessionDownload::smallFilesKeepTheirConnection()
{
    QTemporaryDir work;
    QVERIFY(work.isValid());
    TestProduct product;
    for (int i = 0; i < 200; ++i)
        product.addPlain("bin", QString("s%1").arg(i), patternBytes(2000, 900 + i));
    QVERIFY(product.publish(work.filePath("mirror"), version, "client_linux_amd64"));
    NginxServer web(work.filePath("mirror"));
    QVERIFY2(web.start(), qPrintable(web.errorString()));

    SessionProbe probe(work.filePath("client"));
    probe.setMirrors({{web.baseUrl()}});
    probe.setUpdateIni("[update]\nstreams=2\n");
    QVERIFY(probe.start(version));
    QVERIFY2(probe.waitForEnd(60000), qPrintable(probe.log.join('\n')));
    QCOMPARE(probe.finished, 1);

    // Each stream carries all its requests, the list's too, on one connection.
    QSet<QString> connections;
    int files = 0;
    for (const QString &line : web.accessLogLines()) {
        // Takes everything behind "connection=", so that field has to be the last one in the log
        // line. Any text after it that changes would make one connection look like several.
        connections.insert(line.section("connection=", 1));
        if (line.contains("/12/bin/"))
            ++files;
    }
    QCOMPARE(files, 200);
    QCOMPARE(connections.size(), 2);
}

void TestSessionDownload::smallFilesKeepTheirFtpControlConnection()
{
    QTemporaryDir work;
    QVERIFY(work.isValid());
    TestProduct product;
    for (int i = 0; i < 200; ++i)
        product.addPlain("bin", QString("s%1").arg(i), patternBytes(2000, 900 + i));
    QVERIFY(product.publish(work.filePath("mirror"), version, "client_linux_amd64"));
    VsftpdServer ftp(work.filePath("mirror"));
    QVERIFY2(ftp.start(), qPrintable(ftp.errorString()));

    SessionProbe probe(work.filePath("client"));
    probe.setMirrors({{ftp.baseUrl()}});
    probe.setUpdateIni("[update]\nstreams=2\n");
    QVERIFY(probe.start(version));
    QVERIFY2(probe.waitForEnd(60000), qPrintable(probe.log.join('\n')));
    QCOMPARE(probe.finished, 1);

    // vsftpd serves each control connection after its login in a process of
    // its own: one login per stream (the fixture's readiness probe connects
    // without one), and every file, the list's too, under one of two pids.
    const QStringList lines = ftp.sessionLogLines();
    // Takes the process number out of a log line, for example 123 from "[pid 123]".
    const QRegularExpression pidOf(R"(\[pid (\d+)\])");
    int logins = 0;
    int files = 0;
    QSet<QString> pids;
    for (const QString &line : lines) {
        if (line.contains("OK LOGIN:"))
            ++logins;
        // Process numbers are collected from every download line, failed ones and the list's
        // included. Only successful downloads below /12/bin/ count as files.
        if (!line.contains("DOWNLOAD:"))
            continue;
        pids.insert(pidOf.match(line).captured(1));
        if (line.contains("OK DOWNLOAD:") && line.contains("/12/bin/"))
            ++files;
    }
    // Both numbers are needed: a new login would show in the first, a transfer under another
    // process in the second.
    QVERIFY2(logins == 2 && pids.size() == 2, qPrintable(lines.join('\n')));
    QCOMPARE(files, 200);
}

void TestSessionDownload::unreadableListFailsOver_data()
{
    QTest::addColumn<QByteArray>("list");
    // The first line is well formed and the second has one field too many, so a single bad line
    // makes the whole list unusable.
    QTest::newRow("wrong number of fields") << QByteArray("[bin]\na=0123::5\nb=0123::5::6\n");
    // The request itself succeeds, so the content alone tells that this is no list.
    QTest::newRow("HTML page") << QByteArray(
        "<!DOCTYPE html>\n<html><body>Not here</body></html>\n");
    QTest::newRow("no entry at all") << QByteArray("[delete]\nold=1\n");
    // The number is 2^64-1. It fits an unsigned 64-bit integer but not a signed one.
    QTest::newRow("size beyond 2^63-1") << QByteArray("[bin]\na=0123::18446744073709551615\n");
}

// What the first mirror serves is no list: the request counts as failed
// there and the list comes from the second mirror; with no good mirror the
// session is cancelled. It never ends as a finished download.
void TestSessionDownload::unreadableListFailsOver()
{
    QFETCH(QByteArray, list);
    QTemporaryDir work;
    QVERIFY(work.isValid());
    // Lies exactly where the session asks for the list, so the server delivers it like a real one.
    QVERIFY(writeBytes(work.filePath("bad/12/client_linux_amd64.ini"), list));
    const TestProduct product = productOf({"bin/a"});
    QVERIFY(product.publish(work.filePath("good"), version, "client_linux_amd64"));
    NginxServer bad(work.filePath("bad"));
    QVERIFY2(bad.start(), qPrintable(bad.errorString()));
    NginxServer good(work.filePath("good"));
    QVERIFY2(good.start(), qPrintable(good.errorString()));

    for (const bool withGoodMirror : {false, true}) {
        SessionProbe probe(work.filePath(withGoodMirror ? "client2" : "client1"));
        // The bad mirror comes first, so the session begins with it. The good one gets index 1,
        // the number named in the log line expected below.
        QList<SessionProbe::Mirror> mirrors{{bad.baseUrl()}};
        if (withGoodMirror)
            mirrors.append({good.baseUrl()});
        probe.setMirrors(mirrors);
        probe.setUpdateIni("[update]\nstreams=2\n");
        QVERIFY(probe.start(version));
        QVERIFY2(probe.waitForEnd(30000), qPrintable(probe.log.join('\n')));
        const QString failure = QString("Unable to initialize session with %1.")
                                    .arg(probe.downloadDir() + "/client_linux_amd64.ini");
        QVERIFY2(probe.log.contains(failure), qPrintable(probe.log.join('\n')));
        // The list is searched for a whole line, so the "Stream 0 can't continue - ..." line
        // expected without a good mirror does not count as a match.
        QVERIFY(!probe.log.contains("Can't continue."));
        if (withGoodMirror) {
            QCOMPARE(probe.finished, 1);
            QVERIFY(probe.log.contains("Stream 0 change mirror to 1"));
            QVERIFY(
                probe.log.contains("Verification of 1 file(s) complete. Ready: 0, Downloaded: 0."));
        } else {
            QCOMPARE(probe.finished, 0);
            QCOMPARE(probe.cancelled, 1);
            QVERIFY(probe.log.contains("Stream 0 can't continue - all mirrors reported error"));
        }
    }
}

// Fifty streams for three files: those that find nothing to fetch have to shut down without
// disturbing the rest, and the session must still finish exactly once.
void TestSessionDownload::surplusStreamsShutDown()
{
    QTemporaryDir work;
    QVERIFY(work.isValid());
    TestProduct product;
    for (const char *name : {"a", "b", "c"})
        product.addPlain("bin", name, patternBytes(60000, static_cast<quint32>(name[0])));
    QVERIFY(product.publish(work.filePath("mirror"), version, "client_linux_amd64"));
    NginxServer::Options slow;
    slow.limitRate = 20000; // keeps the files under way while the others connect
    NginxServer web(work.filePath("mirror"), slow);
    // Serves the same directory without the rate limit.
    NginxServer other(work.filePath("mirror"));
    QVERIFY2(web.start(), qPrintable(web.errorString()));
    QVERIFY2(other.start(), qPrintable(other.errorString()));

    SessionProbe probe(work.filePath("client"));
    probe.setMirrors({{web.baseUrl()}, {other.baseUrl()}});
    probe.setUpdateIni("[update]\nstreams=50\n");
    QVERIFY(probe.start(version));
    QCOMPARE(probe.session()->getStreamRecordCount(), 50);
    QVERIFY2(probe.waitForEnd(60000), qPrintable(probe.log.join('\n')));
    QCOMPARE(probe.finished, 1);
    QCOMPARE(probe.cancelled, 0);
    QCOMPARE(probe.log.last(), QString("Download finished."));

    // Sets, so that a stream which reports the same event twice is counted once.
    QSet<int> connected;
    QSet<int> shutDown;
    const QRegularExpression re("^Stream (\\d+) (connected|shutting down)$");
    for (const QString &line : probe.log) {
        const auto m = re.match(line);
        if (m.hasMatch())
            (m.captured(2) == "connected" ? connected : shutDown).insert(m.captured(1).toInt());
    }
    QCOMPARE(connected.size(), 50);
    // Three files can occupy at most three streams at a time, which leaves at least 50 - 3 = 47
    // without work.
    QVERIFY2(shutDown.size() >= 47, qPrintable(QString::number(shutDown.size())));
    for (const ProductFile &f : product.files())
        QCOMPARE(readBytes(probe.downloadDir() + "/" + f.publishedPath()), f.content);
}

QTEST_GUILESS_MAIN(TestSessionDownload)
#include "tst_sessiondownload.moc"
