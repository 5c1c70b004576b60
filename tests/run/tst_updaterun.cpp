// One update run without widgets, against real mirrors: fetching and
// installing, resume, cancellation, and the questions a failed install puts.
#include "core/randomgenerator.h"
#include "download/productdownloadsession.h"
#include "run/updaterun.h"
#include "tests/fixtures/nginxserver.h"
#include "tests/fixtures/testca.h"
#include "tests/fixtures/vsftpdserver.h"
#include "tests/run/runprobe.h"
#include "tests/run/runtestsupport.h"
#include "tests/support/scriptedquestions.h"
#include "tests/support/testinstallation.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QtTest>

#include <sys/stat.h>

#include <memory>

namespace
{
using Phase = UpdateRun::Phase;
using Answer = UpdateQuestions::Answer;
} // namespace

// Drives UpdateRun from start() to its end against local nginx and vsftpd servers and checks the
// installed files, the record, the log and nginx's access log. A case publishes its files, points
// the installation's mirrors at the server and attaches a RunProbe before start(), then lets the
// event loop run until the probe has seen the end. The record and the temporary directory tie runs
// together: a finished run removes both, a cancelled or failed one leaves them, and the next
// start() for the same version resumes from them. ScriptedQuestions answers in the user's place
// when an install fails.
class TestUpdateRun : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void fullUpdate_data();
    void fullUpdate();
    void resumesRecordOfSameVersion();
    void cancelKeepsRecordAndRestartResumes();
    void failedApplyAsks_data();
    void failedApplyAsks();
    void stopWhileAskedAnswersAbort();
    void unreadableListKeepsRecord();
};

void TestUpdateRun::initTestCase()
{
    seedRandomGenerator(11);
}

void TestUpdateRun::fullUpdate_data()
{
    QTest::addColumn<QString>("scheme");
    QTest::newRow("http") << "http";
    QTest::newRow("https") << "https";
    QTest::newRow("ftp") << "ftp";
}

