// The start of an update run: the record in "update.ini", the record of
// another version or of nothing of ours, temporary directories, refusals.
#include "core/randomgenerator.h"
#include "download/productdownloadsession.h"
#include "run/installedversion.h"
#include "run/updaterun.h"
#include "tests/run/runprobe.h"
#include "tests/run/runtestsupport.h"
#include "tests/support/testinstallation.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QTcpServer>
#include <QtTest>

#include <cstring>
#include <unistd.h>

namespace
{
using Phase = UpdateRun::Phase;
} // namespace

// Starts an update run on a throwaway installation and compares what the start returned, recorded,
// logged and left on disk. The cases lay out the record, the session files and the directories
// first, then attach a RunProbe and only then call start(), because some of what they check is
// already reported during that call. Checks right after start() show its direct effects; later
// ones need the event loop, which the waits in between turn. Slots ending in _data supply rows for
// their namesakes.
class TestRunStart : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void discardsRecordOfAnotherVersion_data();
    void discardsRecordOfAnotherVersion();
    void refusedStartChangesNothing_data();
    void refusedStartChangesNothing();
    void foreignRecordCountsAsNone_data();
    void foreignRecordCountsAsNone();
    void temporaryCandidatesSkipTakenPaths();
    void temporaryCandidatesGiveUpAfter1000();
    void missingOrEmptyMirrors();
};

void TestRunStart::initTestCase()
{
    seedRandomGenerator(11);
}

void TestRunStart::discardsRecordOfAnotherVersion_data()
{
    QTest::addColumn<QString>("stored");
    QTest::addColumn<int>("version");
    QTest::newRow("older version") << "6" << 7;
    // As numbers 0123 and 123 are equal, as text they are not. The row expects the same cleanup as
    // for an older version, so the recorded version has to be compared as text.
    QTest::newRow("leading zero is another text") << "0123" << 123;
}

// The mirror must not end the download by itself here: the test reads the new record while the run
// is still downloading, and then ends it with cancel().
void TestRunStart::discardsRecordOfAnotherVersion()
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
        // The block ends the life of the QSettings object, whose destructor writes the change to
        // the file, before the run reads it.
        QSettings ini(inst.installFile("update.ini"), QSettings::IniFormat);
        ini.setValue("current/type", "client_other");
    }

    UpdateRun run(requestFor(version), inst.install());
    RunProbe probe(run);
    QCOMPARE(run.start(), UpdateRun::StartResult::Started);
    const QString cleanup =
        QString("Cleanup previous session (v. %1, %2) files...").arg(stored, earlier);
    // No event loop has turned since start() returned, so the single line and the phase show that
    // the removal is announced during the call while its "Ok" comes later.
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

void TestRunStart::refusedStartChangesNothing_data()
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
void TestRunStart::refusedStartChangesNothing()
{
    QFETCH(QString, refusal);
    QFETCH(UpdateRun::StartResult, result);
    TestInstallation inst;
    if (refusal != "mirrors")
        inst.setMirrors({nobodyListens()});
    // Takes all 1000 names from korvalink_temp_0 to korvalink_temp_999. Number 5 is left out of
    // the loop because the old download's directory, made below, takes that name, and a plain file
    // there would stop it from being created.
    if (refusal == "tempdir")
        for (int n = 0; n < 1000; ++n)
            QVERIFY(n == 5 || writeBytes(inst.tmp() + "/korvalink_temp_" + QString::number(n), ""));
    // Version 8 is installed and 7 is asked for, so the unattended run would step back to an older
    // version.
    if (refusal == "older")
        InstalledVersion(inst.install()).write(8, TestInstallation::clientType());
    const QString earlier = inst.tmp() + "/korvalink_temp_5";
    QVERIFY(writeBytes(earlier + "/bin/part.bin", "partial"));
    QVERIFY(writeBytes(inst.installFile("session_6.ini"), "x"));
    QVERIFY(writeBytes(inst.installFile("update.log"), "the run before\n"));
    if (refusal == "key")
        QVERIFY(writeBytes(inst.installFile("update.ini"), "[update]\npublickey=RWQtypo\n"));
    inst.setRecord("6", earlier);
    // Read once the set-up is complete. The comparison is byte for byte, so equal values in
    // another layout would fail it too.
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
        // Changes the effective user only. The real user stays root, which is what permits the
        // switch back after start().
        QCOMPARE(::seteuid(65534), 0);
    }
    // The result is kept and compared only after root is back: a failing QCOMPARE returns from the
    // function at once and would leave the process running as nobody for the cases that follow.
    const UpdateRun::StartResult started = run.start();
    if (asNobody)
        QCOMPARE(::seteuid(0), 0);
    QCOMPARE(started, result);
    if (asNobody) {
        QCOMPARE(run.unwritableDirectory(), inst.install());
        QCOMPARE(run.writeError(), QString::fromLocal8Bit(std::strerror(EACCES)));
    }
    // Turns the event loop for a moment, so that a signal or log line still queued would reach the
    // probe before it is found empty.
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
        // The refusal starts a log of its own: the earlier log is moved to update.log.1, and the
        // new update.log ends with the reason.
        QVERIFY(readBytes(inst.installFile("update.log"))
                    .endsWith("Unusable publickey in update.ini: RWQtypo\n"));
        QCOMPARE(readBytes(inst.installFile("update.log.1")), QByteArray("the run before\n"));
        return;
    }
    QCOMPARE(readBytes(inst.installFile("update.log")), QByteArray("the run before\n"));
    QVERIFY(!QFile::exists(inst.installFile("update.log.1")));
}

