// The whole updater as a user runs it: the built program copied into an
// installation, unattended, against real mirrors published with kvl-publish:
// installing, resuming, stopping and refusing for safety.
#include "tests/e2e/e2etestsupport.h"
#include "tests/e2e/installation.h"
#include "tests/fixtures/fixturesupport.h"
#include "tests/fixtures/nginxserver.h"
#include "tests/fixtures/testca.h"
#include "tests/support/minisigntool.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QtTest>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

// What the server sent whole may still have been in flight when the updater
// died: the mirror's paths of the files that are whole in the download.
QStringList wholeOnDisk(const Installation &inst, const QString &tree, const QString &version)
{
    // Looks in korvalink_temp_0, the directory name that a first run gets in a fresh tmp. A file
    // missing there yields an empty value, which never equals an MD5, so it is left out like a
    // partial one.
    QStringList whole;
    const QMap<QString, QByteArray> published = treeOf(tree);
    const QMap<QString, QByteArray> downloaded = treeOf(inst.tmp() + "/korvalink_temp_0/files");
    for (auto it = published.cbegin(); it != published.cend(); ++it) {
        // Built in the form the access log uses, such as "/4/files/small0.bin", so that the result
        // can be compared with requestedFiles.
        if (downloaded.value(it.key()) == it.value())
            whole << "/" + version + "/files/" + it.key();
    }
    return whole;
}

} // namespace

// Each test makes its own Installation, so none depends on the order of the others. Between them
// they pin down the exit codes: 0 for a finished update, 1 for a start that is refused (older
// version, second instance, unusable key), 2 for a download that failed or was stopped or an
// installation that cannot be written, 3 for an install that failed or was stopped, and 4 for a
// list or file refused for safety.
class TestEndToEnd : public QObject
{
    Q_OBJECT

private slots:
    void installsPublishedVersion();
    void deadMirrorsExitTwoAndKeepRecord();
    void secondInstanceRefused();
    void resumesAfterKill();
    void resumesAfterKillAmidMultiplexedTransfers();
    void upToDateFileStaysBesideAnOldCopy();
    void replacesItself();
    void failedInstallExitsThree();
    void stopSignalDuringDownload_data();
    void stopSignalDuringDownload();
    void stopSignalDuringInstall();
    void unwritableInstallationFetchesNothing();
    void refusalsForSafety_data();
    void refusalsForSafety();
};

void TestEndToEnd::installsPublishedVersion()
{
    Installation inst;
    const QString v1 = inst.work.filePath("v1");
    const QString v2 = inst.work.filePath("v2");
    QVERIFY(writeFile(v1 + "/kvlclient_linux_amd64", "#!/bin/sh\necho one\n"));
    QVERIFY(writeFile(v1 + "/old.txt", "gone in version 2"));
    QVERIFY(writeFile(v1 + "/docs/readme.txt", "one"));
    QVERIFY(writeFile(v2 + "/kvlclient_linux_amd64", "#!/bin/sh\necho two\n"));
    QVERIFY(writeFile(v2 + "/docs/readme.txt", "two"));
    QVERIFY(!makeTestFile(v2 + "/lib/libkvl.so", 300000, 3).isEmpty());
    QVERIFY(!makeTestFile(v2 + "/share/world.dat", 2000000, 4).isEmpty());
    QVERIFY(!makeTestFile(v2 + "/share/models/empty.bin", 0, 5).isEmpty());
    QCOMPARE(inst.publish(v1, "1"), QString());
    // Version 2 is published with the list of version 1 at hand. Since v2 has no old.txt, the tree
    // comparison after the run holds only if the updater has deleted that file.
    QCOMPARE(inst.publish(v2, "2", {"--previous", inst.mirror() + "/1/" + clientType + ".ini"}),
             QString());
    // Shows that the .dat file was packed, so that the run below covers unpacking as well.
    QVERIFY(QFile::exists(inst.mirror() + "/2/files/share/world.dat.gz"));

    // Version 1 is installed.
    for (const QString &relative : treeOf(v1).keys())
        QVERIFY(writeFile(inst.installFile(relative), readAll(v1 + "/" + relative)));
    // Makes sure the starting point is exactly version 1; otherwise the later comparison would say
    // little about the update.
    QCOMPARE(treeOf(inst.install(), ownFiles), treeOf(v1));

    NginxServer web(inst.mirror());
    QVERIFY2(web.start(), qPrintable(web.errorString()));
    inst.setMirrors({web.baseUrl()});
    // What a write of update.ini killed half-way leaves, gone at the next start.
    QVERIFY(writeFile(inst.installFile("update.ini.QwErTy"), "[current]\nversion=1\n"));

    const Installation::Run run = inst.run("2");
    QVERIFY2(run.exitCode == 0, run.out + run.err);
    QVERIFY(!QFile::exists(inst.installFile("update.ini.QwErTy")));
    // Whatever is not in ownFiles counts, so a staging file or a leftover of version 1 would fail
    // this too.
    QCOMPARE(treeOf(inst.install(), ownFiles), treeOf(v2));
    // writeFile creates the client without an execute bit, so this mode cannot come from copying
    // the mode of the source file.
    QCOMPARE(modeOf(inst.installFile("kvlclient_linux_amd64")), mode_t(0755));
    QCOMPARE(modeOf(inst.installFile("lib/libkvl.so")), mode_t(0755));
    QVERIFY(inst.temporaryDirs().isEmpty());
    QVERIFY(!inst.hasRecord());
    QVERIFY(!QFile::exists(inst.installFile("update.lock")));
    const QList<QByteArray> out = run.out.split('\n');
    // Compares whole lines of the output, not parts of them.
    QVERIFY2(out.contains("Copy updated files..."), run.out);
    QVERIFY2(out.contains("Update finished, version: 2"), run.out);

    // Version 1 again, unattended: refused before anything is fetched.
    const int requestsBefore = static_cast<int>(web.requestedPaths().size());
    const Installation::Run older = inst.run("1");
    QVERIFY2(older.exitCode == 1, older.out + older.err);
    QVERIFY2(
        older.err.contains("Version 1 is older than the installed version 2. Install it anyway?"),
        older.err);
    // An unchanged request count shows that the refusal came before even the file list was asked
    // for.
    QCOMPARE(web.requestedPaths().size(), requestsBefore);
    QCOMPARE(treeOf(inst.install(), ownFiles), treeOf(v2));
}

