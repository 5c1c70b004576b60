// An update run destroyed while it installs or removes a download, and the
// removal of an old download off the run's thread.
#include "core/randomgenerator.h"
#include "run/updaterun.h"
#include "tests/fixtures/nginxserver.h"
#include "tests/run/runprobe.h"
#include "tests/run/runtestsupport.h"
#include "tests/support/gapmeter.h"
#include "tests/support/scriptedquestions.h"
#include "tests/support/testinstallation.h"

#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QTcpServer>
#include <QtTest>

#include <fcntl.h>
#include <unistd.h>

#include <memory>

namespace
{
using Phase = UpdateRun::Phase;
using Answer = UpdateQuestions::Answer;
} // namespace

class TestRunDestruction : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void destroyedWhileInstalling_data();
    void destroyedWhileInstalling();
    void destroyedWhileRemovingDownload();
    void oldDownloadRemovedOffTheThread_data();
    void oldDownloadRemovedOffTheThread();
};

void TestRunDestruction::initTestCase()
{
    seedRandomGenerator(11);
}

void TestRunDestruction::destroyedWhileInstalling_data()
{
    QTest::addColumn<QString>("when");
    QTest::newRow("question waiting") << "waiting";
    QTest::newRow("question being answered") << "answering";
    QTest::newRow("install running") << "running";
}

// The program ends during the install: the destructor returns (no thread is
// left waiting for an answer), every file is whole old or whole new, and the
// record stays for the next start.
void TestRunDestruction::destroyedWhileInstalling()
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
void TestRunDestruction::destroyedWhileRemovingDownload()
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

void TestRunDestruction::oldDownloadRemovedOffTheThread_data()
{
    QTest::addColumn<bool>("destroyed");
    QTest::newRow("the run goes on") << false;
    QTest::newRow("destroyed meanwhile") << true;
}

// A large download of another version goes while the loop keeps turning;
// the new download begins once it is gone. A run destroyed meanwhile waits
// for the removal, reports no end and leaves no directory behind.
void TestRunDestruction::oldDownloadRemovedOffTheThread()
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

QTEST_GUILESS_MAIN(TestRunDestruction)
#include "tst_rundestruction.moc"
