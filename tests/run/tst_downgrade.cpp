// The installed version recorded after an update, and an older version
// refused unless whoever drives the run confirms it; against a real mirror.
#include "run/installedversion.h"
#include "run/updaterun.h"
#include "tests/fixtures/nginxserver.h"
#include "tests/support/scriptedquestions.h"
#include "tests/support/testinstallation.h"

#include <QSettings>
#include <QtTest>

namespace
{
// Compared in full with both the question and the refusal. The numbers are fixed, so rows that
// expect this text have to request 7 with 8 installed.
const QString olderText = "Version 7 is older than the installed version 8. Install it anyway?";

UpdateRequest requestFor(int version)
{
    UpdateRequest request;
    request.mode = UpdateRequest::Mode::Interactive;
    request.clientType = TestInstallation::clientType();
    request.version = version;
    return request;
}

// Polls the phase while the event loop runs, and gives true only for Finished: a failed or
// cancelled run, or 60 seconds without an end, gives false. Idle is no end here, so a refused run
// would take the whole timeout; check for Started first.
bool waitForEnd(UpdateRun &run)
{
    QElapsedTimer timer;
    timer.start();
    while (run.phase() != UpdateRun::Phase::Finished &&
           run.phase() != UpdateRun::Phase::Cancelled && run.phase() != UpdateRun::Phase::Failed &&
           timer.elapsed() < 60000)
        QTest::qWait(20);
    return run.phase() == UpdateRun::Phase::Finished;
}
} // namespace

class TestDowngrade : public QObject
{
    Q_OBJECT

private slots:
    void finishedUpdateIsRecorded();
    void olderVersionNeedsConfirmation_data();
    void olderVersionNeedsConfirmation();
    void recordOfAnotherRequestIsDropped_data();
    void recordOfAnotherRequestIsDropped();
};

void TestDowngrade::finishedUpdateIsRecorded()
{
    TestInstallation inst;
    const TestProduct product = TestInstallation::smallProduct();
    QVERIFY(product.publish(inst.mirror(), "9", TestInstallation::clientType()));
    NginxServer web(inst.mirror());
    QVERIFY2(web.start(), qPrintable(web.errorString()));
    inst.setMirrors({web.baseUrl()});

    UpdateRun run(requestFor(9), inst.install());
    QCOMPARE(run.start(), UpdateRun::StartResult::Started);
    QVERIFY(waitForEnd(run));
    // Neither the initial 0 nor the empty type can match, so both values compared below have to
    // come from the record that the run wrote.
    int version = 0;
    QString type;
    QVERIFY(InstalledVersion(inst.install()).read(&version, &type));
    QCOMPARE(version, 9);
    QCOMPARE(type, TestInstallation::clientType());
    QVERIFY(!inst.hasRecord());
}

// Each row requests version 7. Only the same type with a higher number counts as older: 8 against
// 7 needs a yes, while 7 and 6 go through without a question. In the last row 8 is installed too,
// but under another type, so the numbers are not compared.
void TestDowngrade::olderVersionNeedsConfirmation_data()
{
    QTest::addColumn<int>("installed");
    QTest::addColumn<QString>("installedType");
    QTest::addColumn<bool>("asked");  // a window that can ask, or unattended
    QTest::addColumn<bool>("answer"); // the answer when asked
    QTest::addColumn<bool>("proceeds");

    const QString type = TestInstallation::clientType();
    QTest::newRow("unattended refuses") << 8 << type << false << false << false;
    QTest::newRow("asked, no") << 8 << type << true << false << false;
    QTest::newRow("asked, yes") << 8 << type << true << true << true;
    QTest::newRow("the same version again") << 7 << type << false << false << true;
    QTest::newRow("newer") << 6 << type << false << false << true;
    QTest::newRow("another type installed") << 8 << "client_windows" << false << false << true;
}

void TestDowngrade::olderVersionNeedsConfirmation()
{
    QFETCH(int, installed);
    QFETCH(QString, installedType);
    QFETCH(bool, asked);
    QFETCH(bool, answer);
    QFETCH(bool, proceeds);

    TestInstallation inst;
    const TestProduct product = TestInstallation::smallProduct();
    QVERIFY(product.publish(inst.mirror(), "7", TestInstallation::clientType()));
    NginxServer web(inst.mirror());
    QVERIFY2(web.start(), qPrintable(web.errorString()));
    inst.setMirrors({web.baseUrl()});
    // Written before the run starts, because start() already decides on it.
    InstalledVersion(inst.install()).write(installed, installedType);

    UpdateRun run(requestFor(7), inst.install());
    ScriptedQuestions questions;
    questions.yesAnswer = answer;
    // Without this call the run has nobody to ask, which makes it the unattended case.
    if (asked)
        run.setQuestions(&questions);
    // The question is asked and answered inside start(), so the list of questions is complete as
    // soon as it returns.
    const UpdateRun::StartResult result = run.start();
    // Worked out from the row rather than stored in it: 8 of the same type is older, 7 is not
    // since 7 > 7 is false. The text is expected only where a question can also be asked; the
    // unattended row sees none and is refused all the same.
    const bool older = installed > 7 && installedType == TestInstallation::clientType();
    QCOMPARE(questions.seen(), asked && older ? QStringList{olderText} : QStringList());
    if (!proceeds) {
        QCOMPARE(result, UpdateRun::StartResult::Refused);
        QCOMPARE(run.refusal(), olderText);
        QCOMPARE(run.phase(), UpdateRun::Phase::Idle);
        // Leaves time for a request sent late, after the refusal; the mirror would have it in its
        // list.
        QTest::qWait(200);
        QVERIFY2(web.requestedPaths().isEmpty(), qPrintable(web.requestedPaths().join('\n')));
        QVERIFY(!inst.hasRecord());
        QVERIFY(inst.temporaryDirs().isEmpty());
        return;
    }
    QCOMPARE(result, UpdateRun::StartResult::Started);
    QVERIFY(waitForEnd(run));
    int version = 0;
    QString type;
    QVERIFY(InstalledVersion(inst.install()).read(&version, &type));
    QCOMPARE(version, 7);
    QCOMPARE(type, TestInstallation::clientType());
}

