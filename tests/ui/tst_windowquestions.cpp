// The window's questions against real servers: a close question that its
// phase outlives, and the German window's questions and buttons.
#include "run/installedversion.h"
#include "tests/fixtures/fixturesupport.h"
#include "tests/fixtures/nginxserver.h"
#include "tests/support/messageboxanswerer.h"
#include "tests/ui/windowview.h"

#include <QApplication>
#include <QMessageBox>
#include <QTranslator>
#include <QtTest>

class TestWindowQuestions : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void closeQuestionEndsWithItsPhase_data();
    void closeQuestionEndsWithItsPhase();
    void germanWindow();
};

void TestWindowQuestions::initTestCase()
{
    // Numbers as the tests write them, whatever the machine's locale.
    QLocale::setDefault(QLocale::c());
}

void TestWindowQuestions::closeQuestionEndsWithItsPhase_data()
{
    QTest::addColumn<bool>("installing");
    QTest::newRow("download cancelled under it") << false;
    QTest::newRow("install finished under it") << true;
}

// A close question left open is answered by itself, No, once what it asked
// about has ended: it never stands over the next phase.
void TestWindowQuestions::closeQuestionEndsWithItsPhase()
{
    QFETCH(bool, installing);
    TestInstallation inst;
    TestProduct product = slowInstallProduct();
    if (!installing) {
        product = TestProduct();
        product.addPlain("bin", "big.bin", patternBytes(8 << 20, 5));
    }
    QVERIFY(product.publish(inst.mirror(), "7", TestInstallation::clientType()));
    NginxServer::Options slow;
    // 8 MiB at 256 KiB a second takes 32 seconds, so the download is still running when it is
    // cancelled.
    if (!installing)
        slow.limitRate = 256 * 1024;
    NginxServer web(inst.mirror(), slow);
    QVERIFY2(web.start(), qPrintable(web.errorString()));
    inst.setMirrors({web.baseUrl()});

    MainWindow window(optionsFor(7), inst.install());
    View view(window);
    window.show();
    const UpdateRun::Phase asked =
        installing ? UpdateRun::Phase::Installing : UpdateRun::Phase::Downloading;
    // Starts true so that a close() that never ran fails the check at the end just as an accepted
    // one does.
    bool closed = true;
    bool askedInPhase = false;
    bool outlived = false;
    QElapsedTimer sincePhaseEnded;
    // The zero timer lets the emit finish before close() is called; close() can wait on its
    // question, and inside the signal it would hold up the run that emits it.
    connect(view.run, &UpdateRun::phaseChanged, &window, [&](UpdateRun::Phase phase) {
        if (phase == asked)
            QTimer::singleShot(0, &window, [&] { closed = window.close(); });
    });
    QTimer watch;
    // Polls every 10 ms, also while a box is open, because a modal box runs an event loop of its
    // own.
    watch.setInterval(10);
    connect(&watch, &QTimer::timeout, &window, [&] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        // Has to come before the early return below, which leaves on every tick once askedInPhase
        // is set. The first tick after the phase has ended starts the clock, later ones read it.
        if (box && askedInPhase && view.run->phase() != asked) {
            // Still up a second after its phase: closed here, and failed.
            if (!sincePhaseEnded.isValid())
                sincePhaseEnded.start();
            else if (sincePhaseEnded.elapsed() > 1000 && !outlived) {
                outlived = true;
                box->done(QMessageBox::No);
            }
        }
        if (!box || askedInPhase)
            return;
        // True only if the box was seen while its phase still ran; otherwise the next tick looks
        // again. click() is called on the cancel button directly, so the modal box does not block
        // it as it would a mouse.
        askedInPhase = view.run->phase() == asked;
        // Stopped with the button the box stands over.
        if (!installing)
            QTimer::singleShot(200, view.cancel, &QPushButton::click);
    });
    watch.start();
    view.start->click();
    QVERIFY2(view.waitForEnd(120000), qPrintable(view.logLines().join('\n')));
    QTRY_VERIFY(!QApplication::activeModalWidget());
    QVERIFY(askedInPhase);
    QVERIFY(!outlived);
    QVERIFY(!closed);
    QVERIFY(window.isVisible());
    QCOMPARE(view.run->phase(),
             installing ? UpdateRun::Phase::Finished : UpdateRun::Phase::Cancelled);
    QCOMPARE(view.start->text(), installing ? QString("Start Korvalink") : QString("Resume"));
}