void TestEndToEnd::deadMirrorsExitTwoAndKeepRecord()
{
    Installation inst;
    // Ports on which this test starts no server, one for HTTP and one for FTP, so that both kinds
    // of address fail to connect.
    inst.setMirrors({QString("http://127.0.0.1:%1/").arg(findFreePort()),
                     QString("ftp://127.0.0.1:%1/").arg(findFreePort())});
    const Installation::Run run = inst.run("5");
    QVERIFY2(run.exitCode == 2, run.out + run.err);
    QVERIFY2(run.out.split('\n').contains("Download failed: all mirrors reported error"), run.out);
    // What the window's box says, with the last error, for the script.
    const QList<QByteArray> err = run.err.split('\n');
    // The text between the parentheses is the last network error, whose wording is not fixed here;
    // just the host and the two ends of the sentence are checked.
    QVERIFY2(err.value(0).startsWith("No mirror could be reached (") &&
                 err.value(0).contains("127.0.0.1") &&
                 err.value(0).endsWith("Check the network connection or try again later."),
             run.err);
    QVERIFY2(!run.err.contains("Details"), run.err);
    // A failed download keeps its record and the directory the record names, so that a later run
    // can pick them up.
    QVERIFY(inst.hasRecord());
    QCOMPARE(inst.recorded("version"), QString("5"));
    QCOMPARE(inst.recorded("dir"), inst.tmp() + "/korvalink_temp_0");
    QVERIFY(QFileInfo(inst.recorded("dir")).isDir());
}

void TestEndToEnd::secondInstanceRefused()
{
    Installation inst;
    const QString tree = inst.work.filePath("tree");
    for (int i = 0; i < 4; ++i)
        QVERIFY(!makeTestFile(tree + QString("/part%1.bin").arg(i), 3000000, 10 + i).isEmpty());
    QCOMPARE(inst.publish(tree, "3"), QString());
    // Slow enough to outlast the refused start (its box closes after 5 s).
    NginxServer::Options slow;
    // At 300000 bytes a second, a part of 3000000 bytes takes about 10 s, twice the 5 s of the
    // refused start.
    slow.limitRate = 300000;
    NginxServer web(inst.mirror(), slow);
    QVERIFY2(web.start(), qPrintable(web.errorString()));
    inst.setMirrors({web.baseUrl()});

    QProcess first;
    // Under umask 000 too, nobody else may write the lock.
    const mode_t umaskBefore = ::umask(0);
    // The child inherits the umask at its start, so the test's own can be put back right
    // afterwards.
    inst.start(first, "3");
    ::umask(umaskBefore);
    // Once the record exists, the first updater is past its start and holds the installation.
    // Starting the second one earlier would be a race over which of them is refused.
    QTRY_VERIFY_WITH_TIMEOUT(inst.hasRecord(), 20000);
    // Kept for comparison: the refused instance must not touch the record of the running one.
    const QByteArray updateIni = readAll(inst.installFile("update.ini"));
    QCOMPARE(modeOf(inst.installFile("update.lock")), mode_t(0644));

    const Installation::Run second = inst.run("3", 30000);
    QCOMPARE(second.exitCode, 1);
    QVERIFY2(second.err.contains("Another update is already running in " +
                                 QFile::encodeName(inst.install()) + "."),
             second.err);
    QCOMPARE(readAll(inst.installFile("update.ini")), updateIni);
    // Had the first updater ended already, the refusal above would not have been tested against a
    // running update.
    QCOMPARE(first.state(), QProcess::Running);

    QVERIFY(first.waitForFinished(60000));
    QCOMPARE(first.exitStatus(), QProcess::NormalExit);
    QVERIFY2(first.exitCode() == 0, first.readAll());
    // The refused start must not have disturbed the first update either.
    QCOMPARE(treeOf(inst.install(), ownFiles), treeOf(tree));
}

