// Renders the window offscreen in its main phases, from real runs against a
// local nginx, into PNG files for the README:
//
//   window_screenshots OUTDIR    (scripts/screenshots runs it)
//
// idle.png, downloading.png, finished.png, failed.png, failed_de.png

#include "core/randomgenerator.h"
#include "tests/fixtures/fixturesupport.h"
#include "tests/fixtures/nginxserver.h"
#include "tests/support/messageboxanswerer.h"
#include "tests/support/testinstallation.h"
#include "ui/mainwindow.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QTest>
#include <QTranslator>

#include <cstdio>
#include <functional>

namespace
{
// The request for each window here. Interactive leaves the start to the button, so the idle window
// can be pictured first.
UpdateRequest requestFor(int version)
{
    UpdateRequest request;
    request.mode = UpdateRequest::Mode::Interactive;
    request.clientType = TestInstallation::clientType();
    request.version = version;
    return request;
}

// Polls every 50 ms with the event loop running, without which no run would get on. The last call
// of done() decides, so a condition met during the final wait still counts.
bool waitFor(const std::function<bool()> &done, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < timeoutMs)
        QTest::qWait(50);
    return done();
}

// The short wait lets pending layout and paint events through first. grab() renders the widget
// itself, and save() takes the format from the file's suffix.
bool save(QWidget &window, const QString &path)
{
    QTest::qWait(100);
    const bool saved = window.grab().save(path);
    std::printf("%s %s\n", saved ? "wrote" : "could not write", qPrintable(path));
    return saved;
}

// The text is in the window's language, so callers must compare with the translated word.
QString statusOf(QWidget &window)
{
    return window.findChild<QLabel *>("statusLabel")->text();
}
} // namespace

// Takes the pictures in sequence with three windows: one goes from idle to finished, one fails at
// a dead mirror, one fails in German. The first step that goes wrong ends the program with 1, a
// wrong call with 2.
int main(int argc, char **argv)
{
    QApplication application(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: window_screenshots OUTDIR\n");
        return 2;
    }
    const QString out = QString::fromLocal8Bit(argv[1]);
    seedRandomGenerator(3);
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    MessageBoxAnswerer answerer;

    TestInstallation inst;
    TestProduct product;
    for (int i = 0; i < 8; ++i)
        product.addPlain("bin", QString("part%1.bin").arg(i), patternBytes(1500 * 1000, 10 + i));
    if (!product.publish(inst.mirror(), "1234", TestInstallation::clientType()))
        return 1;
    NginxServer::Options slow;
    // Eight files of 1.5 MB are 12 MB, about 80 s on one connection at this rate: slow enough to
    // picture the download, yet within the 120 s allowed for it.
    slow.limitRate = 150 * 1000;
    NginxServer web(inst.mirror(), slow);
    if (!web.start()) {
        std::fprintf(stderr, "%s\n", qPrintable(web.errorString()));
        return 1;
    }
    inst.setMirrors({web.baseUrl()});

    MainWindow window(requestFor(1234), inst.install());
    window.show();
    if (!QTest::qWaitForWindowExposed(&window) || !save(window, out + "/idle.png"))
        return 1;

    window.findChild<QPushButton *>("startButton")->click();
    // Once the time left is known.
    if (!waitFor([&] { return statusOf(window).contains(" left"); }, 60000) ||
        !save(window, out + "/downloading.png"))
        return 1;
    if (!waitFor([&] { return statusOf(window).startsWith("Finished"); }, 120000) ||
        !save(window, out + "/finished.png"))
        return 1;

    // A mirror nobody answers.
    TestInstallation dead;
    dead.setMirrors({QString("http://127.0.0.1:%1/").arg(findFreePort())});
    MainWindow failed(requestFor(1234), dead.install());
    failed.show();
    (void)QTest::qWaitForWindowExposed(&failed);
    failed.findChild<QPushButton *>("startButton")->click();
    if (!waitFor([&] { return statusOf(failed).startsWith("Failed"); }, 60000))
        return 1;
    // The box is waited for separately, so that it has come up before the picture is taken.
    answerer.waitForBoxes(1);
    if (!save(failed, out + "/failed.png"))
        return 1;

    // In German, as an Austrian user sees it: an install that could not
    // replace the running updater, whose old name is taken; Ignore skips it.
    QTranslator german;
    if (!german.load(QStringLiteral(":/i18n/update_de_AT")))
        return 1;
    // Installed before the window is built, so that the texts it sets in its constructor are
    // already German.
    QCoreApplication::installTranslator(&german);
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Austria));
    TestInstallation blocked;
    TestProduct updater;
    updater.addPlain("bin", "update", "new updater");
    if (!updater.publish(blocked.mirror(), "1234", TestInstallation::clientType()))
        return 1;
    NginxServer blockedWeb(blocked.mirror());
    if (!blockedWeb.start())
        return 1;
    blocked.setMirrors({blockedWeb.baseUrl()});
    writeBytes(blocked.installFile("update"), "old updater");
    writeBytes(blocked.installFile("_old_update"), "older updater");
    answerer.setFallback(QMessageBox::Ignore);
    MainWindow failedGerman(requestFor(1234), blocked.install());
    failedGerman.show();
    (void)QTest::qWaitForWindowExposed(&failedGerman);
    // The answerer still counts the boxes of the earlier windows, so the two expected below are
    // added to this number.
    const int boxesBefore = answerer.seen().size();
    failedGerman.findChild<QPushButton *>("startButton")->click();
    // The German word for "Failed": the English one would never appear here and the wait would run
    // out.
    if (!waitFor([&] { return statusOf(failedGerman).startsWith("Fehlgeschlagen"); }, 60000))
        return 1;
    // The question, then the failure's box.
    answerer.waitForBoxes(boxesBefore + 2);
    return save(failedGerman, out + "/failed_de.png") ? 0 : 1;
}