void TestUpdateRun::fullUpdate()
{
    QFETCH(QString, scheme);
    TestInstallation inst;
    const TestProduct product = TestInstallation::smallProduct();
    QVERIFY(product.publish(inst.mirror(), "7", TestInstallation::clientType()));

    // Declared before the server, which is given a pointer to it through the options, so that it
    // is destroyed after the server.
    TestCa ca;
    NginxServer::Options tls;
    std::unique_ptr<FixtureServer> server;
    QString url;
    if (scheme == "ftp") {
        // The typed pointer is kept for start() and baseUrl(), while ownership passes to the
        // unique_ptr at once; a failing QVERIFY2 returns early and the server is still destroyed.
        auto *ftp = new VsftpdServer(inst.mirror());
        server.reset(ftp);
        QVERIFY2(ftp->start(), qPrintable(ftp->errorString()));
        url = ftp->baseUrl();
    } else {
        if (scheme == "https") {
            QVERIFY2(ca.create(), qPrintable(ca.errorString()));
            tls.https = true;
            tls.ca = &ca;
            // No system store knows this CA, so the run has to be told of it through update.ini,
            // or the server's certificate would not verify.
            writeBytes(inst.installFile("update.ini"),
                       "[update]\ncacert=" + ca.caBundlePath().toUtf8() + "\n");
        }
        auto *web = new NginxServer(inst.mirror(), tls);
        server.reset(web);
        QVERIFY2(web->start(), qPrintable(web->errorString()));
        url = web->baseUrl();
    }
    inst.setMirrors({url});

    UpdateRun run(requestFor(7), inst.install());
    RunProbe probe(run);
    QCOMPARE(run.phase(), Phase::Idle);
    QCOMPARE(run.start(), UpdateRun::StartResult::Started);

    // Recorded before anything arrived.
    QVERIFY(run.isDownloading());
    // With directory and record in place this early, a run broken off from here on can be resumed.
    QCOMPARE(inst.temporaryDirs(), QStringList{"korvalink_temp_0"});
    const QString tempDir = inst.tmp() + "/korvalink_temp_0";
    QCOMPARE(run.temporaryDirectory(), tempDir);
    QCOMPARE(inst.recorded("version"), QString("7"));
    QCOMPARE(inst.recorded("dir"), tempDir);
    QCOMPARE(inst.recorded("type"), TestInstallation::clientType());
    struct stat info;
    QCOMPARE(::stat(QFile::encodeName(tempDir).constData(), &info), 0);
    // The mask drops the file type and keeps the permission bits together with setuid, setgid and
    // sticky, so exactly 0700 is required: only the owner gets in.
    QCOMPARE(info.st_mode & 07777, mode_t(0700));
    QCOMPARE(run.downloadSession()->getParameters().defaultStreamCount, 4);

    QVERIFY2(probe.waitForEnd(60000), qPrintable(probe.logText()));
    QCOMPARE(probe.finished, 1);
    QCOMPARE(probe.ends(), 1);
    QCOMPARE(run.phase(), Phase::Finished);
    // The whole sequence is compared, so a repeated or extra phase fails too. Without an earlier
    // record there is no RemovingOldDownload.
    QCOMPARE(probe.phases, (QList<Phase>{Phase::Connecting, Phase::FetchingList, Phase::Checking,
                                         Phase::Downloading, Phase::Installing, Phase::Finished}));

    for (const ProductFile &f : product.files())
        QCOMPARE(readBytes(inst.installFile(f.installedPath())), f.content);
    QVERIFY(QFileInfo(inst.installFile("kvlclient_linux_amd64")).isExecutable());
    QVERIFY(inst.temporaryDirs().isEmpty());
    QVERIFY(!inst.hasRecord());
    if (scheme == "https") // the user's group stays as it was
        QCOMPARE(QSettings(inst.installFile("update.ini"), QSettings::IniFormat)
                     .value("update/cacert")
                     .toString(),
                 ca.caBundlePath());

    const QStringList &log = probe.log;
    // Only the end is fixed, as the lines before it depend on the files. The order matters: the
    // finish line comes after the temporary files are gone.
    const QStringList tail{"Updated files copied", "Remove temporary files...",
                           "Temporary files removed.", "Update finished, version: 7"};
    QCOMPARE(log.mid(log.size() - tail.size()), tail);
    QVERIFY(log.contains("Copy updated files..."));
    QCOMPARE(probe.lastDone, probe.lastTotal);
}

void TestUpdateRun::resumesRecordOfSameVersion()
{
    TestInstallation inst;
    const TestProduct product = TestInstallation::smallProduct();
    NginxServer web(inst.mirror());
    QVERIFY(publishAndServe(inst, product, web));

    // An earlier run fetched two files into its directory before it was stopped.
    const QString earlier = inst.tmp() + "/korvalink_temp_5";
    QVERIFY(QDir().mkdir(earlier));
    QStringList had;
    // mid(1, 2) takes the second and third file. They are stored as published, under the published
    // path, which is the form the resumed run looks for.
    for (const ProductFile &f : product.files().mid(1, 2)) {
        QVERIFY(writeBytes(earlier + "/" + f.publishedPath(), product.publishedBytes(f)));
        had << "/7/" + f.publishedPath();
    }
    inst.setRecord("7", earlier);

    UpdateRun run(requestFor(7), inst.install());
    RunProbe probe(run);
    QCOMPARE(run.start(), UpdateRun::StartResult::Started);
    QCOMPARE(run.downloadSession()->getParameters().downloadDirectory, earlier);
    QCOMPARE(probe.log.value(0), QString("Previous update session for v. 7 found"));
    QCOMPARE(inst.temporaryDirs(), QStringList{"korvalink_temp_5"});
    QCOMPARE(inst.recorded("dir"), earlier);

    QVERIFY(probe.waitForEnd(60000));
    QVERIFY2(probe.finished == 1, qPrintable(probe.logText()));
    // The access log: only what was missing was fetched.
    const QStringList fetched = TestInstallation::fileRequests(web.requestedPaths());
    QCOMPARE(fetched.size(), product.files().size() - had.size());
    for (const QString &path : had)
        QVERIFY2(!fetched.contains(path), qPrintable(path));
    for (const ProductFile &f : product.files())
        QCOMPARE(readBytes(inst.installFile(f.installedPath())), f.content);
    QVERIFY(inst.temporaryDirs().isEmpty());
    QVERIFY(!inst.hasRecord());
}