// With the program's catalogue, as an Austrian user runs it: the questions,
// their buttons and the start button speak German.
void TestWindowQuestions::germanWindow()
{
    QTranslator german;
    QVERIFY(german.load(":/i18n/update_de_AT"));
    // Installed before the window is built, so that its texts are translated as they are set. A
    // QTranslator removes itself from the application when destroyed, which ends the German at the
    // end of this test.
    QCoreApplication::installTranslator(&german);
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
    // Version 9 is on disk and 7 is requested, which brings up the question about an older
    // version.
    InstalledVersion(inst.install()).write(9, TestInstallation::clientType());

    MessageBoxAnswerer answerer;
    QStringList roles;
    QStringList buttons;
    // roles grows with each box, so its index matches seen(). button() gives null for a button the
    // box lacks, so the texts come just from a box that offers Retry.
    answerer.setInspector([&](QMessageBox *box) {
        roles << box->informativeText();
        if (QAbstractButton *retry = box->button(QMessageBox::Retry))
            buttons << retry->text() << box->button(QMessageBox::Ignore)->text()
                    << box->button(QMessageBox::Abort)->text();
    });
    MainWindow window(optionsFor(7), inst.install());
    View view(window);
    QCOMPARE(view.start->text(), QString("Update starten"));
    answerer.enqueue(QMessageBox::No);
    view.start->click();
    QCOMPARE(answerer.seen().size(), 1);
    QCOMPARE(answerer.seen().at(0).text,
             QString("Version 7 ist älter als die installierte Version 9. Trotzdem installieren?"));

    // Used in this order: Yes for the repeated version question, box 1, then Ignore for the file
    // that cannot be replaced, box 2. Box 0 was the one answered No.
    answerer.enqueue(QMessageBox::Yes);
    answerer.enqueue(QMessageBox::Ignore);
    view.start->click();
    QVERIFY(view.waitForEnd(30000));
    QTRY_COMPARE_WITH_TIMEOUT(view.start->text(), QString("Wiederholen"), 10000);
    // Must hold before at(2) is used below.
    QVERIFY(answerer.seen().size() >= 3);
    QVERIFY2(answerer.seen().at(2).text.startsWith("update konnte nicht ersetzt werden: "),
             qPrintable(answerer.seen().at(2).text));
    QCOMPARE(roles.value(2), QString("„Wiederholen“ versucht es noch einmal, „Ignorieren“ "
                                     "überspringt diese Datei, „Abbrechen“ beendet die "
                                     "Aktualisierung."));
    QCOMPARE(buttons, QStringList({"Wiederholen", "Ignorieren", "Abbrechen"}));

    // A download stopped resumes with "Fortsetzen".
    TestInstallation dead;
    // No server is started for this mirror, so the download cannot finish before the cancel click.
    dead.setMirrors({QString("http://127.0.0.1:%1/").arg(findFreePort())});
    MainWindow stopped(optionsFor(7), dead.install());
    View stoppedView(stopped);
    stoppedView.start->click();
    stoppedView.cancel->click();
    // Read without waiting: the cancel click has to take effect before it returns.
    QCOMPARE(stoppedView.start->text(), QString("Fortsetzen"));
    QCOMPARE(stoppedView.status->text(),
             QString("Abgebrochen. „Fortsetzen“ setzt den Download fort."));
}

QTEST_MAIN(TestWindowQuestions)
#include "tst_windowquestions.moc"