void TestEndToEnd::resumesAfterKill()
{
    Installation inst;
    const QString tree = inst.work.filePath("tree");
    QMap<QString, qint64> sizes;
    // Makes a file and notes its size under the path the server will log, because wholeFiles looks
    // sizes up by that path.
    auto add = [&](const QString &name, qint64 size, quint32 seed) {
        QVERIFY(!makeTestFile(tree + "/" + name, size, seed).isEmpty());
        sizes.insert("/4/files/" + name, size);
    };
    // The small files finish almost at once, while each big one takes about 4 s at the rate below.
    // That leaves a wide gap in which some files are whole and others are not.
    add("small0.bin", 20000, 1);
    add("small1.bin", 30000, 2);
    for (int i = 0; i < 3; ++i)
        add(QString("big%1.bin").arg(i), 4000000, 20 + i);
    QCOMPARE(inst.publish(tree, "4"), QString());
    NginxServer::Options slow;
    slow.limitRate = 1000000;
    NginxServer web(inst.mirror(), slow);
    QVERIFY2(web.start(), qPrintable(web.errorString()));
    inst.setMirrors({web.baseUrl()});

    QProcess first;
    inst.start(first, "4");
    // Kill it once some files are whole and the large ones are under way.
    QTRY_VERIFY_WITH_TIMEOUT(wholeFiles(web.accessLogLines(), sizes).size() >= 2, 30000);
    QCOMPARE(first.state(), QProcess::Running);
    ::kill(static_cast<pid_t>(first.processId()), SIGKILL);
    QVERIFY(first.waitForFinished(10000));
    QTest::qWait(300); // nginx logs the broken transfers
    const QStringList before = web.accessLogLines();
    // Fails if the kill came too late, when there would be nothing left to resume.
    QVERIFY(wholeFiles(before, sizes).size() < sizes.size());
    // SIGKILL cannot be handled, so the updater had no chance to clean up: its directory and its
    // lock file are both still there.
    QCOMPARE(inst.temporaryDirs(), QStringList{"korvalink_temp_0"});
    // Taken from the disk after the process has ended, so that no file can still change.
    const QStringList whole = wholeOnDisk(inst, tree, "4");
    // The lock file outlives the killed process, and the next run has to start in spite of it.
    QVERIFY(QFile::exists(inst.installFile("update.lock")));

    const Installation::Run again = inst.run("4");
    QVERIFY2(again.exitCode == 0, again.out + again.err);
    QVERIFY2(again.out.split('\n').contains("Previous update session for v. 4 found"), again.out);
    // Skips the lines of the first run, leaving the requests of the second.
    const QStringList after = requestedFiles(web.accessLogLines().mid(before.size()));
    // Without a single request the loop below would pass without checking anything.
    QVERIFY(!after.isEmpty());
    // The point of resuming: what was whole in the download directory is not fetched a second
    // time.
    for (const QString &path : whole)
        QVERIFY2(!after.contains(path), qPrintable(path));
    QCOMPARE(treeOf(inst.install(), ownFiles), treeOf(tree));
    QVERIFY(inst.temporaryDirs().isEmpty());
    QVERIFY(!inst.hasRecord());
}

// A file found up to date where it is installed is not installed again from
// a copy that an interrupted run left in the download directory: the check
// never reads that copy, which may be short or of another version.
void TestEndToEnd::upToDateFileStaysBesideAnOldCopy()
{
    Installation inst;
    const QString tree = inst.work.filePath("tree");
    QVERIFY(!makeTestFile(tree + "/a.bin", 200000, 1).isEmpty());
    QVERIFY(!makeTestFile(tree + "/b.bin", 50000, 2).isEmpty());
    QCOMPARE(inst.publish(tree, "6"), QString());
    // A run against a dead mirror is a simple way to get a record and a download directory with no
    // files in it.
    inst.setMirrors({QString("http://127.0.0.1:%1/").arg(findFreePort())});
    const Installation::Run dead = inst.run("6");
    QVERIFY2(dead.exitCode == 2 && inst.hasRecord(), dead.out + dead.err);

    const QString copy = inst.recorded("dir") + "/files/a.bin";
    QVERIFY(QDir().mkpath(QFileInfo(copy).absolutePath()));
    // 1000 bytes of other content where the published a.bin has 200000. If this copy were
    // installed, the final tree comparison would fail.
    QVERIFY(!makeTestFile(copy, 1000, 99).isEmpty());
    // The installed a.bin is the published one, so just b.bin is left to fetch.
    QVERIFY(QFile::copy(tree + "/a.bin", inst.installFile("a.bin")));
    NginxServer web(inst.mirror());
    QVERIFY2(web.start(), qPrintable(web.errorString()));
    inst.setMirrors({web.baseUrl()});
    const Installation::Run again = inst.run("6");
    QVERIFY2(again.exitCode == 0, again.out + again.err);
    // The output line names the file with its path in front, so a part of the line is looked for.
    QVERIFY2(again.out.contains("a.bin up to date"), again.out);
    QCOMPARE(treeOf(inst.install(), ownFiles), treeOf(tree));
}