// Both starts use the same UpdateRun and probe, so the log and the access log run on across the
// cancellation, and the checks after the restart have to allow for that.
void TestUpdateRun::cancelKeepsRecordAndRestartResumes()
{
    TestInstallation inst;
    TestProduct product;
    // Twelve files, part00.bin to part11.bin, so that plenty is left when the first two are
    // complete.
    for (int i = 0; i < 12; ++i)
        product.addPlain("bin", QString("part%1.bin").arg(i, 2, 10, QChar('0')),
                         patternBytes(200 * 1024, 40 + i));
    QVERIFY(product.publish(inst.mirror(), "7", TestInstallation::clientType()));
    NginxServer::Options slow;
    // nginx sends the first second's worth at once: at 64 KB/s a 200 KB file
    // still takes about two seconds.
    slow.limitRate = 64 * 1024;
    NginxServer web(inst.mirror(), slow);
    QVERIFY2(web.start(), qPrintable(web.errorString()));
    inst.setMirrors({web.baseUrl()});

    UpdateRun run(requestFor(7), inst.install());
    RunProbe probe(run);
    QCOMPARE(run.start(), UpdateRun::StartResult::Started);
    const QString tempDir = run.temporaryDirectory();
    // Cancelled once some files are in, while others are under way.
    QTRY_VERIFY_WITH_TIMEOUT(probe.log.filter(" OK").size() >= 2, 30000);
    QVERIFY(run.isDownloading());
    // cancel() has to do its work before it returns: the phase, the signal and the log line are
    // checked without turning the event loop.
    run.cancel();
    QVERIFY(!run.isDownloading());
    QCOMPARE(probe.cancelled, 1);
    QCOMPARE(run.phase(), Phase::Cancelled);
    QCOMPARE(probe.log.last(), QString("Download cancelled"));
    // Nothing more arrives from the session that was stopped.
    const int linesAtCancel = static_cast<int>(probe.log.size());
    QTest::qWait(500);
    QCOMPARE(probe.log.size(), linesAtCancel);
    QCOMPARE(probe.ends(), 1);
    QCOMPARE(inst.recorded("version"), QString("7"));
    QCOMPARE(inst.recorded("dir"), tempDir);
    QVERIFY(QFileInfo(tempDir).isDir());
    // Installing waits for the whole download, so a run cancelled before that leaves the installed
    // files as they were.
    QVERIFY(!QFile::exists(inst.installFile("part00.bin")));

    QStringList done;
    // Cuts the file name out of the log line: what follows the first ", ", up to the next space. A
    // line of the form "x, part03.bin OK" gives "/7/bin/part03.bin". This happens before the
    // restart, which adds " OK" lines of its own.
    for (const QString &line : probe.log.filter(" OK"))
        done << "/7/bin/" + line.section(", ", 1).section(' ', 0, 0);
    QVERIFY(!done.isEmpty());

    // Restart: the same directory, what was complete is not fetched again.
    QCOMPARE(run.start(), UpdateRun::StartResult::Started);
    QCOMPARE(run.temporaryDirectory(), tempDir);
    QVERIFY(probe.log.contains("Previous update session for v. 7 found"));
    QVERIFY(probe.waitForEnd(60000));
    QVERIFY2(probe.finished == 1, qPrintable(probe.logText()));
    const QStringList fetched = TestInstallation::fileRequests(web.requestedPaths());
    // The access log covers both runs, so one request means fetched before the cancellation and
    // not again. Files that were under way may well appear twice and are not checked.
    for (const QString &path : done)
        QVERIFY2(fetched.count(path) == 1, qPrintable(path + "\n" + fetched.join('\n')));
    for (const ProductFile &f : product.files())
        QCOMPARE(readBytes(inst.installFile(f.installedPath())), f.content);
    QVERIFY(!inst.hasRecord());
}

void TestUpdateRun::failedApplyAsks_data()
{
    QTest::addColumn<Answer>("answer");
    QTest::newRow("Abort") << Answer::Abort;
    QTest::newRow("Ignore") << Answer::Ignore;
    QTest::newRow("Retry") << Answer::Retry;
}