void TestRunStart::foreignRecordCountsAsNone_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("directory gone") << "gone";
    QTest::newRow("link to a directory") << "link";
    QTest::newRow("not one of ours by name") << "name";
    QTest::newRow("plain file") << "file";
    QTest::newRow("version with a slash") << "version";
    QTest::newRow("type with a slash") << "type";
}

// A record that does not count must lead to the same start as no record: no cleanup, no resume, a
// new directory korvalink_temp_0 and version 7 recorded.
void TestRunStart::foreignRecordCountsAsNone()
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
        // The name is one of ours, but the path leads to the precious directory, and emptying it
        // through the link would delete keep.txt.
        recorded = inst.tmp() + "/korvalink_temp_9";
        QVERIFY(QFile::link(precious, recorded));
    } else if (kind == "name") {
        recorded = precious;
    } else if (kind == "file") {
        recorded = inst.tmp() + "/korvalink_temp_9";
        QVERIFY(writeBytes(recorded, "plain"));
    } else {
        // For the last two kinds the directory itself would pass, by name and as a real directory.
        // That leaves the slash in the version or type as the reason to reject the record.
        recorded = inst.tmp() + "/korvalink_temp_9";
        QVERIFY(writeBytes(recorded + "/part.bin", "partial"));
    }
    // Of another version: had it counted, it would have been emptied.
    inst.setRecord(kind == "version" ? "6/../../../precious/keep" : "6", recorded);
    // The version stays "6" here, so that the type alone is at fault.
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

// Names 0, 1 and 2 are taken by a plain file, a link that leads nowhere and an empty directory.
// None of them may be used, which leaves 3 as the first candidate.
void TestRunStart::temporaryCandidatesSkipTakenPaths()
{
    TestInstallation inst;
    inst.setMirrors({nobodyListens()});
    QVERIFY(writeBytes(inst.tmp() + "/korvalink_temp_0", "a plain file"));
    // QFileInfo::exists() follows a link and is false for this one, so a search that relied on it
    // alone would wrongly take the name for free.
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

// With 0 to 999 taken the search ends without a result, although korvalink_temp_1000 is free; its
// absence at the end shows that the limit holds.
void TestRunStart::temporaryCandidatesGiveUpAfter1000()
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

// Both starts go through the same UpdateRun: a refusal leaves it fit for another start() once the
// mirrors file is there. The record has the requested version and an existing directory, so there
// is something to lose.
void TestRunStart::missingOrEmptyMirrors()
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
    // The start counts as made although the failure has already been reported when start()
    // returns; no event loop turns before the checks below. A caller therefore has to be connected
    // before it calls start().
    QCOMPARE(run.start(), UpdateRun::StartResult::Started);
    QVERIFY(!run.isDownloading());
    QCOMPARE(probe.failures,
             QStringList("mirrors.ini lists no mirror. Add one or reinstall the client."));
    QCOMPARE(probe.log.last(), QString("No mirrors found in mirrors.ini"));
    QCOMPARE(run.phase(), Phase::Failed);
    QCOMPARE(inst.recorded("dir"), inst.tmp() + "/korvalink_temp_4");
}

QTEST_GUILESS_MAIN(TestRunStart)
#include "tst_runstart.moc"
