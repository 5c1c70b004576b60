// One update run without widgets, against real mirrors: the record in
// "update.ini", temporary directories, resume, cancellation, applying the
// download and the questions it puts.
#include "core/randomgenerator.h"
#include "download/productdownloadsession.h"
#include "run/installedversion.h"
#include "run/updaterun.h"
#include "tests/fixtures/fixturesupport.h"
#include "tests/fixtures/nginxserver.h"
#include "tests/fixtures/testca.h"
#include "tests/fixtures/vsftpdserver.h"
#include "tests/support/gapmeter.h"
#include "tests/support/scriptedquestions.h"
#include "tests/support/testinstallation.h"

#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QSettings>
#include <QTcpServer>
#include <QtTest>

#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

namespace
{
using Phase = UpdateRun::Phase;
using Answer = UpdateQuestions::Answer;

UpdateRequest requestFor(int version)
{
    UpdateRequest request;
    request.mode = UpdateRequest::Mode::Interactive;
    request.clientType = TestInstallation::clientType();
    request.version = version;
    return request;
}

// Everything a run reports.
class RunProbe
{
public:
    explicit RunProbe(UpdateRun &run) : run(run)
    {
        QObject::connect(&run, &UpdateRun::message, [this](const QString &text) { log << text; });
        QObject::connect(&run, &UpdateRun::phaseChanged, [this](Phase phase) {
            if (phases.isEmpty() || phases.last() != phase)
                phases << phase;
        });
        QObject::connect(&run, &UpdateRun::progress, [this](quint64 done, quint64 total) {
            lastDone = done;
            lastTotal = total;
        });
        QObject::connect(&run, &UpdateRun::finished, [this] { ++finished; });
        QObject::connect(&run, &UpdateRun::cancelled, [this] { ++cancelled; });
        QObject::connect(&run, &UpdateRun::failed,
                         [this](const QString &reason) { failures << reason; });
    }

    int ends() const { return finished + cancelled + static_cast<int>(failures.size()); }
    bool waitForEnd(int timeoutMs)
    {
        const int before = ends();
        QElapsedTimer timer;
        timer.start();
        while (run.isRunning() && timer.elapsed() < timeoutMs)
            QTest::qWait(20);
        // Stray reports after the end would show up here.
        QTest::qWait(50);
        return !run.isRunning() && ends() >= before;
    }
    QString logText() const { return log.join('\n'); }

