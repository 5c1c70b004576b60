// What the main window shows and does while its update runs, against real
// servers: buttons, labels, boxes, closing during a download, the client.
#include "core/randomgenerator.h"
#include "session/updaterun.h"
#include "tests/fixtures/fixturesupport.h"
#include "tests/fixtures/nginxserver.h"
#include "tests/session/testinstallation.h"
#include "tests/support/messageboxanswerer.h"
#include "ui/mainwindow.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTextBlock>
#include <QTextEdit>
#include <QtTest>

namespace
{
UpdateRequest optionsFor(int version, UpdateRequest::Mode mode = UpdateRequest::Mode::Interactive)
{
    UpdateRequest options;
    options.mode = mode;
    options.clientType = TestInstallation::clientType();
    options.version = version;
    return options;
}

// The window's parts, found as a user finds them: by what they are called.
struct View {
    explicit View(MainWindow &window)
        : window(window), run(window.findChild<UpdateRun *>()),
          start(window.findChild<QPushButton *>("startButton")),
          bar(window.findChild<QProgressBar *>("totalProgressBar")),
          speed(window.findChild<QLabel *>("downloadSpeedLabel")),
          done(window.findChild<QLabel *>("totalSizeLabel")),
          total(window.findChild<QLabel *>("totalTotalSizeLabel")),
          log(window.findChild<QTextEdit *>("outputTextEdit"))
    {
    }

    QStringList logLines() const
    {
        QStringList lines;
        for (QTextBlock b = log->document()->begin(); b.isValid(); b = b.next())
            lines << b.text();
        if (lines.size() == 1 && lines.first().isEmpty())
            lines.clear();
        return lines;
    }
    bool waitForEnd(int timeoutMs) const
    {
        QElapsedTimer timer;
        timer.start();
        while (run->isDownloading() && timer.elapsed() < timeoutMs)
            QTest::qWait(20);
        QTest::qWait(50);
        return !run->isDownloading();
    }
    void tick(int times) const
    {
        for (int i = 0; i < times; ++i)
            QVERIFY(QMetaObject::invokeMethod(&window, "onSpeedTick"));
    }
    void report(quint64 current, quint64 total) const { emit run->progress(current, total); }

    MainWindow &window;
    UpdateRun *run;
    QPushButton *start;
    QProgressBar *bar;
    QLabel *speed;
    QLabel *done;
    QLabel *total;
    QTextEdit *log;
};
} // namespace

class TestWindowUpdate : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void fullUpdateThenClientStart();
    void cancelledDownloadOffersRestart();
    void startRefusals();
    void speedLabel();
    void closingDuringDownloadAsks();
};

void TestWindowUpdate::initTestCase()
{
    seedRandomGenerator(11);
}

void TestWindowUpdate::fullUpdateThenClientStart()
{
    TestInstallation inst;
    const TestProduct product = TestInstallation::smallProduct();
    QVERIFY(product.publish(inst.mirror(), "7", TestInstallation::clientType()));
    NginxServer web(inst.mirror());
    QVERIFY2(web.start(), qPrintable(web.errorString()));
    inst.setMirrors({web.baseUrl()});

    MessageBoxAnswerer answerer;
    MainWindow window(optionsFor(7), inst.install());
    View view(window);
    window.show();
    QVERIFY(view.run);
    QCOMPARE(view.start->text(), QString("Start Update"));
    view.start->click();
    QVERIFY(view.run->isDownloading());
    QVERIFY(!view.start->isEnabled());

    QVERIFY2(view.waitForEnd(60000), qPrintable(view.logLines().join('\n')));
    const QStringList log = view.logLines();
    QCOMPARE(log.value(log.size() - 1), QString("Update finished, version: 7"));
    QVERIFY(answerer.seen().isEmpty());
    QCOMPARE(view.start->text(), QString("Start Korvalink"));
    QVERIFY(view.start->isEnabled());
    QVERIFY(!window.findChild<QTimer *>("speedTimer")->isActive());
    QCOMPARE(view.done->text(), view.total->text());

    // Finished: the click starts the client and closes the window.
    QVERIFY(!QFile::exists(inst.installFile("client_ran")));
    view.start->click();
    QVERIFY(!window.isVisible());
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(inst.installFile("client_ran")), 10000);
}

