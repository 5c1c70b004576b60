// What the main window shows and does while its update runs, against real
// servers: buttons, labels, boxes, closing during a download, the client.
#include "core/randomgenerator.h"
#include "run/runstatus.h"
#include "run/updaterun.h"
#include "tests/fixtures/faultserver.h"
#include "tests/fixtures/fixturesupport.h"
#include "tests/fixtures/nginxserver.h"
#include "tests/support/messageboxanswerer.h"
#include "tests/support/testinstallation.h"
#include "tests/ui/windowview.h"
#include "ui/mainwindow.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QTextBlock>
#include <QTextEdit>
#include <QtTest>

// Drives a real main window through its own widgets and compares what it then shows. Tests that
// run an update first fill a TestInstallation, publish a product or point at a failing address,
// and write the mirrors; only then do they build the window and click its start button. View gives
// access to the labels, buttons and the run behind the window, while a MessageBoxAnswerer built
// beforehand answers and records the boxes. The speed test needs no server: it emits the run's
// signals itself and sets the clock by hand. The tests share no members, so each builds its own
// state in local variables.
class TestWindowUpdate : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void fullUpdateThenClientStart();
    void deadMirrorFailsWithItsReason();
    void unusableKeyRefusesTheStart();
    void startRefusals();
    void speedLabel();
    void closingDuringDownloadAsks();
    void statusLineOfAStalledAndADeadMirror();
    void cancelThenResumeKeepsTheAmounts();
    // Qt Test calls the slot with the _data suffix first, then runs the test of the same name once
    // for each row.
    void failedInstallOffersRetry_data();
    void failedInstallOffersRetry();
    void windowPaintsWhileInstalling();
    void closingWhileInstallingAsks_data();
    void closingWhileInstallingAsks();
};

void TestWindowUpdate::initTestCase()
{
    // A fixed seed, so that this generator starts from the same state on each run of the tests.
    seedRandomGenerator(11);
    // Numbers as the tests write them, whatever the machine's locale.
    QLocale::setDefault(QLocale::c());
}

void TestWindowUpdate::fullUpdateThenClientStart()
{
    // Locals are destroyed in reverse order: the window goes first, then the answerer, the server
    // and at last the installation they work on.
    TestInstallation inst;
    const TestProduct product = TestInstallation::smallProduct();
    QVERIFY(product.publish(inst.mirror(), "7", TestInstallation::clientType()));
    NginxServer web(inst.mirror());
    QVERIFY2(web.start(), qPrintable(web.errorString()));
    inst.setMirrors({web.baseUrl()});

    // Must exist before the first click: a box is shown and answered while the click is still
    // being handled, and unanswered it would hold up the test.
    MessageBoxAnswerer answerer;
    MainWindow window(optionsFor(7), inst.install());
    View view(window);
    window.show();
    QVERIFY(view.run);
    QCOMPARE(view.start->text(), QString("Start Update"));
    view.start->click();
    // Checked with no event loop in between, so the click itself must have started the download
    // and disabled the button.
    QVERIFY(view.run->isDownloading());
    QVERIFY(!view.start->isEnabled());

    QVERIFY2(view.waitForEnd(60000), qPrintable(view.logLines().join('\n')));
    const QStringList log = view.logLines();
    // value() gives an empty string for an empty log, so a missing line fails the comparison
    // instead of reading out of range.
    QCOMPARE(log.value(log.size() - 1), QString("Update finished, version: 7"));
    QVERIFY(answerer.seen().isEmpty());
    QCOMPARE(view.start->text(), QString("Start Korvalink"));
    QVERIFY(view.start->isEnabled());
    QVERIFY(view.cancel->isHidden());
    QCOMPARE(view.done->text(), view.total->text());
    QCOMPARE(view.status->text(), QString("Finished: version 7 is installed."));
    QCOMPARE(window.windowTitle(), QString("Korvalink 3 Client Update"));

    // Finished: the click starts the client and closes the window.
    QVERIFY(!QFile::exists(inst.installFile("client_ran")));
    view.start->click();
    QVERIFY(!window.isVisible());
    // The window is gone as soon as click() returns, but the client is a process of its own and
    // leaves its file a little later, hence the polling.
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(inst.installFile("client_ran")), 10000);
}