void TestEndToEnd::resumesAfterKillAmidMultiplexedTransfers()
{
    // Many files in flight at once on one HTTP/2 connection, each slowed by
    // nginx, so that the kill finds dozens of them half-way.
    Installation inst;
    const QString tree = inst.work.filePath("tree");
    QMap<QString, qint64> sizes;
    for (int i = 0; i < 240; ++i) {
        const QString name = QString("d%1/f%2.bin").arg(i % 3).arg(i);
        // Sizes run from 60000 to 60000 + 37 * 239 = 68843 bytes and no two are the same. At 40000
        // bytes a second each transfer takes roughly 1.5 to 1.7 s.
        const qint64 size = 60000 + 37 * i;
        QVERIFY(!makeTestFile(tree + "/" + name, size, 100 + i).isEmpty());
        sizes.insert("/6/files/" + name, size);
    }
    QCOMPARE(inst.publish(tree, "6"), QString());
    TestCa ca;
    QVERIFY2(ca.create(), qPrintable(ca.errorString()));
    NginxServer::Options h2;
    h2.https = true;
    h2.ca = &ca;
    h2.http2 = true;
    h2.limitRate = 40000;
    NginxServer web(inst.mirror(), h2);
    QVERIFY2(web.start(), qPrintable(web.errorString()));
    inst.setMirrors({web.baseUrl()});
    // One connection with up to 64 requests in flight brings about the multiplexing that is
    // checked further down. cacert names the test's own authority, without which the server's
    // certificate would not be accepted. The second run reads the same settings.
    QVERIFY(writeFile(inst.installFile("update.ini"), "[update]\nstreams=1\ninflight=64\ncacert=" +
                                                          ca.caBundlePath().toUtf8() + "\n"));

    QProcess first;
    inst.start(first, "6");
    // Counts files on the disk and not log lines, since the disk is what the second run will start
    // from.
    QTRY_VERIFY_WITH_TIMEOUT(wholeOnDisk(inst, tree, "6").size() >= 20, 60000);
    QCOMPARE(first.state(), QProcess::Running);
    ::kill(static_cast<pid_t>(first.processId()), SIGKILL);
    QVERIFY(first.waitForFinished(10000));
    const QStringList whole = wholeOnDisk(inst, tree, "6");
    // With every file whole there would have been no transfer to interrupt.
    QVERIFY(whole.size() < sizes.size());
    // nginx logs every request once it ends, those the kill broke off too:
    // the files asked for and not whole on disk were in flight together.
    auto asked = [&] {
        // Counted as a set, because a path may be logged more than once. The filter leaves out
        // requests for anything but product files.
        const QStringList paths = requestedFiles(web.accessLogLines()).filter("/6/files/");
        return QSet<QString>(paths.begin(), paths.end()).size();
    };
    // With 20 files whole, at least 36 different ones must have been asked for, so that 16 or more
    // were under way at the kill. Retried because the log lines of broken transfers arrive a
    // little later.
    QTRY_VERIFY2_WITH_TIMEOUT(
        asked() >= whole.size() + 16,
        qPrintable(QString("%1 asked, %2 whole on disk").arg(asked()).arg(whole.size())), 5000);
    // Lets the last lines arrive. One that came after the snapshot would be counted as a request
    // of the second run.
    QTest::qWait(300);
    const QStringList before = web.accessLogLines();
    // The protocol and connection checks concern the product files, so other requests are kept out
    // of them.
    const QStringList files = before.filter("/6/files/");
    QCOMPARE(NginxServer::protocolsOf(files), QSet<QString>{"HTTP/2.0"});
    QCOMPARE(NginxServer::connectionsOf(files).size(), 1);

    const Installation::Run again = inst.run("6");
    QVERIFY2(again.exitCode == 0, again.out + again.err);
    QVERIFY2(again.out.split('\n').contains("Previous update session for v. 6 found"), again.out);
    // The rerun fetches exactly the files that were not whole on disk.
    const QStringList after =
        requestedFiles(web.accessLogLines().mid(before.size())).filter("/6/files/");
    // Starts with all 240 paths and takes away those found whole: with 30 on the disk, exactly 210
    // must be requested.
    QSet<QString> missing(sizes.keyBegin(), sizes.keyEnd());
    missing.subtract(QSet<QString>(whole.begin(), whole.end()));
    // Compared as sets, so the order of the requests does not matter, but one too many or too few
    // fails.
    QCOMPARE(QSet<QString>(after.begin(), after.end()), missing);
    QCOMPARE(treeOf(inst.install(), ownFiles), treeOf(tree));
    QVERIFY(inst.temporaryDirs().isEmpty());
    QVERIFY(!inst.hasRecord());
}

void TestEndToEnd::replacesItself()
{
    Installation inst;
    const QString tree = inst.work.filePath("tree");
    // The new updater: the same program with a few bytes more.
    const QByteArray running = readAll(inst.installFile("update"));
    // Bytes after the end of an executable's image are not run, so the file differs in its
    // checksum and still works. It has to, because the second run starts it.
    const QByteArray newer = running + "\nnewer updater\n";
    // Published under the name of the running program, so the update has to replace the very file
    // it was started from.
    QVERIFY(writeFile(tree + "/update", newer));
    QVERIFY(writeFile(tree + "/readme.txt", "hello"));
    QCOMPARE(inst.publish(tree, "6"), QString());
    NginxServer web(inst.mirror());
    QVERIFY2(web.start(), qPrintable(web.errorString()));
    inst.setMirrors({web.baseUrl()});

    const Installation::Run run = inst.run("6");
    QVERIFY2(run.exitCode == 0, run.out + run.err);
    // The old program must survive byte for byte under the other name, since it was still running
    // when its place was taken.
    QCOMPARE(readAll(inst.installFile("_old_update")), running);
    QCOMPARE(readAll(inst.installFile("update")), newer);
    // Without the execute bits the next run could not start.
    QCOMPARE(modeOf(inst.installFile("update")), mode_t(0755));

    // The new updater deletes the old one when it starts.
    const Installation::Run next = inst.run("6");
    QVERIFY2(next.exitCode == 0, next.out + next.err);
    QVERIFY(!QFile::exists(inst.installFile("_old_update")));
    // The second run must leave the rest of the product as it was.
    QCOMPARE(readAll(inst.installFile("readme.txt")), QByteArray("hello"));
}