// Each row requests version 1 while version 3 of the usual type is installed. The record left
// behind differs from the request in type, in version or in both.
void TestDowngrade::recordOfAnotherRequestIsDropped_data()
{
    QTest::addColumn<QString>("recordType");
    QTest::addColumn<QString>("recordVersion");
    QTest::addColumn<QString>("type"); // requested
    QTest::addColumn<bool>("proceeds");

    const QString installed = TestInstallation::clientType();
    QTest::newRow("another type, another version") << installed << "4"
                                                   << "client_other" << true;
    QTest::newRow("another type, the same version") << installed << "1"
                                                    << "client_other" << true;
    // The recorded 4 is newer than the installed 3, the requested 1 is not. A check that took the
    // version from the record would let this run through.
    QTest::newRow("the same type, older than installed") << installed << "4" << installed << false;
}

// A record left by a failed run is no part of a later request for something
// else: it neither lends the run its type nor slips past the version check.
void TestDowngrade::recordOfAnotherRequestIsDropped()
{
    QFETCH(QString, recordType);
    QFETCH(QString, recordVersion);
    QFETCH(QString, type);
    QFETCH(bool, proceeds);

    TestInstallation inst;
    const TestProduct product = TestInstallation::smallProduct();
    // Both types are on the mirror, so a run that took the recorded type would find its list too;
    // the requested paths checked at the end tell the two apart.
    for (const QString &published : {TestInstallation::clientType(), QString("client_other")})
        QVERIFY(product.publish(inst.mirror(), "1", published));
    NginxServer web(inst.mirror());
    QVERIFY2(web.start(), qPrintable(web.errorString()));
    inst.setMirrors({web.baseUrl()});
    InstalledVersion(inst.install()).write(3, TestInstallation::clientType());
    // The folder keeps this name in every row, also where the recorded version is 1; the record
    // points to it by its path.
    const QString earlier = inst.tmp() + "/korvalink_temp_4";
    QVERIFY(writeBytes(earlier + "/bin/part.bin", "partial"));
    inst.setRecord(recordVersion, earlier);
    {
        // The block ends the life of the settings object, which writes the type to update.ini
        // before the run reads it.
        QSettings ini(inst.installFile("update.ini"), QSettings::IniFormat);
        ini.setValue("current/type", recordType);
    }

    UpdateRequest request = requestFor(1);
    // Nobody is asked, so an older version of the same type is refused outright.
    request.mode = UpdateRequest::Mode::Unattended;
    request.clientType = type;
    UpdateRun run(request, inst.install());
    QStringList log;
    connect(&run, &UpdateRun::message, this, [&log](const QString &text) { log << text; });
    const UpdateRun::StartResult result = run.start();
    int version = 0;
    QString installedType;
    if (!proceeds) {
        // A refusal changes nothing: the record, the partial download and the installed version 3
        // all stay as they were, and not even a message is sent.
        QCOMPARE(result, UpdateRun::StartResult::Refused);
        QTest::qWait(200);
        QVERIFY(log.isEmpty());
        QVERIFY(web.requestedPaths().isEmpty());
        QCOMPARE(inst.recorded("version"), recordVersion);
        QCOMPARE(readBytes(earlier + "/bin/part.bin"), QByteArray("partial"));
        QVERIFY(InstalledVersion(inst.install()).read(&version, &installedType));
        QCOMPARE(version, 3);
        return;
    }
    QCOMPARE(result, UpdateRun::StartResult::Started);
    // The type comes from the request, although update.ini still named the other one when the run
    // started.
    QCOMPARE(run.clientType(), type);
    QVERIFY2(waitForEnd(run), qPrintable(log.join('\n')));
    // The cleanup has to be the first thing the run reports. In the first row the line names v. 4
    // and the earlier folder, both taken from the record and not from the request for version 1.
    QCOMPARE(
        log.mid(0, 2),
        (QStringList{
            QString("Cleanup previous session (v. %1, %2) files...").arg(recordVersion, earlier),
            "Ok"}));
    QVERIFY(!QFileInfo::exists(earlier));
    // Only the requested type's list was asked for.
    const QStringList requested = web.requestedPaths();
    QVERIFY2(requested.filter(TestInstallation::clientType() + ".ini").isEmpty(),
             qPrintable(requested.join('\n')));
    // The path holds the version and the type, so this also shows that version 1 was fetched and
    // not the recorded 4.
    QVERIFY2(!requested.filter("/1/client_other.ini").isEmpty(), qPrintable(requested.join('\n')));
    QVERIFY(InstalledVersion(inst.install()).read(&version, &installedType));
    // The number went down from 3 to 1 without a question, since the 3 belonged to another type;
    // the new record replaces both values.
    QCOMPARE(version, 1);
    QCOMPARE(installedType, QString("client_other"));
    QVERIFY(!inst.hasRecord());
}

QTEST_GUILESS_MAIN(TestDowngrade)
#include "tst_downgrade.moc"