void TestWindowUpdate::deadMirrorFailsWithItsReason()
{
    TestInstallation inst;
    // Nothing listens on a port that was just found free, so the only mirror cannot be reached.
    inst.setMirrors({QString("http://127.0.0.1:%1/").arg(findFreePort())});

    MessageBoxAnswerer answerer;
    MainWindow window(optionsFor(7), inst.install());
    View view(window);
    view.start->click();
    QVERIFY(view.waitForEnd(30000));
    QVERIFY(answerer.waitForBoxes(1));
    // A failure with its sentence, not a cancelled download.
    QCOMPARE(answerer.seen().first().title, QString("Error"));
    const QString text = answerer.seen().first().text;
    // Only the two ends are compared; the reason between the brackets depends on how the
    // connection failed.
    QVERIFY2(text.startsWith("No mirror could be reached (") &&
                 text.endsWith("). Check the network connection or try again later."),
             qPrintable(text));
    QCOMPARE(answerer.seen().first().icon, QMessageBox::Critical);
    // The status line carries the same sentence as the box, so the reason can still be read after
    // the box is closed.
    QCOMPARE(view.status->text(), "Failed: " + text);
    QCOMPARE(view.start->text(), QString("Retry"));
    QVERIFY(view.start->isEnabled());
    QVERIFY(view.cancel->isHidden());
    QVERIFY(view.logLines().contains("Download failed: all mirrors reported error"));
    QVERIFY(view.bar->value() < view.bar->maximum());
    // The record has to survive the failure, since the retry below finds its session through it.
    QVERIFY(inst.hasRecord());

    // Retry continues the recorded download.
    view.start->click();
    QVERIFY(view.logLines().contains("Previous update session for v. 7 found"));
    QVERIFY(view.waitForEnd(30000));
    // The answerer keeps counting over the whole test: the box of the first failure and the one of
    // the retry make two.
    QVERIFY(answerer.waitForBoxes(2));
}

void TestWindowUpdate::startRefusals()
{
    // Nothing calls setMirrors() yet, so the first click meets an installation without
    // mirrors.ini.
    TestInstallation inst;
    MessageBoxAnswerer answerer;
    MainWindow window(optionsFor(7), inst.install());
    View view(window);

    // No mirrors file: a box, and the window stays as it was.
    view.start->click();
    // The box has already been seen when click() returns, so no waiting is needed for a refusal.
    QCOMPARE(answerer.seen().size(), 1);
    QCOMPARE(answerer.seen().first().title, QString("Error"));
    QCOMPARE(
        answerer.seen().first().text,
        QString("mirrors.ini is missing, cannot proceed. Reinstall the client to restore it."));
    QCOMPARE(answerer.seen().first().icon, QMessageBox::Critical);
    QVERIFY(view.logLines().isEmpty());
    QCOMPARE(view.start->text(), QString("Start Update"));
    QVERIFY(view.start->isEnabled());

    // No temporary directory to be had.
    inst.setMirrors({QString("http://127.0.0.1:%1/").arg(findFreePort())});
    // Plain files take the names korvalink_temp_0 to korvalink_temp_999, so no directory can be
    // created under them. Each temporary QFile creates its file on opening and closes it at the
    // end of the statement.
    for (int n = 0; n < 1000; ++n)
        QVERIFY(
            QFile(inst.tmp() + "/korvalink_temp_" + QString::number(n)).open(QIODevice::WriteOnly));
    view.start->click();
    QCOMPARE(answerer.seen().size(), 2);
    QCOMPARE(answerer.seen().at(1).title, QString("Error"));
    QVERIFY2(answerer.seen().at(1).text.startsWith("Unable to get temp directory in ") &&
                 answerer.seen().at(1).text.endsWith(
                     ". Check that it can be written or set tempdir= in update.ini."),
             qPrintable(answerer.seen().at(1).text));
    QCOMPARE(answerer.seen().at(1).icon, QMessageBox::Warning);
    // A refused start leaves the window idle: no run, no Cancel button, and the same label on a
    // start button that can be clicked again.
    QVERIFY(!view.run->isDownloading());
    QVERIFY(view.cancel->isHidden());
    QCOMPARE(view.start->text(), QString("Start Update"));
    QVERIFY(view.start->isEnabled());
}