void TestWindowUpdate::cancelledDownloadOffersRestart()
{
    TestInstallation inst;
    inst.setMirrors({QString("http://127.0.0.1:%1/").arg(findFreePort())});

    MessageBoxAnswerer answerer;
    MainWindow window(optionsFor(7), inst.install());
    View view(window);
    view.start->click();
    QVERIFY(view.waitForEnd(30000));
    QVERIFY(answerer.waitForBoxes(1));
    QCOMPARE(answerer.seen().first().title, QString("Update"));
    QCOMPARE(answerer.seen().first().text,
             QString("Download cancelled. Push \"Details\" to check reasons."));
    QCOMPARE(answerer.seen().first().icon, QMessageBox::Critical);
    QCOMPARE(view.start->text(), QString("Restart"));
    QVERIFY(view.start->isEnabled());
    QVERIFY(!window.findChild<QTimer *>("speedTimer")->isActive());
    QVERIFY(view.logLines().contains("Download cancelled"));
    QCOMPARE(view.bar->maximum(), 1);
    QCOMPARE(view.bar->value(), 0);
    QVERIFY(inst.hasRecord());

    // Restart resumes the recorded download.
    view.start->click();
    QVERIFY(view.logLines().contains("Previous update session for v. 7 found"));
    QVERIFY(view.waitForEnd(30000));
    QVERIFY(answerer.waitForBoxes(2));
}

void TestWindowUpdate::startRefusals()
{
    TestInstallation inst;
    MessageBoxAnswerer answerer;
    MainWindow window(optionsFor(7), inst.install());
    View view(window);

    // No mirrors file: a box, and the window stays as it was.
    view.start->click();
    QCOMPARE(answerer.seen().size(), 1);
    QCOMPARE(answerer.seen().first().title, QString("Error"));
    QCOMPARE(answerer.seen().first().text, QString("mirrors.ini is missing, cannot proceed."));
    QCOMPARE(answerer.seen().first().icon, QMessageBox::Critical);
    QVERIFY(view.logLines().isEmpty());
    QCOMPARE(view.start->text(), QString("Start Update"));
    QVERIFY(view.start->isEnabled());

    // No temporary directory to be had.
    inst.setMirrors({QString("http://127.0.0.1:%1/").arg(findFreePort())});
    for (int n = 0; n < 1000; ++n)
        QVERIFY(
            QFile(inst.tmp() + "/korvalink_temp_" + QString::number(n)).open(QIODevice::WriteOnly));
    view.start->click();
    QCOMPARE(answerer.seen().size(), 2);
    QCOMPARE(answerer.seen().at(1).title, QString("Error"));
    QCOMPARE(answerer.seen().at(1).text, QString("Unable to get temp directory."));
    QCOMPARE(answerer.seen().at(1).icon, QMessageBox::Warning);
    QVERIFY(!view.run->isDownloading());
    QVERIFY(!window.findChild<QTimer *>("speedTimer")->isActive());
    QCOMPARE(view.start->text(), QString("Start Update"));
    QVERIFY(view.start->isEnabled());
}

void TestWindowUpdate::speedLabel()
{
    MainWindow window(optionsFor(1));
    View view(window);

    view.report(5000000, 9000000);
    view.tick(10);
    QCOMPARE(view.speed->text(), QString("500 KB/s"));
    // Fewer kilobytes than ticks: 0.
    view.report(9, 9000000);
    view.tick(10);
    QCOMPARE(view.speed->text(), QString("0 KB/s"));

    // A cancellation never leaves a busy bar behind.
    MessageBoxAnswerer answerer;
    view.report(0, 1);
    QCOMPARE(view.bar->maximum(), 0);
    emit view.run->cancelled();
    QCOMPARE(answerer.seen().size(), 1);
    QCOMPARE(view.bar->maximum(), 1);
    QCOMPARE(view.bar->value(), 0);
    QCOMPARE(view.speed->text(), QString("0 KB/s"));
}

void TestWindowUpdate::closingDuringDownloadAsks()
{
    TestInstallation inst;
    TestProduct product;
    product.addPlain("bin", "big.bin", patternBytes(8 << 20, 5));
    QVERIFY(product.publish(inst.mirror(), "7", TestInstallation::clientType()));
    NginxServer::Options slow;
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
    QTRY_VERIFY_WITH_TIMEOUT(view.done->text() != "0 KB" && !view.done->text().isEmpty(), 20000);

    answerer.enqueue(QMessageBox::No);
    QVERIFY(!window.close());
    QCOMPARE(answerer.seen().size(), 1);
    QCOMPARE(answerer.seen().first().title, QString("Question"));
    QCOMPARE(answerer.seen().first().text,
             QString("<p>Update in progress.</p><p>Are you sure you want to abort?</p>"));
    QVERIFY(window.isVisible());
    QVERIFY(view.run->isDownloading());
    const QString before = view.done->text();
    QTRY_VERIFY_WITH_TIMEOUT(view.done->text() != before, 20000);

    answerer.enqueue(QMessageBox::Yes);
    QVERIFY(window.close());
    QCOMPARE(answerer.seen().size(), 2);
    QVERIFY(!window.isVisible());
    // Left for the next start to resume.
    const QString tempDir = view.run->temporaryDirectory();
    QCOMPARE(inst.recorded("version"), QString("7"));
    QCOMPARE(inst.recorded("dir"), tempDir);
    QVERIFY(QFileInfo(tempDir).isDir());
}

QTEST_MAIN(TestWindowUpdate)
#include "tst_windowupdate.moc"