void TestEndToEnd::failedInstallExitsThree()
{
    Installation inst;
    const QString tree = inst.work.filePath("tree");
    QVERIFY(writeFile(tree + "/kvlclient_linux_amd64", "#!/bin/sh\necho two\n"));
    QVERIFY(!makeTestFile(tree + "/share/world.dat", 20000, 5).isEmpty());
    QCOMPARE(inst.publish(tree, "2"), QString());
    // A folder with contents where the new file goes: installing it fails.
    QVERIFY(writeFile(inst.installFile("share/world.dat/keep.txt"), "mine\n"));
    NginxServer web(inst.mirror());
    QVERIFY2(web.start(), qPrintable(web.errorString()));
    inst.setMirrors({web.baseUrl()});

    const Installation::Run run = inst.run("2");
    QVERIFY2(run.exitCode == 3, run.out + run.err);
    // The installed path relative to the installation, no staging name.
    const QString err = QString::fromUtf8(run.err).trimmed();
    // The middle part is the system's error text and is left open. trimmed removes the final line
    // break, so a further one would mean a second line.
    QVERIFY2(err.startsWith("share/world.dat could not be replaced: ") &&
                 err.endsWith(". Close programs that use it and press Retry.") &&
                 !err.contains(".kvl_new_") && !err.contains('\n'),
             run.err);
    // What the user had in that folder must survive the failed attempt.
    QVERIFY(QFile::exists(inst.installFile("share/world.dat/keep.txt")));
}

void TestEndToEnd::unwritableInstallationFetchesNothing()
{
    // Both the chown calls and the change of user through setpriv need root.
    if (::geteuid() != 0)
        QSKIP("runs the updater as nobody, which needs root");
    Installation inst;
    // Holds for all three runs below; between them just the owners of the directories change.
    inst.asNobody = true;
    const QString tree = inst.work.filePath("tree");
    QVERIFY(writeFile(tree + "/readme.txt", "hello"));
    QVERIFY(!makeTestFile(tree + "/lib/libkvl.so", 300000, 3).isEmpty());
    QCOMPARE(inst.publish(tree, "2"), QString());
    NginxServer web(inst.mirror());
    QVERIFY2(web.start(), qPrintable(web.errorString()));
    inst.setMirrors({web.baseUrl()});
    // Readable by nobody everywhere; the system's temporary folder writable,
    // so that a temporary directory would show if one were made.
    QVERIFY(QFile::setPermissions(inst.work.path(), QFile::ReadOwner | QFile::WriteOwner |
                                                        QFile::ExeOwner | QFile::ReadOther |
                                                        QFile::ExeOther));
    // Only tmp is handed over at this point. The installation stays root's until the first run has
    // been refused.
    QCOMPARE(::chown(QFile::encodeName(inst.tmp()).constData(), Installation::nobody,
                     Installation::nobody),
             0);
    // Has to exist before the second case. Otherwise nobody, as owner of the installation
    // directory, could create lib without hindrance and nothing would be refused.
    QVERIFY(QDir().mkpath(inst.installFile("lib")));
    // Takes the reason from strerror, so that the expected text follows the C library's wording.
    const auto refusal = [&](const QString &directory) {
        return "Cannot write to the installation directory " + QFile::encodeName(directory) + ": " +
               QByteArray(std::strerror(EACCES));
    };

    // Nothing of the installation is nobody's: not even the lock can be made.
    Installation::Run run = inst.run("2", 60000);
    QVERIFY2(run.exitCode == 2, run.out + run.err);
    QVERIFY2(run.err.split('\n').contains(refusal(inst.install())), run.err);
    // Not even the file list was requested.
    QVERIFY(web.accessLogLines().isEmpty());
    QVERIFY(inst.temporaryDirs().isEmpty());

    // The installation directory is nobody's, a directory the list installs
    // into is not: stopped after the list, before any file.
    QCOMPARE(::chown(QFile::encodeName(inst.install()).constData(), Installation::nobody,
                     Installation::nobody),
             0);
    run = inst.run("2", 60000);
    QVERIFY2(run.exitCode == 2, run.out + run.err);
    QVERIFY2(run.err.contains("Stopped: " + refusal(inst.installFile("lib"))), run.err);
    // The list was fetched this time, and the next check shows that nothing else was, because
    // requestedFiles leaves the list out.
    QVERIFY(!web.accessLogLines().isEmpty());
    QCOMPARE(requestedFiles(web.accessLogLines()), QStringList());
    QVERIFY(inst.temporaryDirs().isEmpty());
    // A run stopped at this point leaves nothing to resume, so it must not leave a record either.
    QVERIFY(!inst.hasRecord());

    // Writable throughout: the update runs, and no probe file stays.
    QCOMPARE(::chown(QFile::encodeName(inst.installFile("lib")).constData(), Installation::nobody,
                     Installation::nobody),
             0);
    run = inst.run("2");
    QVERIFY2(run.exitCode == 0, run.out + run.err);
    QCOMPARE(treeOf(inst.install(), ownFiles), treeOf(tree));
    QVERIFY(inst.temporaryDirs().isEmpty());
}

// The three signals must lead to the same orderly stop. The name column is the text expected in
// the updater's messages.
void TestEndToEnd::stopSignalDuringDownload_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::addColumn<QString>("name");
    QTest::newRow("SIGTERM") << int(SIGTERM) << "SIGTERM";
    QTest::newRow("SIGINT") << int(SIGINT) << "SIGINT";
    QTest::newRow("SIGHUP") << int(SIGHUP) << "SIGHUP";
}