void TestWindowUpdate::speedLabel()
{
    MainWindow window(optionsFor(1));
    View view(window);
    // Milliseconds. The status reads this variable through the reference, so assigning to it moves
    // time on without any waiting.
    qint64 clock = 0;
    view.runStatus->setClock([&clock] { return clock; });

    // The current speed over the last seconds, not the mean since the start.
    emit view.run->phaseChanged(UpdateRun::Phase::Downloading);
    view.report(0, 90000000);
    clock = 1000;
    view.report(1000000, 90000000);
    clock = 2000;
    view.report(2000000, 90000000);
    // 2,000,000 bytes in 2 s are 1,000,000 bytes/s, shown as 1000 KB/s: a KB is 1000 bytes here.
    QCOMPARE(view.speed->text(), QString("1000 KB/s"));
    // 2,000,000 of 90,000,000 bytes are 2.2 %, shown as 2%.
    QCOMPARE(window.windowTitle(), QString("2% - Korvalink 3 Client Update"));
    // Ten reports, one a second, each adding 500,000 bytes: at 12 s the amount is 2,000,000 + 10 *
    // 500,000 = 7,000,000.
    for (int s = 3; s <= 12; ++s) {
        clock = s * 1000;
        view.report(2000000 + quint64(s - 2) * 500000, 90000000);
    }
    // The mean since the start would be 7,000,000 bytes in 12 s, about 583 KB/s; 500 shows that
    // the fast first seconds have dropped out.
    QCOMPARE(view.speed->text(), QString("500 KB/s"));
    // 83,000,000 bytes are left, which at 500,000 bytes/s take 166 s, or 2 min 46 s. No file list
    // was reported, hence 0 of 0.
    QVERIFY2(view.status->text().startsWith("Downloading: 0 of 0 files, about 2 min "),
             qPrintable(view.status->text()));
    // Two seconds without a byte: no time left beside a falling speed.
    clock = 14500;
    // The same amount as at 12 s, so this report tells of 2.5 s of silence.
    view.report(7000000, 90000000);
    QCOMPARE(view.status->text(), QString("Downloading: 0 of 0 files"));
    // A mirror given up is named for a while.
    emit view.run->mirrorAbandoned("http://a.example/12", "http://b.example/12");
    QCOMPARE(view.status->text(),
             QString("Mirror http://a.example/12 does not answer, continuing with "
                     "http://b.example/12"));
    // Nothing arrives: the speed falls to 0 and the silence is named.
    clock = 18000;
    view.report(7000000, 90000000);
    clock = 25000;
    view.report(7000000, 90000000);
    QCOMPARE(view.speed->text(), QString("0 KB/s"));
    // The last new byte came at 12 s and the clock stands at 25 s, so 13 s. The silence counts
    // from the last growth of the amount; reports that repeat it do not restart it.
    QCOMPARE(view.status->text(), QString("No data for 13 s, waiting for the stall limit (0 s)"));

    // No end of a run leaves a busy bar behind.
    MessageBoxAnswerer answerer;
    view.report(0, 1);
    // With minimum and maximum both 0 a QProgressBar shows its busy animation, which would go on
    // for as long as the range stays so.
    QCOMPARE(view.bar->maximum(), 0);
    // Emitted without a click on Cancel, and so it brings a box; a cancel by the button shows
    // none, as cancelThenResumeKeepsTheAmounts checks.
    emit view.run->cancelled();
    QCOMPARE(answerer.seen().size(), 1);
    // A range of 0 to 1 with the value 0 is an ordinary empty bar.
    QCOMPARE(view.bar->maximum(), 1);
    QCOMPARE(view.bar->value(), 0);
    view.report(0, 1);
    emit view.run->failed(QStringLiteral("Update failed"));
    QCOMPARE(answerer.seen().size(), 2);
    QCOMPARE(view.bar->maximum(), 1);
    QCOMPARE(view.bar->value(), 0);
}

void TestWindowUpdate::closingDuringDownloadAsks()
{
    TestInstallation inst;
    TestProduct product;
    product.addPlain("bin", "big.bin", patternBytes(8 << 20, 5));
    QVERIFY(product.publish(inst.mirror(), "7", TestInstallation::clientType()));
    NginxServer::Options slow;
    // 8 MiB at 256 KiB/s take about 32 s on one connection, time enough to close the window twice
    // while the download is still running.
    slow.limitRate = 256 * 1024;
    NginxServer web(inst.mirror(), slow);
    QVERIFY2(web.start(), qPrintable(web.errorString()));
    inst.setMirrors({web.baseUrl()});

    MessageBoxAnswerer answerer;
    MainWindow window(optionsFor(7), inst.install());
    View view(window);
    window.show();
    // Closing while idle asks nothing.
    {
        MainWindow idle(optionsFor(7), inst.install());
        idle.show();
        QVERIFY(idle.close());
        QVERIFY(answerer.seen().isEmpty());
    }
    view.start->click();
    // Waits for the first bytes, so that the close meets a download that is really moving and
    // leaves something to resume.
    QTRY_VERIFY_WITH_TIMEOUT(view.done->text() != "0 KB" && !view.done->text().isEmpty(), 20000);

    // The answer has to be queued first, because close() shows the question and returns only after
    // it was answered.
    answerer.enqueue(QMessageBox::No);
    // close() returns false when the window refuses the close event, which is what No leads to.
    QVERIFY(!window.close());
    QCOMPARE(answerer.seen().size(), 1);
    QCOMPARE(answerer.seen().first().title, QString("Question"));
    QCOMPARE(answerer.seen().first().text,
             QString("<p>Update in progress.</p><p>Stop the download and close the window? The "
                     "next start resumes the download where it stopped.</p>"));
    // Return keeps the download going.
    QCOMPARE(answerer.seen().first().defaultButton, QMessageBox::No);
    QVERIFY(window.isVisible());
    QVERIFY(view.run->isDownloading());
    const QString before = view.done->text();
    // A changing amount shows that data still arrives after the No, beyond the run merely calling
    // itself downloading.
    QTRY_VERIFY_WITH_TIMEOUT(view.done->text() != before, 20000);

    answerer.enqueue(QMessageBox::Yes);
    QVERIFY(window.close());
    QCOMPARE(answerer.seen().size(), 2);
    QVERIFY(!window.isVisible());
    // Left for the next start to resume.
    const QString tempDir = view.run->temporaryDirectory();
    // The record names the version and the directory of the part files; the next start needs both
    // to continue.
    QCOMPARE(inst.recorded("version"), QString("7"));
    QCOMPARE(inst.recorded("dir"), tempDir);
    QVERIFY(QFileInfo(tempDir).isDir());
}