// blockTheUpdater() prepares an installation in which the file "update" cannot be replaced while
// "_old_update" is in the way. Retry ends with a finished run and returns early; Abort and Ignore
// end in failure and go on to a second start.
void TestUpdateRun::failedApplyAsks()
{
    QFETCH(Answer, answer);
    TestInstallation inst;
    TestProduct product;
    QVERIFY(blockTheUpdater(inst, product));
    NginxServer web(inst.mirror());
    QVERIFY(publishAndServe(inst, product, web));

    ScriptedQuestions questions(answer);
    UpdateRun run(requestFor(7), inst.install());
    run.setQuestions(&questions);
    RunProbe probe(run);
    // Set to false by the first question that comes outside the install and kept so. It is still
    // true if no question comes, which is why the questions seen are checked for first.
    bool askedWhileInstalling = true;
    questions.beforeAnswer = [&] {
        // Asked while the install waits on its own thread for the answer.
        askedWhileInstalling = askedWhileInstalling && run.isInstalling();
        // Retry, with the way cleared meanwhile, succeeds.
        if (answer == Answer::Retry)
            QFile::remove(inst.installFile("_old_update"));
    };
    QCOMPARE(run.start(), UpdateRun::StartResult::Started);
    QVERIFY(probe.waitForEnd(60000));

    QVERIFY2(!questions.seen().isEmpty(), qPrintable(probe.logText()));
    QVERIFY2(questions.seen().first().startsWith("update could not be replaced: "),
             qPrintable(questions.seen().first()));
    // Answered on the thread that drives the run, never on the install's.
    for (QThread *thread : questions.threads())
        QCOMPARE(thread, QThread::currentThread());
    QVERIFY(askedWhileInstalling);
    if (answer == Answer::Retry) {
        QCOMPARE(questions.seen().size(), 1);
        QVERIFY2(probe.finished == 1, qPrintable(probe.logText()));
        QCOMPARE(readBytes(inst.installFile("update")), QByteArray("new updater"));
        QCOMPARE(readBytes(inst.installFile("zlast.bin")), QByteArray("last"));
        // The file that was in the way is gone; under its name the install has now kept the
        // updater it replaced.
        QCOMPARE(readBytes(inst.installFile("_old_update")), QByteArray("old updater"));
        QVERIFY(!inst.hasRecord());
        return;
    }
    QCOMPARE(readBytes(inst.installFile("update")), QByteArray("old updater"));
    if (answer == Answer::Abort) {
        QCOMPARE(questions.seen().size(), 1);
        QVERIFY(!QFile::exists(inst.installFile("zlast.bin")));
    } else {
        // The entry is skipped; the next one is installed.
        QCOMPARE(questions.seen().size(), 1);
        QCOMPARE(readBytes(inst.installFile("zlast.bin")), QByteArray("last"));
    }
    // A file not installed is a failed update: the record and the download
    // stay for Retry.
    QCOMPARE(probe.finished, 0);
    QCOMPARE(probe.failures.size(), 1);
    // Abort gives up on bin/update and on zlast.bin, which comes after it, so 2 files are missing.
    // Ignore skips bin/update alone, so it is 1.
    const QString count = answer == Answer::Abort ? "2" : "1";
    QCOMPARE(run.failure().kind, RunFailure::Kind::InstallFailed);
    // The log has the technical line, the signal the sentence for people.
    QVERIFY2(probe.log.last().startsWith("Update failed: " + count +
                                         " file(s) not installed: Can't copy bin/update!"),
             qPrintable(probe.logText()));
    QVERIFY2(probe.failures.first().startsWith(count + " file(s) could not be installed: "),
             qPrintable(probe.failures.first()));
    QVERIFY(!probe.log.contains("Update finished, version: 7"));
    QCOMPARE(run.phase(), Phase::Failed);
    QCOMPARE(inst.recorded("dir"), run.temporaryDirectory());
    QCOMPARE(readBytes(run.temporaryDirectory() + "/bin/update"), QByteArray("new updater"));

    // Retry, once the way is clear, installs from the kept download.
    QVERIFY(QFile::remove(inst.installFile("_old_update")));
    // Marks where the second run begins in the access log; mid() below leaves out the requests
    // made up to here.
    const int requestsBefore = int(web.requestedPaths().size());
    QCOMPARE(run.start(), UpdateRun::StartResult::Started);
    QVERIFY(probe.waitForEnd(60000));
    QVERIFY2(probe.finished == 1, qPrintable(probe.logText()));
    QCOMPARE(readBytes(inst.installFile("update")), QByteArray("new updater"));
    QCOMPARE(readBytes(inst.installFile("zlast.bin")), QByteArray("last"));
    QVERIFY(!inst.hasRecord());
    // Only the list was asked for again.
    QCOMPARE(TestInstallation::fileRequests(web.requestedPaths().mid(requestsBefore)).size(), 0);
}