void TestEndToEnd::stopSignalDuringDownload()
{
    // A cron job's time-out: the download stops as if cancelled.
    QFETCH(int, signalNumber);
    QFETCH(QString, name);
    Installation inst;
    const QString tree = inst.work.filePath("tree");
    // Each part takes more than 6 s at the rate below, so the download is still going on when the
    // signal is sent.
    for (int i = 0; i < 4; ++i)
        QVERIFY(!makeTestFile(tree + QString("/part%1.bin").arg(i), 2000000, 40 + i).isEmpty());
    // Installed already: a line each, many in one turn of the event loop.
    const int kept = 1500;
    // The same content goes into the published tree and the installation, so these files are found
    // up to date and yield one line of output each without a download.
    for (int i = 0; i < kept; ++i) {
        const QString name = QString("/kept/k%1.bin").arg(i);
        const QByteArray content = "kept " + QByteArray::number(i);
        QVERIFY(writeFile(tree + name, content));
        QVERIFY(writeFile(inst.install() + name, content));
    }
    QCOMPARE(inst.publish(tree, "8"), QString());
    NginxServer::Options slow;
    slow.limitRate = 300000;
    NginxServer web(inst.mirror(), slow);
    QVERIFY2(web.start(), qPrintable(web.errorString()));
    inst.setMirrors({web.baseUrl()});

    QProcess first;
    inst.start(first, "8");
    // Either sign shows that the updater is past its start. The pause after it gives the transfers
    // and the many lines time to get going.
    QTRY_VERIFY_WITH_TIMEOUT(
        requestedFiles(web.accessLogLines()).size() >= 1 || !inst.temporaryDirs().isEmpty(), 20000);
    QTest::qWait(1500);
    // Guards against an updater that has ended by itself, whose exit code would say nothing about
    // the signal.
    QCOMPARE(first.state(), QProcess::Running);
    ::kill(static_cast<pid_t>(first.processId()), signalNumber);
    QVERIFY(first.waitForFinished(20000));
    // A process that dies of the signal itself would be reported as CrashExit, so this shows that
    // the signal was handled.
    QCOMPARE(first.exitStatus(), QProcess::NormalExit);
    const QByteArray out = first.readAllStandardOutput();
    const QByteArray err = first.readAllStandardError();
    QVERIFY2(first.exitCode() == 2, out + err);
    QVERIFY2(out.contains(name.toUtf8() + " received: the download stops"), out);
    QVERIFY2(out.split('\n').contains("Download cancelled"), out);
    // A cancelled download keeps its record for the next run, but unlike after SIGKILL the lock
    // file is gone.
    QVERIFY(inst.hasRecord());
    QCOMPARE(inst.recorded("version"), QString("8"));
    QVERIFY(!QFile::exists(inst.installFile("update.lock")));
    const QByteArray log = readAll(inst.installFile("update.log"));
    // The "Z " is the end of the time stamp, so the message must begin directly after it.
    QVERIFY2(log.contains("Z " + name.toUtf8() + " received: the download stops"), log);
    const QList<QByteArray> lines = log.trimmed().split('\n');
    QVERIFY2(lines.last().contains("Z Summary: cancelled, exit code 2, "), log);
    // Both have every line, in the same order; only the log has its header
    // and summary.
    QStringList logged;
    // Leaves out the first line, the header, and the last, the summary, then cuts each remaining
    // line after its first space to remove the time stamp.
    for (const QByteArray &line : lines.mid(1, lines.size() - 2))
        logged << QString::fromUtf8(line.mid(line.indexOf(' ') + 1));
    const QStringList printed = QString::fromUtf8(out).split('\n', Qt::SkipEmptyParts);
    // Comparing the whole lists catches a line that was lost, doubled or moved in either place,
    // even with 1500 of them written close together.
    QCOMPARE(printed, logged);
    // The pattern is anchored at both ends and limited to the kept files, so the parts cannot add
    // to the count.
    QCOMPARE(printed.filter(QRegularExpression("^File .*/kept/k\\d+\\.bin up to date$")).size(),
             kept);

    const Installation::Run again = inst.run("8");
    QVERIFY2(again.exitCode == 0, again.out + again.err);
    // The run finds the record of the cancelled one and completes it.
    QVERIFY2(again.out.split('\n').contains("Previous update session for v. 8 found"), again.out);
    QCOMPARE(treeOf(inst.install(), ownFiles), treeOf(tree));
    QVERIFY(!inst.hasRecord());
}