void TestWindowUpdate::statusLineOfAStalledAndADeadMirror()
{
    TestInstallation inst;
    FaultServer faults(inst.mirror());
    QVERIFY2(faults.start(), qPrintable(faults.errorString()));
    // A request that fails is repeated: the attempt and the pause are shown.
    writeBytes(inst.installFile("mirrors.ini"),
               "[mirrors]\nsize=1\n1\\mirror=m0\n[m0]\nurl=" + faults.url("fail/k1/1/").toUtf8() +
                   "\nretries=3\ntimeout=2\n");
    {
        MessageBoxAnswerer answerer;
        MainWindow window(optionsFor(7), inst.install());
        View view(window);
        view.start->click();
        // The 3 comes from retries=3 in the file above. Only the beginning is compared, since the
        // seconds after it count down.
        QTRY_VERIFY_WITH_TIMEOUT(view.status->text().startsWith("Retrying (attempt 2 of 3 in "),
                                 15000);
        // Ends the run before the window and the answerer of this block are destroyed.
        view.cancel->click();
    }

    // The list never comes: the silence is named after 5 s.
    inst.setMirrors({faults.url("stall/")});
    {
        MessageBoxAnswerer answerer;
        MainWindow window(optionsFor(7), inst.install());
        View view(window);
        QCOMPARE(view.status->text(), QString("Ready to update to version 7."));
        view.start->click();
        // The window is not shown in this block, so isVisible() is false for its children too;
        // isHidden() tells whether the button itself was hidden.
        QVERIFY(view.cancel->isVisible() || !view.cancel->isHidden());
        QTRY_VERIFY_WITH_TIMEOUT(view.status->text().startsWith("No data for "), 15000);
        // The limit of 60 s lies well beyond the 15 s waited above, so the run is still waiting
        // and has not given up the mirror.
        QVERIFY2(view.status->text().endsWith("s, waiting for the stall limit (60 s)"),
                 qPrintable(view.status->text()));
        view.cancel->click();
        QCOMPARE(view.status->text(), QString("Cancelled. \"Resume\" continues the download."));
        QVERIFY(answerer.seen().isEmpty());
    }

    // Nobody listens: connecting, then stopped with the reason.
    const quint16 dead = findFreePort();
    inst.setMirrors({QString("http://127.0.0.1:%1/").arg(dead)});
    MessageBoxAnswerer answerer;
    MainWindow window(optionsFor(7), inst.install());
    View view(window);
    QStringList seen;
    // Collects each text as it appears, since the connecting line may be replaced too soon for
    // polling to catch it. Slots run in the order they were connected, so this one reads the label
    // after those the window connected when it was built.
    connect(view.runStatus, &RunStatus::changed, &window, [&] { seen << view.status->text(); });
    QStringList reasons;
    connect(view.run, &UpdateRun::streamFailed, &window,
            [&](int, const QString &reason) { reasons << reason; });
    view.start->click();
    QVERIFY(view.waitForEnd(30000));
    QVERIFY2(seen.contains("Connecting to mirror 1 of 1 (127.0.0.1)..."),
             qPrintable(seen.join('\n')));
    // The reason the stream gave, not its log line.
    QVERIFY(!reasons.isEmpty());
    QVERIFY2(!reasons.last().startsWith("ERROR"), qPrintable(reasons.last()));
    // simplified() turns line breaks and runs of spaces into single spaces, so a reason of several
    // lines still fits the status line.
    QCOMPARE(view.status->text(), "Failed: No mirror could be reached (" +
                                      reasons.last().simplified() +
                                      "). Check the network connection or try again later.");
    // The wording comes from the system or the network library, so either the port or some form of
    // "connect" will do; leaving out the first letter matches both cases.
    QVERIFY2(view.status->text().contains(QString::number(dead)) ||
                 view.status->text().contains("onnect"),
             qPrintable(view.status->text()));
    QVERIFY(answerer.waitForBoxes(1));
}