// Asked to stop while a failure's question is up (the window's close
// answered Yes): the install takes that as Abort, whatever the box says, and
// asks nothing more.
void TestUpdateRun::stopWhileAskedAnswersAbort()
{
    TestInstallation inst;
    TestProduct product;
    QVERIFY(blockTheUpdater(inst, product));
    NginxServer web(inst.mirror());
    QVERIFY(publishAndServe(inst, product, web));

    // Retry with the way still blocked would ask again and again.
    ScriptedQuestions questions(Answer::Retry);
    UpdateRun run(requestFor(7), inst.install());
    run.setQuestions(&questions);
    RunProbe probe(run);
    // The stop comes from inside the question, before its answer is returned. The scripted answer
    // is Retry, so the install ends only if the stop outweighs it.
    questions.beforeAnswer = [&run] { run.stopInstalling(); };
    QCOMPARE(run.start(), UpdateRun::StartResult::Started);
    QVERIFY(probe.waitForEnd(60000));

    // A Retry that was obeyed would meet the same obstacle and ask a second time.
    QCOMPARE(questions.seen().size(), 1);
    QCOMPARE(probe.failures.size(), 1);
    QCOMPARE(probe.finished, 0);
    QCOMPARE(readBytes(inst.installFile("update")), QByteArray("old updater"));
    QVERIFY(!QFile::exists(inst.installFile("zlast.bin")));
    QVERIFY(inst.hasRecord());
}

// The list arrives but cannot be read, and that counts against the mirror just as an unreachable
// one would: with the single mirror used up, the failure is NoMirrorReachable. Nothing may be
// installed, and the record stays for a later start.
void TestUpdateRun::unreadableListKeepsRecord()
{
    TestInstallation inst;
    // Three fields: a line the list reader refuses.
    QVERIFY(writeBytes(inst.mirror() + "/7/" + TestInstallation::clientType() + ".ini",
                       "[bin]\na=1::2::3\n"));
    NginxServer web(inst.mirror());
    QVERIFY2(web.start(), qPrintable(web.errorString()));
    inst.setMirrors({web.baseUrl()});

    ScriptedQuestions questions;
    UpdateRun run(requestFor(7), inst.install());
    run.setQuestions(&questions);
    RunProbe probe(run);
    QCOMPARE(run.start(), UpdateRun::StartResult::Started);
    QVERIFY(probe.waitForEnd(30000));
    // The only mirror failed the request: failed, never installed.
    QVERIFY2(probe.failures.size() == 1, qPrintable(probe.logText()));
    QCOMPARE(run.failure().kind, RunFailure::Kind::NoMirrorReachable);
    QCOMPARE(probe.finished, 0);
    QCOMPARE(probe.log.last(), QString("Download failed: all mirrors reported error"));
    QVERIFY(!probe.log.contains("Copy updated files..."));
    QVERIFY(!probe.log.contains("Update finished, version: 7"));
    QVERIFY(inst.hasRecord());
    QCOMPARE(inst.recorded("dir"), run.temporaryDirectory());
    QVERIFY(QFileInfo(run.temporaryDirectory()).isDir());
    QVERIFY(questions.seen().isEmpty());
}

QTEST_GUILESS_MAIN(TestUpdateRun)
#include "tst_updaterun.moc"