void TestEndToEnd::stopSignalDuringInstall()
{
    Installation inst;
    const QString v1 = inst.work.filePath("v1");
    const QString v2 = inst.work.filePath("v2");
    // Packed files are unpacked while installing: enough of them to last.
    const int count = 12;
    for (int i = 0; i < count; ++i) {
        // Pads the number to two digits, from part00.dat to part11.dat, so that sorting by name
        // gives the numeric order. The suffix .dat is the one publish asks to have packed.
        const QString name = QString("/data/part%1.dat").arg(i, 2, 10, QChar('0'));
        QVERIFY(writeFile(v1 + name, "old " + QByteArray::number(i)));
        QVERIFY(!makeTestFile(v2 + name, 20000000, 50 + i).isEmpty());
    }
    // Version 1 is not published. Its files are copied in by hand below, under the same names as
    // the new ones.
    QCOMPARE(inst.publish(v2, "2"), QString());
    for (const QString &relative : treeOf(v1).keys())
        QVERIFY(writeFile(inst.installFile(relative), readAll(v1 + "/" + relative)));
    NginxServer web(inst.mirror());
    QVERIFY2(web.start(), qPrintable(web.errorString()));
    inst.setMirrors({web.baseUrl()});

    QProcess first;
    QByteArray out;
    // Collects the output as it arrives, because the signal has to be sent at a particular line
    // and reading takes the data out of the process.
    connect(&first, &QProcess::readyReadStandardOutput, this,
            [&] { out += first.readAllStandardOutput(); });
    inst.start(first, "2");
    // This line marks the start of the install. The line break in the text makes sure that it has
    // been received in full.
    QTRY_VERIFY_WITH_TIMEOUT(out.contains("Copy updated files...\n"), 60000);
    ::kill(static_cast<pid_t>(first.processId()), SIGTERM);
    QVERIFY(first.waitForFinished(60000));
    // Fetches what came in after the last notification.
    out += first.readAllStandardOutput();
    const QByteArray err = first.readAllStandardError();
    QCOMPARE(first.exitStatus(), QProcess::NormalExit);
    // A stop during the install counts as a failed install and gives 3, where the same signal
    // during the download gives 2.
    QVERIFY2(first.exitCode() == 3, out + err);
    QVERIFY2(out.contains("SIGTERM received: the install stops after the file under way."), out);
    QVERIFY(!QFile::exists(inst.installFile("update.lock")));
    // The record must remain, or the next run could not finish the half-done install.
    QVERIFY(inst.hasRecord());
    // Every file old or new, and not all of them new yet.
    const QMap<QString, QByteArray> oldTree = treeOf(v1);
    const QMap<QString, QByteArray> newTree = treeOf(v2);
    const QMap<QString, QByteArray> now = treeOf(inst.install(), ownFiles);
    // Both versions have the same names, so a staging file left behind would show up here as an
    // extra key.
    QCOMPARE(now.keys(), newTree.keys());
    int newer = 0;
    for (auto it = now.cbegin(); it != now.cend(); ++it) {
        // A file cut off while being written would match neither version.
        QVERIFY2(it.value() == oldTree.value(it.key()) || it.value() == newTree.value(it.key()),
                 qPrintable(it.key()));
        newer += it.value() == newTree.value(it.key()) ? 1 : 0;
    }
    // If all 12 were new, the signal came too late to interrupt anything.
    QVERIFY2(newer < count, out);
    const QByteArray log = readAll(inst.installFile("update.log"));
    QVERIFY2(log.trimmed().split('\n').last().contains("Z Summary: failed, exit code 3, "), log);

    const Installation::Run again = inst.run("2");
    // The second run has to turn the mixture of old and new files into a complete version 2.
    QVERIFY2(again.exitCode == 0, again.out + again.err);
    QCOMPARE(treeOf(inst.install(), ownFiles), newTree);
    QVERIFY(!inst.hasRecord());
    QVERIFY(inst.temporaryDirs().isEmpty());
}

void TestEndToEnd::refusalsForSafety_data()
{
    // Each mirror serves version 5, its list signed (or not) as the column
    // says: "good", "tampered" (changed after signing), "unsigned",
    // "expired", "other key" (signed by a key nobody trusts), or "dead".
    QTest::addColumn<QStringList>("mirrors");
    // update.ini's publickey; "$KEY" is the trusted key's line.
    QTest::addColumn<QString>("publicKey");
    QTest::addColumn<int>("exitCode");
    // The start of the one line on stderr.
    QTest::addColumn<QString>("stderrLine");
    // A line the log must hold; empty: none to look for.
    QTest::addColumn<QString>("logLine");

    // %1 takes the reason. Rows whose reason contains a changing part cut the sentence before its
    // first parenthesis with section and append only the fixed beginning of the reason.
    const QString refused =
        "The file list of version 5 is not signed by a trusted key (%1). Nothing was installed.";
    // The mirror is a good one, so the refusal can come only from the key.
    QTest::newRow("unusable key") << QStringList{"good"} << "RWQnot-a-key" << 1
                                  << "Unusable publickey in update.ini: RWQnot-a-key"
                                  << "Unusable publickey in update.ini: RWQnot-a-key";
    // One unusable entry is enough to refuse the start, even beside the trusted key. The message
    // shows the first 16 characters of a long key followed by dots, while the 12 characters of the
    // row above appear whole.
    QTest::newRow("one unusable key among usable ones")
        << QStringList{"good"} << "$KEY, RWQ0123456789abcdefXYZ" << 1
        << "Unusable publickey in update.ini: RWQ0123456789abc..."
        << "Unusable publickey in update.ini: RWQ0123456789abc...";
    // The list is properly signed, but by a pair whose id differs from run to run, so the expected
    // text stops before the id.
    QTest::newRow("unknown key") << QStringList{"other key"} << "$KEY" << 4
                                 << refused.section('(', 0, 0) + "(key id unknown: "
                                 << "";
    QTest::newRow("tampered list")
        << QStringList{"tampered"} << "$KEY" << 4 << refused.arg("signature does not match")
        << "Refused for safety: signature does not match";
    QTest::newRow("unsigned list")
        << QStringList{"unsigned"} << "$KEY" << 4 << refused.arg("signature missing")
        << "Refused for safety: signature missing";
    // The text after "(now " depends on the clock and is therefore not compared.
    QTest::newRow("expired") << QStringList{"expired"} << "$KEY" << 4
                             << refused.section('(', 0, 0) +
                                    "(expired on 2020-01-01T00:00:00Z (now "
                             << "";
    // With several refusals the reason of the last mirror is the one reported.
    QTest::newRow("all mirrors bad")
        << QStringList{"tampered", "unsigned"} << "$KEY" << 4 << refused.arg("signature missing")
        << "Refused for safety: signature missing";
    // A refusal is never taken for an outage.
    QTest::newRow("refused, then dead") << QStringList{"tampered", "dead"} << "$KEY" << 4
                                        << refused.arg("signature does not match") << "";
    // The counterpart of the row before: with no refusal among the mirrors it is an ordinary
    // failed download, exit code 2.
    QTest::newRow("dead mirrors only")
        << QStringList{"dead", "dead"} << "$KEY" << 2 << "No mirror could be reached ("
        << "";
    // The list and its signature are in order here. The mismatch shows only when the file itself
    // is checked against the list.
    QTest::newRow("a file changed on every mirror")
        << QStringList{"file changed", "file changed"} << "$KEY" << 4
        << "A file of version 5 does not match its signed list on any mirror (Wrong checksum for "
           "files/kvlclient_linux_amd64)"
        << "Refused for safety: Wrong checksum for ";
    // A bad mirror must not keep the update from succeeding with a good one. The test returns
    // before it looks at the texts, so they are empty.
    QTest::newRow("a good mirror after a bad one")
        << QStringList{"tampered", "good"} << "$KEY" << 0 << ""
        << "";
}