// A key that does not read stops the start with a box, before any request.
void TestWindowUpdate::unusableKeyRefusesTheStart()
{
    TestInstallation inst;
    // The mirror works and is reachable, so the empty access log at the end can only mean that no
    // request was sent.
    NginxServer web(inst.mirror());
    QVERIFY2(web.start(), qPrintable(web.errorString()));
    inst.setMirrors({web.baseUrl()});
    QVERIFY(writeBytes(inst.installFile("update.ini"),
                       "[update]\npublickey=RWQthis-is-no-minisign-key\n"));
    MessageBoxAnswerer answerer;
    MainWindow window(optionsFor(7), inst.install());
    View view(window);
    view.start->click();
    QVERIFY(answerer.waitForBoxes(1));
    // The box quotes the first 16 characters of the key and cuts off the rest.
    QCOMPARE(answerer.seen().first().text,
             QString("Unusable publickey in update.ini: RWQthis-is-no-mi..."));
    QCOMPARE(answerer.seen().first().icon, QMessageBox::Critical);
    QVERIFY(view.start->isEnabled());
    // The refusal comes before a session is recorded, so the next start finds nothing to resume.
    QVERIFY(!inst.hasRecord());
    QVERIFY(web.accessLogLines().isEmpty());
}

// Cancel and Resume under a bandwidth limit, with a large file cut short:
// the bar and the amounts keep what had arrived, never less while the
// resume checks and reconnects, and the part already on disk is no speed.
void TestWindowUpdate::cancelThenResumeKeepsTheAmounts()
{
    TestInstallation inst;
    TestProduct product;
    // 8 MiB and three files of 300 KiB are 9,310,208 bytes, a little over 9 s at the limit below:
    // enough to cancel in the middle.
    product.addPlain("bin", "large.bin", patternBytes(8 << 20, 69));
    for (int i = 0; i < 3; ++i)
        product.addPlain("bin", QString("part%1.bin").arg(i), patternBytes(300 * 1024, 70 + i));
    QVERIFY(product.publish(inst.mirror(), "7", TestInstallation::clientType()));
    NginxServer web(inst.mirror());
    QVERIFY2(web.start(), qPrintable(web.errorString()));
    inst.setMirrors({web.baseUrl()});
    constexpr qint64 limit = 1000 * 1000;
    // The setting is in KB/s, the constant in bytes/s: 1,000,000 / 1000 = 1000. The temporary
    // QSettings writes the file when it is destroyed at the end of the statement, before the
    // window is built.
    QSettings(inst.installFile("update.ini"), QSettings::IniFormat)
        .setValue("update/maxspeed", limit / 1000);

    MessageBoxAnswerer answerer;
    MainWindow window(optionsFor(7), inst.install());
    View view(window);
    window.show();
    view.start->click();
    QVERIFY(!view.cancel->isHidden());
    QTRY_VERIFY_WITH_TIMEOUT(view.runStatus->bytesDone() >= 3000000, 30000);
    // At least one file must be complete, or the check below that finished files are not fetched
    // again would have nothing to look at.
    QTRY_VERIFY_WITH_TIMEOUT(view.logLines().filter(" OK").size() >= 1, 30000);
    view.cancel->click();
    QVERIFY(!view.run->isDownloading());
    QVERIFY(view.cancel->isHidden());
    QCOMPARE(view.start->text(), QString("Resume"));
    QVERIFY(view.start->isEnabled());
    // Asked for: no box, the status line says it.
    QVERIFY(answerer.seen().isEmpty());
    QCOMPARE(view.status->text(), QString("Cancelled. \"Resume\" continues the download."));
    QVERIFY(inst.hasRecord());
    const QString largePart = view.run->temporaryDirectory() + "/bin/large.bin";
    // Polled, because the part may reach the disk only after the click has returned.
    QTRY_VERIFY(QFileInfo(largePart).size() > 0);
    // The shift binds tighter than the comparison, so this reads size < 8388608: the large file is
    // still incomplete.
    QVERIFY(QFileInfo(largePart).size() < 8 << 20);
    const int barAtCancel = view.bar->value();
    const QString doneAtCancel = view.done->text();
    QVERIFY(barAtCancel > 0);
    // Runs the event loop for a while, so that a late signal of the cancelled run would show up as
    // a changed bar or amount.
    QTest::qWait(300);
    QCOMPARE(view.bar->value(), barAtCancel);
    QCOMPARE(view.done->text(), doneAtCancel);
    // The server's list goes on growing, so its length at this point separates the requests of the
    // resume from the earlier ones.
    const QStringList fetchedBefore = web.requestedPaths();
    const QStringList finishedBefore = view.logLines().filter(" OK");

    // Starts at the value at cancel, so it can only stay there or drop; one smaller sample during
    // the resume is enough to fail the test.
    int lowestBar = barAtCancel;
    qint64 fastest = 0;
    QElapsedTimer downloading;
    QTimer watch;
    watch.setInterval(10);
    connect(&watch, &QTimer::timeout, &window, [&] {
        if (view.run->isDownloading())
            lowestBar = qMin(lowestBar, view.bar->value());
        // From half a second on: the first samples of a limited transfer
        // are bursts, while the part on disk would count for five seconds.
        if (view.run->phase() != UpdateRun::Phase::Downloading)
            return;
        // Starts with the first sample in the downloading phase, so the time spent checking the
        // parts on disk does not use up the half second.
        if (!downloading.isValid())
            downloading.start();
        if (downloading.elapsed() >= 500)
            fastest = qMax(fastest, view.runStatus->bytesPerSecond());
    });
    watch.start();
    view.start->click();
    QVERIFY(view.logLines().contains("Previous update session for v. 7 found"));
    QVERIFY2(view.waitForEnd(60000), qPrintable(view.logLines().join('\n')));
    watch.stop();
    QCOMPARE(view.start->text(), QString("Start Korvalink"));
    QVERIFY2(lowestBar >= barAtCancel,
             qPrintable(QString("%1 < %2").arg(lowestBar).arg(barAtCancel)));
    // The limit, with room for the bursts of a limited transfer; the part on
    // disk counted as speed would be several times it.
    QVERIFY2(fastest > 0 && fastest < 2 * limit, qPrintable(QString::number(fastest)));
    // What had arrived is not fetched again; the large file is continued.
    const QStringList after = web.requestedPaths().mid(fetchedBefore.size());
    for (const QString &line : finishedBefore) {
        // Takes the text after the first ", " and of that the first word: a line such as "1,
        // part0.bin OK" gives "part0.bin".
        const QString name = line.section(", ", 1).section(' ', 0, 0);
        QVERIFY2(!after.join('\n').contains("/" + name), qPrintable(name));
    }
    // Compares the whole content, so a large file continued at a wrong offset would be noticed.
    for (const ProductFile &f : product.files())
        QCOMPARE(readBytes(inst.installFile(f.installedPath())), f.content);
}