    UpdateRun &run;
    QStringList log;
    QList<Phase> phases;
    QStringList failures;
    quint64 lastDone = 0;
    quint64 lastTotal = 0;
    int finished = 0;
    int cancelled = 0;
};

// A new updater and a file after it, over an installed updater that cannot
// be moved aside because the name for it is taken: installing asks.
bool blockTheUpdater(TestInstallation &inst, TestProduct &product)
{
    product.addPlain("bin", "update", "new updater");
    product.addPlain("bin", "zlast.bin", "last");
    return writeBytes(inst.installFile("update"), "old updater") &&
           writeBytes(inst.installFile("_old_update"), "older updater");
}

// Version 7 of the product on the installation's only mirror, served by web.
bool publishAndServe(TestInstallation &inst, const TestProduct &product, NginxServer &web)
{
    if (!product.publish(inst.mirror(), "7", TestInstallation::clientType()))
        return false;
    if (!web.start()) {
        qWarning("nginx: %s", qPrintable(web.errorString()));
        return false;
    }
    inst.setMirrors({web.baseUrl()});
    return true;
}

QString nobodyListens()
{
    return QString("http://127.0.0.1:%1/").arg(findFreePort());
}

// A mirror that takes the connection and never answers: the download stays
// under way until it is cancelled.
QString silentMirror(QTcpServer &server)
{
    if (!server.listen(QHostAddress::LocalHost))
        return QString();
    return QString("http://127.0.0.1:%1/").arg(server.serverPort());
}
} // namespace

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
    void destroyedWhileInstalling_data();
    void destroyedWhileInstalling();
    void destroyedWhileRemovingDownload();
    void unreadableListKeepsRecord();
    void discardsRecordOfAnotherVersion_data();
    void discardsRecordOfAnotherVersion();
    void oldDownloadRemovedOffTheThread_data();
    void oldDownloadRemovedOffTheThread();
    void refusedStartChangesNothing_data();
    void refusedStartChangesNothing();
    void foreignRecordCountsAsNone_data();
    void foreignRecordCountsAsNone();
    void temporaryCandidatesSkipTakenPaths();
    void temporaryCandidatesGiveUpAfter1000();
    void missingOrEmptyMirrors();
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

    TestCa ca;
    NginxServer::Options tls;
    std::unique_ptr<FixtureServer> server;
    QString url;
    if (scheme == "ftp") {
        auto *ftp = new VsftpdServer(inst.mirror());
        server.reset(ftp);
        QVERIFY2(ftp->start(), qPrintable(ftp->errorString()));
        url = ftp->baseUrl();
    } else {
        if (scheme == "https") {
            QVERIFY2(ca.create(), qPrintable(ca.errorString()));
            tls.https = true;
            tls.ca = &ca;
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
    QCOMPARE(inst.temporaryDirs(), QStringList{"korvalink_temp_0"});
    const QString tempDir = inst.tmp() + "/korvalink_temp_0";
    QCOMPARE(run.temporaryDirectory(), tempDir);
    QCOMPARE(inst.recorded("version"), QString("7"));
    QCOMPARE(inst.recorded("dir"), tempDir);
    QCOMPARE(inst.recorded("type"), TestInstallation::clientType());
    struct stat info;
    QCOMPARE(::stat(QFile::encodeName(tempDir).constData(), &info), 0);
    QCOMPARE(info.st_mode & 07777, mode_t(0700));
    QCOMPARE(run.downloadSession()->getParameters().defaultStreamCount, 4);

    QVERIFY2(probe.waitForEnd(60000), qPrintable(probe.logText()));
    QCOMPARE(probe.finished, 1);
    QCOMPARE(probe.ends(), 1);
    QCOMPARE(run.phase(), Phase::Finished);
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

void TestUpdateRun::cancelKeepsRecordAndRestartResumes()
{
    TestInstallation inst;
    TestProduct product;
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
    QVERIFY(!QFile::exists(inst.installFile("part00.bin")));

    QStringList done;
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
    questions.beforeAnswer = [&run] { run.stopInstalling(); };
    QCOMPARE(run.start(), UpdateRun::StartResult::Started);
    QVERIFY(probe.waitForEnd(60000));

    QCOMPARE(questions.seen().size(), 1);
    QCOMPARE(probe.failures.size(), 1);
    QCOMPARE(probe.finished, 0);
    QCOMPARE(readBytes(inst.installFile("update")), QByteArray("old updater"));
    QVERIFY(!QFile::exists(inst.installFile("zlast.bin")));
    QVERIFY(inst.hasRecord());
}

void TestUpdateRun::destroyedWhileInstalling_data()
{
    QTest::addColumn<QString>("when");
    QTest::newRow("question waiting") << "waiting";
    QTest::newRow("question being answered") << "answering";
    QTest::newRow("install running") << "running";
}

// The program ends during the install: the destructor returns (no thread is
// left waiting for an answer), every file is whole old or whole new, and the
// record stays for the next start.
void TestUpdateRun::destroyedWhileInstalling()
{
    QFETCH(QString, when);
    TestInstallation inst;
    TestProduct product;
    if (when == "running") {
        // Unpacked first, these take long enough for the run to be
        // destroyed while the install is under way, not after it.
        for (int i = 0; i < 4; ++i)
            product.addPacked("bin", QString("big%1.gz").arg(i),
                              QByteArray(48 << 20, char('a' + i)), QString("big%1.dat").arg(i));
        for (int i = 0; i < 400; ++i)
            product.addPlain("bin", QString("f%1.bin").arg(i, 3, 10, QChar('0')),
                             patternBytes(4096, 300 + i));
    } else {
        QVERIFY(blockTheUpdater(inst, product));
    }
    NginxServer web(inst.mirror());
    QVERIFY(publishAndServe(inst, product, web));

    // Retry would ask again for ever, had the answer been taken after the end.
    ScriptedQuestions questions(Answer::Retry);
    auto *run = new UpdateRun(requestFor(7), inst.install());
    run->setQuestions(&questions);
    QPointer<UpdateRun> alive(run);
    QStringList log;
    connect(run, &UpdateRun::message, this, [&log](const QString &text) { log << text; });
    int ends = 0;
    connect(run, &UpdateRun::finished, this, [&ends] { ++ends; });
    connect(run, &UpdateRun::failed, this, [&ends] { ++ends; });
    connect(run, &UpdateRun::cancelled, this, [&ends] { ++ends; });
    if (when == "answering")
        questions.beforeAnswer = [run] { delete run; };
    const auto deleteSoon = [this, run, when] {
        QTimer::singleShot(0, this, [run, when] {
            // Events stay unprocessed: the question, once asked, waits.
            if (when == "waiting")
                QThread::msleep(300);
            delete run;
        });
    };
    // Waiting: posted before the install can ask. Running: as soon as the
    // install has begun on its thread.
    if (when == "waiting")
        connect(run, &UpdateRun::phaseChanged, this, [deleteSoon](Phase phase) {
            if (phase == Phase::Installing)
                deleteSoon();
        });
    else if (when == "running")
        connect(run, &UpdateRun::message, this, [deleteSoon](const QString &text) {
            if (text == "Copy updated files...")
                deleteSoon();
        });
    QCOMPARE(run->start(), UpdateRun::StartResult::Started);
    QTRY_VERIFY_WITH_TIMEOUT(!alive, 60000);
    if (when != "waiting")
        QVERIFY2(log.contains("Copy updated files..."), qPrintable(log.join('\n')));
    QCOMPARE(ends, 0);

    QVERIFY(inst.hasRecord());
    const QString tempDir = inst.recorded("dir");
    for (const ProductFile &f : product.files()) {
        QCOMPARE(readBytes(tempDir + "/" + f.publishedPath()), product.publishedBytes(f));
        if (f.installedPath() == "update")
            continue;
        const QString installed = inst.installFile(f.installedPath());
        QVERIFY2(!QFileInfo::exists(installed) || readBytes(installed) == f.content,
                 qPrintable(installed));
    }
    QVERIFY(QDir(inst.install()).entryList({".kvl_new_*"}, QDir::Files | QDir::Hidden).isEmpty());
    if (when == "running")
        return;
    QCOMPARE(readBytes(inst.installFile("update")), QByteArray("old updater"));
    QVERIFY(!QFile::exists(inst.installFile("zlast.bin")));
    if (when == "waiting")
        QVERIFY2(questions.seen().isEmpty(), qPrintable(questions.seen().join('\n')));
    else
        QCOMPARE(questions.seen().size(), 1);
}

// The download of a finished install is removed off the run's thread; a run
// destroyed meanwhile waits for the removal and reports no end.
void TestUpdateRun::destroyedWhileRemovingDownload()
{
    TestInstallation inst;
    TestProduct product;
    for (int d = 0; d < 4; ++d)
        for (int i = 0; i < 25; ++i)
            product.addPlain(QString("g%1").arg(d), QString("d%1/f%2.bin").arg(d).arg(i),
                             patternBytes(2048, 100 * d + i));
    NginxServer web(inst.mirror());
    QVERIFY(publishAndServe(inst, product, web));

    auto *run = new UpdateRun(requestFor(7), inst.install());
    QPointer<UpdateRun> alive(run);
    int ends = 0;
    connect(run, &UpdateRun::finished, this, [&ends] { ++ends; });
    connect(run, &UpdateRun::failed, this, [&ends] { ++ends; });
    QString tempDir;
    QStringList log;
    connect(run, &UpdateRun::message, this, [this, run, &tempDir, &log](const QString &text) {
        log << text;
        if (text != "Remove temporary files...")
            return;
        tempDir = run->temporaryDirectory();
        // Posted before the removal starts: it runs ahead of the removal's end.
        QTimer::singleShot(0, this, [run] {
            QVERIFY(run->isRunning());
            delete run;
        });
    });
    QCOMPARE(run->start(), UpdateRun::StartResult::Started);
    QTRY_VERIFY2_WITH_TIMEOUT(!alive, qPrintable(log.join('\n')), 60000);
    QTest::qWait(50);
    QCOMPARE(ends, 0);
    QVERIFY(!tempDir.isEmpty());
    QVERIFY(!QFileInfo::exists(tempDir));
    QVERIFY(!inst.hasRecord());
    for (const ProductFile &f : product.files())
        QCOMPARE(readBytes(inst.installFile(f.installedPath())), f.content);
}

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

void TestUpdateRun::discardsRecordOfAnotherVersion_data()
{
    QTest::addColumn<QString>("stored");
    QTest::addColumn<int>("version");
    QTest::newRow("older version") << "6" << 7;
    QTest::newRow("leading zero is another text") << "0123" << 123;
}

void TestUpdateRun::discardsRecordOfAnotherVersion()
{
    QFETCH(QString, stored);
    QFETCH(int, version);
    TestInstallation inst;
    QTcpServer silent;
    inst.setMirrors({silentMirror(silent)});
    const QString earlier = inst.tmp() + "/korvalink_temp_3";
    QVERIFY(writeBytes(earlier + "/bin/part.bin", "partial"));
    QVERIFY(writeBytes(inst.installFile("session_" + stored + ".ini"), "x"));
    QVERIFY(writeBytes(inst.installFile("session_keep.ini"), "x"));
    inst.setRecord(stored, earlier);
    {
        QSettings ini(inst.installFile("update.ini"), QSettings::IniFormat);
        ini.setValue("current/type", "client_other");
    }

    UpdateRun run(requestFor(version), inst.install());
    RunProbe probe(run);
    QCOMPARE(run.start(), UpdateRun::StartResult::Started);
    const QString cleanup =
        QString("Cleanup previous session (v. %1, %2) files...").arg(stored, earlier);
    QCOMPARE(probe.log, QStringList{cleanup});
    QCOMPARE(run.phase(), Phase::RemovingOldDownload);
    QTRY_VERIFY_WITH_TIMEOUT(run.isDownloading(), 30000);
    QCOMPARE(probe.log.mid(0, 2), (QStringList{cleanup, "Ok"}));
    QCOMPARE(probe.phases.mid(0, 2), (QList<Phase>{Phase::RemovingOldDownload, Phase::Connecting}));
    QVERIFY(!QFileInfo::exists(earlier));
    QVERIFY(!QFile::exists(inst.installFile("session_" + stored + ".ini")));
    QVERIFY(QFile::exists(inst.installFile("session_keep.ini")));
    // The type is the request's, never the dropped record's.
    QCOMPARE(run.clientType(), TestInstallation::clientType());
    QCOMPARE(run.downloadSession()->getParameters().clientType, TestInstallation::clientType());
    QCOMPARE(inst.recorded("version"), QString::number(version));
    QCOMPARE(inst.recorded("dir"), inst.tmp() + "/korvalink_temp_0");
    QCOMPARE(inst.recorded("type"), TestInstallation::clientType());

    // Cancelled: the record stays for a restart.
    run.cancel();
    QVERIFY(probe.waitForEnd(30000));
    QCOMPARE(probe.cancelled, 1);
    QCOMPARE(run.phase(), Phase::Cancelled);
    QVERIFY(probe.log.contains("Download cancelled"));
    QCOMPARE(inst.recorded("version"), QString::number(version));
    QVERIFY(QFileInfo(inst.tmp() + "/korvalink_temp_0").isDir());
}

void TestUpdateRun::oldDownloadRemovedOffTheThread_data()
{
    QTest::addColumn<bool>("destroyed");
    QTest::newRow("the run goes on") << false;
    QTest::newRow("destroyed meanwhile") << true;
}

// A large download of another version goes while the loop keeps turning;
// the new download begins once it is gone. A run destroyed meanwhile waits
// for the removal, reports no end and leaves no directory behind.
void TestUpdateRun::oldDownloadRemovedOffTheThread()
{
    QFETCH(bool, destroyed);
    TestInstallation inst;
    QTcpServer silent;
    inst.setMirrors({silentMirror(silent)});
    // One directory: however many cores, removing it takes a while.
    const QString earlier = inst.tmp() + "/korvalink_temp_3";
    QVERIFY(QDir().mkpath(earlier + "/bin"));
    for (int i = 0; i < 60000; ++i) {
        const int fd = ::open(QFile::encodeName(earlier + "/bin/f" + QString::number(i)),
                              O_CREAT | O_WRONLY, 0600);
        QVERIFY(fd >= 0);
        ::close(fd);
    }
    inst.setRecord("6", earlier);

    auto *run = new UpdateRun(requestFor(7), inst.install());
    QPointer<UpdateRun> alive(run);
    auto probe = std::make_unique<RunProbe>(*run);
    GapMeter gaps;
    QElapsedTimer removing;
    removing.start();
    QCOMPARE(run->start(), UpdateRun::StartResult::Started);
    QVERIFY(run->isRunning());
    QVERIFY(!run->isDownloading());
    QCOMPARE(run->phase(), Phase::RemovingOldDownload);
    QCOMPARE(probe->log,
             QStringList{QString("Cleanup previous session (v. 6, %1) files...").arg(earlier)});
    if (destroyed) {
        QTimer::singleShot(0, this, [run] { delete run; });
        QTRY_VERIFY_WITH_TIMEOUT(!alive, 60000);
        QCOMPARE(probe->ends(), 0);
        QVERIFY(!QFileInfo::exists(earlier));
        QVERIFY(!inst.hasRecord());
        QCOMPARE(inst.temporaryDirs(), QStringList());
        return;
    }
    QTRY_VERIFY_WITH_TIMEOUT(run->isDownloading(), 60000);
    const qint64 removalMs = removing.elapsed();
    QVERIFY2(
        gaps.longest < 150,
        qPrintable(
            QString("%1 ms without an event, removal %2 ms").arg(gaps.longest).arg(removalMs)));
    QVERIFY(!QFileInfo::exists(earlier));
    QCOMPARE(probe->log.value(1), QString("Ok"));
    QCOMPARE(inst.recorded("version"), QString("7"));
    QCOMPARE(inst.recorded("dir"), inst.tmp() + "/korvalink_temp_0");
    run->cancel();
    QVERIFY(probe->waitForEnd(30000));
    QCOMPARE(probe->cancelled, 1);
    delete run;
}

void TestUpdateRun::refusedStartChangesNothing_data()
{
    QTest::addColumn<QString>("refusal");
    QTest::addColumn<UpdateRun::StartResult>("result");
    QTest::newRow("mirrors missing") << "mirrors" << UpdateRun::StartResult::MirrorsMissing;
    QTest::newRow("no temporary directory")
        << "tempdir" << UpdateRun::StartResult::NoTemporaryDirectory;
    QTest::newRow("older version, unattended") << "older" << UpdateRun::StartResult::Refused;
    QTest::newRow("installation not writable") << "readonly" << UpdateRun::StartResult::NotWritable;
    QTest::newRow("unusable key") << "key" << UpdateRun::StartResult::UnusableKey;
}

// A refused start leaves the record, the old download and the log file as
// they were, and reports nothing; an unusable key alone is logged, so that
// the log tells why nothing ran.
void TestUpdateRun::refusedStartChangesNothing()
{
    QFETCH(QString, refusal);
    QFETCH(UpdateRun::StartResult, result);
    TestInstallation inst;
    if (refusal != "mirrors")
        inst.setMirrors({nobodyListens()});
    if (refusal == "tempdir")
        for (int n = 0; n < 1000; ++n)
            QVERIFY(n == 5 || writeBytes(inst.tmp() + "/korvalink_temp_" + QString::number(n), ""));
    if (refusal == "older")
        InstalledVersion(inst.install()).write(8, TestInstallation::clientType());
    const QString earlier = inst.tmp() + "/korvalink_temp_5";
    QVERIFY(writeBytes(earlier + "/bin/part.bin", "partial"));
    QVERIFY(writeBytes(inst.installFile("session_6.ini"), "x"));
    QVERIFY(writeBytes(inst.installFile("update.log"), "the run before\n"));
    if (refusal == "key")
        QVERIFY(writeBytes(inst.installFile("update.ini"), "[update]\npublickey=RWQtypo\n"));
    inst.setRecord("6", earlier);
    const QByteArray updateIni = readBytes(inst.installFile("update.ini"));

    UpdateRequest request = requestFor(7);
    request.mode = UpdateRequest::Mode::Unattended;
    UpdateRun run(request, inst.install());
    RunProbe probe(run);
    // Root writes anywhere: the start is made as nobody, who may read it all.
    const bool asNobody = refusal == "readonly";
    if (asNobody) {
        if (::geteuid() != 0)
            QSKIP("needs root to act as nobody");
        QVERIFY(QFile::setPermissions(inst.work.path(), QFile::ReadOwner | QFile::WriteOwner |
                                                            QFile::ExeOwner | QFile::ReadOther |
                                                            QFile::ExeOther));
        QCOMPARE(::seteuid(65534), 0);
    }
    const UpdateRun::StartResult started = run.start();
    if (asNobody)
        QCOMPARE(::seteuid(0), 0);
    QCOMPARE(started, result);
    if (asNobody) {
        QCOMPARE(run.unwritableDirectory(), inst.install());
        QCOMPARE(run.writeError(), QString::fromLocal8Bit(std::strerror(EACCES)));
    }
    QTest::qWait(50);
    QCOMPARE(probe.log, QStringList());
    QCOMPARE(probe.phases, QList<Phase>());
    QCOMPARE(probe.ends(), 0);
    QVERIFY(!run.isRunning());
    QCOMPARE(readBytes(inst.installFile("update.ini")), updateIni);
    QCOMPARE(readBytes(earlier + "/bin/part.bin"), QByteArray("partial"));
    QVERIFY(QFile::exists(inst.installFile("session_6.ini")));
    if (refusal == "key") {
        QCOMPARE(run.refusal(), QString("Unusable publickey in update.ini: RWQtypo"));
        QCOMPARE(run.failure().kind, RunFailure::Kind::UnusableKey);
        QVERIFY(readBytes(inst.installFile("update.log"))
                    .endsWith("Unusable publickey in update.ini: RWQtypo\n"));
        QCOMPARE(readBytes(inst.installFile("update.log.1")), QByteArray("the run before\n"));
        return;
    }
    QCOMPARE(readBytes(inst.installFile("update.log")), QByteArray("the run before\n"));
    QVERIFY(!QFile::exists(inst.installFile("update.log.1")));
}

void TestUpdateRun::foreignRecordCountsAsNone_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("directory gone") << "gone";
    QTest::newRow("link to a directory") << "link";
    QTest::newRow("not one of ours by name") << "name";
    QTest::newRow("plain file") << "file";
    QTest::newRow("version with a slash") << "version";
    QTest::newRow("type with a slash") << "type";
}

void TestUpdateRun::foreignRecordCountsAsNone()
{
    QFETCH(QString, kind);
    TestInstallation inst;
    inst.setMirrors({nobodyListens()});
    // Something of value that a wrong record must not have emptied.
    const QString precious = inst.work.filePath("precious");
    QVERIFY(writeBytes(precious + "/keep.txt", "keep"));
    QString recorded;
    if (kind == "gone") {
        recorded = inst.tmp() + "/korvalink_temp_9";
    } else if (kind == "link") {
        recorded = inst.tmp() + "/korvalink_temp_9";
        QVERIFY(QFile::link(precious, recorded));
    } else if (kind == "name") {
        recorded = precious;
    } else if (kind == "file") {
        recorded = inst.tmp() + "/korvalink_temp_9";
        QVERIFY(writeBytes(recorded, "plain"));
    } else {
        recorded = inst.tmp() + "/korvalink_temp_9";
        QVERIFY(writeBytes(recorded + "/part.bin", "partial"));
    }
    // Of another version: had it counted, it would have been emptied.
    inst.setRecord(kind == "version" ? "6/../../../precious/keep" : "6", recorded);
    if (kind == "type") {
        QSettings ini(inst.installFile("update.ini"), QSettings::IniFormat);
        ini.setValue("current/type", "../../precious/keep");
    }

    UpdateRun run(requestFor(7), inst.install());
    RunProbe probe(run);
    QCOMPARE(run.start(), UpdateRun::StartResult::Started);
    QVERIFY(run.isDownloading());
    QVERIFY2(probe.log.isEmpty() || !probe.log.first().startsWith("Cleanup"),
             qPrintable(probe.logText()));
    QVERIFY(!probe.log.contains("Previous update session for v. 6 found"));
    QCOMPARE(inst.recorded("version"), QString("7"));
    QCOMPARE(inst.recorded("dir"), inst.tmp() + "/korvalink_temp_0");
    QCOMPARE(readBytes(precious + "/keep.txt"), QByteArray("keep"));
    QCOMPARE(run.clientType(), TestInstallation::clientType());
    if (kind == "version" || kind == "type")
        QVERIFY(QFile::exists(recorded + "/part.bin"));
    QVERIFY(probe.waitForEnd(30000));
    QCOMPARE(probe.failures.size(), 1);
}

void TestUpdateRun::temporaryCandidatesSkipTakenPaths()
{
    TestInstallation inst;
    inst.setMirrors({nobodyListens()});
    QVERIFY(writeBytes(inst.tmp() + "/korvalink_temp_0", "a plain file"));
    QVERIFY(QFile::link(inst.work.filePath("nowhere"), inst.tmp() + "/korvalink_temp_1"));
    QVERIFY(QDir().mkdir(inst.tmp() + "/korvalink_temp_2"));
    // A trailing slash on TMPDIR gives no doubled one.
    qputenv("TMPDIR", QFile::encodeName(inst.tmp() + "/"));

    UpdateRun run(requestFor(7), inst.install());
    RunProbe probe(run);
    QCOMPARE(run.start(), UpdateRun::StartResult::Started);
    QCOMPARE(run.temporaryDirectory(), inst.tmp() + "/korvalink_temp_3");
    QVERIFY(!QFileInfo::exists(inst.work.filePath("nowhere")));
    QVERIFY(QDir(inst.tmp() + "/korvalink_temp_2").isEmpty());
    QVERIFY(probe.waitForEnd(30000));
}

void TestUpdateRun::temporaryCandidatesGiveUpAfter1000()
{
    TestInstallation inst;
    inst.setMirrors({nobodyListens()});
    for (int n = 0; n < 1000; ++n)
        QVERIFY(
            QFile(inst.tmp() + "/korvalink_temp_" + QString::number(n)).open(QIODevice::WriteOnly));

    UpdateRun run(requestFor(7), inst.install());
    RunProbe probe(run);
    QCOMPARE(run.start(), UpdateRun::StartResult::NoTemporaryDirectory);
    QVERIFY(!run.isDownloading());
    QCOMPARE(run.phase(), Phase::Idle);
    QCOMPARE(probe.ends(), 0);
    QVERIFY(!inst.hasRecord());
    QVERIFY(!QFileInfo::exists(inst.tmp() + "/korvalink_temp_1000"));
}

void TestUpdateRun::missingOrEmptyMirrors()
{
    TestInstallation inst;
    inst.setRecord("7", inst.tmp() + "/korvalink_temp_4");
    QVERIFY(QDir().mkdir(inst.tmp() + "/korvalink_temp_4"));
    UpdateRun run(requestFor(7), inst.install());
    RunProbe probe(run);

    // No mirrors file: nothing is touched, nothing reported.
    QCOMPARE(run.start(), UpdateRun::StartResult::MirrorsMissing);
    QVERIFY(!run.isDownloading());
    QVERIFY(probe.log.isEmpty());
    QCOMPARE(probe.ends(), 0);
    QCOMPARE(inst.recorded("dir"), inst.tmp() + "/korvalink_temp_4");

    // A mirrors file without mirrors: failed at once, record kept.
    writeBytes(inst.installFile("mirrors.ini"), "[mirrors]\nsize=0\n");
    QCOMPARE(run.start(), UpdateRun::StartResult::Started);
    QVERIFY(!run.isDownloading());
    QCOMPARE(probe.failures,
             QStringList("mirrors.ini lists no mirror. Add one or reinstall the client."));
    QCOMPARE(probe.log.last(), QString("No mirrors found in mirrors.ini"));
    QCOMPARE(run.phase(), Phase::Failed);
    QCOMPARE(inst.recorded("dir"), inst.tmp() + "/korvalink_temp_4");
}

QTEST_GUILESS_MAIN(TestUpdateRun)
#include "tst_updaterun.moc"