void TestEndToEnd::refusalsForSafety()
{
    QFETCH(QStringList, mirrors);
    QFETCH(QString, publicKey);
    QFETCH(int, exitCode);
    QFETCH(QString, stderrLine);
    QFETCH(QString, logLine);

    Installation inst;
    // Two fresh pairs: the first is the one update.ini may name, the second signs the list of the
    // "other key" mirror.
    const MinisignTool::KeyPair key = MinisignTool::generate(inst.work.path(), "trusted");
    const MinisignTool::KeyPair other = MinisignTool::generate(inst.work.path(), "other");
    QVERIFY2(!key.publicKey.isEmpty() && !other.publicKey.isEmpty(), "minisign -G failed");
    const QString tree = inst.work.filePath("tree");
    const QByteArray client = "#!/bin/sh\necho five\n";
    QVERIFY(writeFile(tree + "/kvlclient_linux_amd64", client));

    // Keeps the servers running until the test ends. Dead mirrors add no entry, so an index here
    // need not match the one in mirrors.
    std::vector<std::unique_ptr<NginxServer>> servers;
    QStringList urls;
    for (int i = 0; i < mirrors.size(); ++i) {
        const QString &kind = mirrors.at(i);
        if (kind == "dead") {
            urls << QString("http://127.0.0.1:%1/").arg(findFreePort());
            continue;
        }
        const QString root = inst.work.filePath("mirror" + QString::number(i));
        // Calls the tool directly because inst.publish writes to the installation's single mirror
        // root, while each mirror here needs a root of its own.
        QCOMPARE(runTool(KVL_PUBLISH, {"--quiet", tree, root, "5", clientType}), QString());
        const QString list = root + "/5/" + clientType + ".ini";
        // The comment is handed to the signing step together with the list; an expiry date in the
        // past is all that sets the "expired" kind apart.
        QString comment = "version=5 type=" + clientType;
        if (kind == "expired")
            comment += " expires=2020-01-01T00:00:00Z";
        if (kind != "unsigned")
            QVERIFY(MinisignTool::sign(kind == "other key" ? other : key, list, list + ".minisig",
                                       comment));
        // Must come after the signing. One added line break leaves the entries as they were, but
        // the signature no longer matches.
        if (kind == "tampered")
            QVERIFY(writeFile(list, readAll(list) + "\n"));
        if (kind == "file changed") {
            // As long as before, so that only its checksum tells.
            QDirIterator files(root + "/5", {"kvlclient_linux_amd64"}, QDir::Files,
                               QDirIterator::Subdirectories);
            // The search goes through all folders of the version, and this makes sure it has found
            // the file before next is called.
            QVERIFY(files.hasNext());
            // "five" and "evil" have the same length, which keeps the file size unchanged.
            QVERIFY(writeFile(files.next(), QByteArray(client).replace("five", "evil")));
        }
        servers.push_back(std::make_unique<NginxServer>(root));
        QVERIFY2(servers.back()->start(), qPrintable(servers.back()->errorString()));
        urls << servers.back()->baseUrl();
    }
    inst.setMirrors(urls);
    // Rows without "$KEY" pass through unchanged, which is how the unusable key gets into the
    // file.
    const QString keys = QString(publicKey).replace("$KEY", QString::fromLatin1(key.publicKey));
    // The quotes matter for the row with two keys: QSettings would read an unquoted value with a
    // comma as a list.
    QVERIFY(writeFile(inst.installFile("update.ini"),
                      "[update]\npublickey=\"" + keys.toUtf8() + "\"\n"));

    const Installation::Run run = inst.run("5", 60000);
    QVERIFY2(run.exitCode == exitCode, run.out + run.err);
    // Only the row with a good mirror gets here. Everything below describes a refused or failed
    // run.
    if (exitCode == 0) {
        QCOMPARE(readAll(inst.installFile("kvlclient_linux_amd64")), client);
        return;
    }
    // One sentence, the same the window shows, and no "Details".
    const QStringList err = QString::fromUtf8(run.err).split('\n', Qt::SkipEmptyParts);
    // Empty lines are skipped in the split, so a second line with any text fails the test. The
    // start alone is compared, because the rest may hold a time, a key id or a network error.
    QVERIFY2(err.size() == 1 && err.first().startsWith(stderrLine), run.err);
    const QByteArray log = readAll(inst.installFile("update.log"));
    if (!logLine.isEmpty())
        QVERIFY2(log.contains(logLine.toUtf8()), log);
    // Whatever the reason, the client must not have been installed.
    QVERIFY(!QFile::exists(inst.installFile("kvlclient_linux_amd64")));
    if (exitCode == 1) {
        // Refused before any request, and before any record or directory.
        for (const auto &server : servers)
            QVERIFY2(server->accessLogLines().isEmpty(),
                     qPrintable(server->accessLogLines().join('\n')));
        QVERIFY(!inst.hasRecord());
        QVERIFY(inst.temporaryDirs().isEmpty());
    }
}

// The class with Q_OBJECT is declared in this .cpp, so the output of moc has to be included below
// it.
QTEST_MAIN(TestEndToEnd)
#include "tst_e2e.moc"