void TestWindowUpdate::failedInstallOffersRetry_data()
{
    QTest::addColumn<int>("answer");
    QTest::newRow("Abort") << int(QMessageBox::Abort);
    QTest::newRow("Ignore") << int(QMessageBox::Ignore);
}

// A file that could not be installed ends the update as failed, whatever
// the answer; Retry installs from the kept download once the way is clear.
void TestWindowUpdate::failedInstallOffersRetry()
{
    QFETCH(int, answer);
    TestInstallation inst;
    TestProduct product;
    product.addPlain("bin", "update", "new updater");
    QVERIFY(product.publish(inst.mirror(), "7", TestInstallation::clientType()));
    NginxServer web(inst.mirror());
    QVERIFY2(web.start(), qPrintable(web.errorString()));
    inst.setMirrors({web.baseUrl()});
    // The running updater cannot be moved aside: the name for it is taken.
    QVERIFY(writeBytes(inst.installFile("update"), "old updater"));
    QVERIFY(writeBytes(inst.installFile("_old_update"), "older updater"));

    MessageBoxAnswerer answerer;
    // The fallback answers boxes without a queued answer, so it covers both the question about the
    // file and the box of the failure.
    answerer.setFallback(QMessageBox::StandardButton(answer));
    MainWindow window(optionsFor(7), inst.install());
    View view(window);
    view.start->click();
    QVERIFY(view.waitForEnd(30000));
    QTRY_COMPARE_WITH_TIMEOUT(view.start->text(), QString("Retry"), 10000);
    QVERIFY(view.start->isEnabled());
    QVERIFY(!view.logLines().contains("Update finished, version: 7"));
    // filter() looks for a part of the line, since the log line goes on with the reason.
    QVERIFY2(!view.logLines().filter("Update failed: 1 file(s) not installed").isEmpty(),
             qPrintable(view.logLines().join('\n')));
    QVERIFY(inst.hasRecord());
    // The failed install must leave the running updater as it was, neither removed nor half
    // written.
    QCOMPARE(readBytes(inst.installFile("update")), QByteArray("old updater"));

    // Frees the name the updater is moved to. Nothing else changes, so a successful retry is owed
    // to this alone.
    QVERIFY(QFile::remove(inst.installFile("_old_update")));
    view.start->click();
    QVERIFY(view.waitForEnd(30000));
    QTRY_COMPARE_WITH_TIMEOUT(view.start->text(), QString("Start Korvalink"), 10000);
    QCOMPARE(readBytes(inst.installFile("update")), QByteArray("new updater"));
    // The record goes only with a complete install; while it exists, a start takes up the old
    // session.
    QVERIFY(!inst.hasRecord());
}

// The install runs beside the window: its timers fire, the status line and
// the bar change and are painted while files are being installed.
void TestWindowUpdate::windowPaintsWhileInstalling()
{
    TestInstallation inst;
    const TestProduct product = slowInstallProduct();
    QVERIFY(product.publish(inst.mirror(), "7", TestInstallation::clientType()));
    NginxServer web(inst.mirror());
    QVERIFY2(web.start(), qPrintable(web.errorString()));
    inst.setMirrors({web.baseUrl()});

    MessageBoxAnswerer answerer;
    MainWindow window(optionsFor(7), inst.install());
    View view(window);
    window.show();
    // A window that is not exposed gets no paint events, and the counts below would stay at 0.
    QVERIFY(QTest::qWaitForWindowExposed(&window));

    bool installing = false;
    int ticks = 0;
    QElapsedTimer sinceTick;
    qint64 longestGap = 0;
    QStringList statusTexts;
    QSet<int> barValues;
    // While the large packed file, the first, is unpacked.
    QSet<int> barInFirstFile;
    QTimer timer;
    timer.setInterval(10);
    // This timer runs in the window's thread: it ticks only while the event loop is free, so its
    // ticks during the install show that the window is not blocked.
    connect(&timer, &QTimer::timeout, &window, [&] {
        if (!installing)
            return;
        ++ticks;
        if (sinceTick.isValid())
            longestGap = qMax(longestGap, sinceTick.elapsed());
        sinceTick.start();
        // Keeps a text only when it differs from the one before, so the size of the list counts
        // changes and not ticks.
        if (statusTexts.isEmpty() || statusTexts.last() != view.status->text())
            statusTexts << view.status->text();
        barValues.insert(view.bar->value());
        // The count stays at 0 until the first file is done, so this text marks the time spent on
        // that file.
        if (view.status->text() == "Installing (0 of 601)")
            barInFirstFile.insert(view.bar->value());
    });
    timer.start();
    PaintCounter statusPaints(view.status);
    PaintCounter barPaints(view.bar);
    int statusPaintsBefore = 0;
    int barPaintsBefore = 0;
    QElapsedTimer installTime;
    // Remembers the paint counts at the start of the install, so that the paints of the download
    // do not count as paints of the install.
    connect(view.run, &UpdateRun::phaseChanged, &window, [&](UpdateRun::Phase phase) {
        installing = phase == UpdateRun::Phase::Installing;
        if (installing) {
            installTime.start();
            statusPaintsBefore = statusPaints.count;
            barPaintsBefore = barPaints.count;
        }
    });

    view.start->click();
    QVERIFY2(view.waitForEnd(120000), qPrintable(view.logLines().join('\n')));
    QCOMPARE(view.start->text(), QString("Start Korvalink"));
    // For information only: the gap depends on the machine and is not checked.
    qInfo("install %lld ms, %d ticks, longest gap %lld ms", installTime.elapsed(), ticks,
          longestGap);
    // A low bound, so that a fast machine passes too; an install that blocked the event loop would
    // give no ticks.
    QVERIFY2(ticks >= 3, qPrintable(QString::number(ticks)));
    // Files are counted, and the line changed while the install ran.
    const QStringList counted =
        statusTexts.filter(QRegularExpression("^Installing \\(\\d+ of 601\\)$"));
    QVERIFY2(counted.size() >= 2, qPrintable(statusTexts.join('\n')));
    QVERIFY2(barValues.size() >= 2, qPrintable(QString::number(barValues.size())));
    // The bar counts bytes: it moves while one large file is unpacked.
    barInFirstFile.remove(0);
    // The 0 was taken out, so two further values are needed: the bar moved within the file, not
    // only when it began.
    QVERIFY2(barInFirstFile.size() >= 2, qPrintable(QString::number(barInFirstFile.size())));
    QVERIFY(statusPaints.count > statusPaintsBefore);
    QVERIFY(barPaints.count > barPaintsBefore);
    for (const ProductFile &f : product.files())
        QCOMPARE(readBytes(inst.installFile(f.installedPath())), f.content);
}

void TestWindowUpdate::closingWhileInstallingAsks_data()
{
    QTest::addColumn<int>("answer");
    QTest::newRow("No: keep installing") << int(QMessageBox::No);
    QTest::newRow("Yes: stop and close") << int(QMessageBox::Yes);
    // A stop signal closes as Yes does, without a question.
    QTest::newRow("SIGTERM: stop and close") << -1;
}

// Closing during the install asks, with No as the default: No installs on,
// Yes stops after the file under way and closes once stopped, leaving the
// record for the next start; the window never waits for the install.
void TestWindowUpdate::closingWhileInstallingAsks()
{
    QFETCH(int, answer);
    TestInstallation inst;
    const TestProduct product = slowInstallProduct();
    QVERIFY(product.publish(inst.mirror(), "7", TestInstallation::clientType()));
    NginxServer web(inst.mirror());
    QVERIFY2(web.start(), qPrintable(web.errorString()));
    inst.setMirrors({web.baseUrl()});

    MessageBoxAnswerer answerer;
    const bool bySignal = answer < 0;
    // For the signal no answer is queued, since no box may appear in that row.
    if (!bySignal)
        answerer.enqueue(QMessageBox::StandardButton(answer));
    MainWindow window(optionsFor(7), inst.install());
    View view(window);
    window.show();
    // Starts as true so that the check further down fails if the timer below never ran.
    bool closed = true;
    bool installingAfterQuestion = false;
    QStringList statusTexts;
    connect(view.runStatus, &RunStatus::changed, &window,
            [&] { statusTexts << view.status->text(); });
    connect(view.run, &UpdateRun::phaseChanged, &window, [&](UpdateRun::Phase phase) {
        if (phase != UpdateRun::Phase::Installing)
            return;
        // Puts the close off until the event loop runs again, so that it comes as a user's click
        // would and not from inside the run's own signal.
        QTimer::singleShot(0, &window, [&] {
            if (bySignal) {
                window.stopForSignal("SIGTERM");
                closed = !window.isVisible();
            } else {
                // False for both answers: No refuses the close, and Yes must first let the file
                // under way be finished.
                closed = window.close();
            }
            // Read right after the answer; it proves that the install was still going on and that
            // the close did not wait for it.
            installingAfterQuestion = view.run->isInstalling();
        });
    });
    view.start->click();
    QVERIFY2(view.waitForEnd(120000), qPrintable(view.logLines().join('\n')));

    QVERIFY(!closed);
    if (bySignal) {
        QVERIFY(answerer.seen().isEmpty());
        QVERIFY2(view.logLines().contains(
                     "SIGTERM received: the install stops after the file under way."),
                 qPrintable(view.logLines().join('\n')));
        // From here on the signal has to end as Yes does, so both share the checks below.
        answer = QMessageBox::Yes;
    } else {
        QVERIFY(answerer.seen().size() >= 1);
        QCOMPARE(answerer.seen().first().title, QString("Question"));
        QCOMPARE(answerer.seen().first().text,
                 QString("<p>The update is being installed.</p><p>Stop installing and close the "
                         "window? The file being installed is finished first; the next start "
                         "installs the rest.</p>"));
        QCOMPARE(answerer.seen().first().defaultButton, QMessageBox::No);
    }
    if (answer == QMessageBox::No) {
        QCOMPARE(answerer.seen().size(), 1);
        QVERIFY(window.isVisible());
        QCOMPARE(view.start->text(), QString("Start Korvalink"));
        // An install that ran to its end removes the record, just as if nobody had tried to close
        // the window.
        QVERIFY(!inst.hasRecord());
        for (const ProductFile &f : product.files())
            QCOMPARE(readBytes(inst.installFile(f.installedPath())), f.content);
        return;
    }
    // Closed by itself once stopped, without an error box.
    QTRY_VERIFY_WITH_TIMEOUT(!window.isVisible(), 10000);
    QCOMPARE(answerer.seen().size(), bySignal ? 0 : 1);
    // Had the install ended first, nothing would have been left to stop and the checks below would
    // prove nothing.
    QVERIFY2(installingAfterQuestion, "the install ended before the answer");
    QVERIFY2(!statusTexts.filter("Stopping after the file being installed").isEmpty(),
             qPrintable(statusTexts.join('\n')));
    QVERIFY(inst.hasRecord());
    QVERIFY(!view.logLines().contains("Update finished, version: 7"));
    // The number of files left depends on when the stop came, so the pattern accepts any.
    QVERIFY2(!view.logLines()
                  .filter(QRegularExpression(
                      "^Update failed: \\d+ file\\(s\\) not installed: Installing stopped$"))
                  .isEmpty(),
             qPrintable(view.logLines().join('\n')));
    int installed = 0;
    for (const ProductFile &f : product.files()) {
        const QString path = inst.installFile(f.installedPath());
        if (!QFileInfo::exists(path))
            continue;
        // A file that exists must be complete: the stop falls between two files, never within one.
        QCOMPARE(readBytes(path), f.content);
        ++installed;
    }
    // At least one file has to be missing, or the stop came to nothing.
    QVERIFY(installed < product.files().size());
}

// Makes a main() that creates the QApplication and runs the private slots. The moc output is
// included below because the Q_OBJECT class is declared in this source file.
QTEST_MAIN(TestWindowUpdate)
#include "tst_windowupdate.moc"
