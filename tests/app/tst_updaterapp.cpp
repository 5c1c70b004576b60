/*
 * Runs the whole updater in-process through runUpdater() and judges it by its exit code, its
 * windows and boxes, and the files it leaves. The program builds its own application object, so
 * observers are prepared before the call: a MessageBoxAnswerer deals with message boxes, and a
 * timer reads the main window and closes it so that the call can return. Files are placed beside
 * the test executable, in the directory the program works in, so the tests share them. Tests that
 * need the fixed UDP port skip when it is taken.
 */
#include "app/updatechecker.h"
#include "app/updaterapp.h"
#include "buildsettings.h"
#include "tests/support/applicationstart.h"
#include "tests/support/messageboxanswerer.h"
#include "tests/support/versionserverfixture.h"

#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <memory>

namespace
{
// What the running program showed, gathered from inside its event loop.
struct WindowSeen {
    // Stays false when the program ended without showing its window; the other fields mean
    // something only once this is true.
    bool found = false;
    bool visible = false;
    QString version;
    QString startText;
    QString title;
    QList<QSize> iconSizes;
    // The icon's pixels on a screen of device pixel ratio 2.
    QSize iconPixelsAt2x;
    // Qt's own text of a Yes button, as a message box would show it.
    QString yesText;
};

// Goes by the class name, so the test doesn't need the window's header. Returns nullptr when there
// is no such window.
QWidget *findMainWindow()
{
    const QWidgetList widgets = QApplication::topLevelWidgets();
    for (QWidget *widget : widgets) {
        if (widget->inherits("MainWindow"))
            return widget;
    }
    return nullptr;
}

// Runs the whole program in-process with these arguments after the program path.
int runWith(const QStringList &arguments)
{
    // Owns the bytes that argv points to, so it has to live until runUpdater() returns.
    QList<QByteArray> storage{QByteArray("update")};
    for (const QString &argument : arguments)
        storage.append(argument.toLocal8Bit());
    std::vector<char *> argv;
    for (QByteArray &argument : storage)
        argv.push_back(argument.data());
    // By convention argv ends with a null pointer that argc doesn't count: two arguments give argc
    // 3 and four pointers.
    argv.push_back(nullptr);
    return runUpdater(static_cast<int>(storage.size()), argv.data());
}

// Looks at the window once it is shown, then closes it.
void inspectAndCloseWindow(WindowSeen *seen)
{
    // No application object exists yet when this is called, so the timer is created later, from
    // inside the running program. As a child of the application it is deleted along with it.
    runWhenApplicationRuns([seen] {
        auto *poll = new QTimer(QCoreApplication::instance());
        QObject::connect(poll, &QTimer::timeout, poll, [seen, poll] {
            QWidget *window = findMainWindow();
            // The window may not exist yet, or exist without being shown; the next tick looks
            // again.
            if (!window || !window->isVisible())
                return;
            poll->stop();
            seen->found = true;
            seen->visible = window->isVisible();
            seen->title = window->windowTitle();
            seen->version = window->findChild<QLabel *>("revnoLabel")->text();
            seen->startText = window->findChild<QPushButton *>("startButton")->text();
            const QIcon icon = window->windowIcon();
            seen->iconSizes = icon.availableSizes();
            // 48 x 48 logical pixels at ratio 2 should give 96 x 96 real ones.
            seen->iconPixelsAt2x = icon.pixmap(QSize(48, 48), 2.0).size();
            // Stays "&Yes" unless a catalogue of Qt's own texts is installed.
            seen->yesText = QCoreApplication::translate("QPlatformTheme", "&Yes");
            // Closing the window is what lets runUpdater() return to the test.
            window->close();
        });
        poll->start(20);
    });
}

// A file in the program's directory (the test's), known before the program
// builds its application object.
QString appDirFile(const QString &name)
{
    // On Linux this link leads to the running executable. QCoreApplication::applicationDirPath()
    // would need an application object first.
    const QFileInfo program(QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget());
    return program.absolutePath() + QLatin1Char('/') + name;
}

// Creates the file empty, or empties an existing one.
bool touch(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly);
}

bool writeFile(const QString &path, const QByteArray &data)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
}

// Covers de_DE, de_AT and the like. The program follows the system's locale, so the tests choose
// the expected texts by it.
bool isGermanLocale()
{
    return QLocale::system().name().startsWith(QLatin1String("de"));
}
} // namespace

class TestUpdaterApp : public QObject
{
    Q_OBJECT

private slots:
    void refusedCommandLineEndsWithoutWindow_data();
    void refusedCommandLineEndsWithoutWindow();
    void failedQueryRefusesInOneBox();
    void chosenVersionOpensTheLog();
    void acceptedCommandLineShowsWindow();
    void germanLocale();
};

void TestUpdaterApp::refusedCommandLineEndsWithoutWindow_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QString>("text");
    // An unattended run has no widget at all: its refusal is only on stderr.
    QTest::addColumn<bool>("box");

    QTest::newRow("bad version") << QStringList{"client_linux_amd64", "12a"} << QByteArray()
                                 << "Wrong version code" << true;
    QTest::newRow("unattended, bad version") << QStringList{"--nouser", "client_linux_amd64", "v2"}
                                             << QByteArray() << "Wrong version code" << false;
    // The one row with a reply, since it gives no version and the program has to ask. The rows
    // with a version given start no server.
    QTest::newRow("server version not a number")
        << QStringList{} << QByteArray("latest") << "Can't detect default parameters" << true;
}

void TestUpdaterApp::refusedCommandLineEndsWithoutWindow()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, reply);
    QFETCH(QString, text);
    QFETCH(bool, box);

    std::unique_ptr<VersionServerFixture> server;
    if (!reply.isEmpty()) {
        // The program asks on its default port and takes no other from the command line, so the
        // fixture must have this one.
        server = std::make_unique<VersionServerFixture>(UpdateChecker::defaultPort);
        if (!server->isListening())
            QSKIP("UDP port 17384 on 127.0.0.1 is taken");
        server->answerWith(reply);
    }
    // The refusal comes before the moved-aside files are deleted.
    const QString oldFile = appDirFile("_old_libQtGui.so.4");
    QVERIFY(touch(oldFile));

    MessageBoxAnswerer answerer;
    // Starts as true, so the check below also fails if the inspector was never called.
    bool windowDuringBox = true;
    answerer.setInspector(
        [&windowDuringBox](QMessageBox *) { windowDuringBox = findMainWindow() != nullptr; });
    const int code = runWith(arguments);

    // A refused command line ends with code 1, with or without a box.
    QCOMPARE(code, 1);
    QCOMPARE(answerer.seen().size(), box ? 1 : 0);
    if (box) {
        const MessageBoxAnswerer::SeenBox seen = answerer.seen().first();
        QCOMPARE(seen.icon, QMessageBox::Critical);
        QCOMPARE(seen.title, isGermanLocale() ? QString("Fehler") : QString("Error"));
        // The table holds English texts; germanLocale() checks a translated one.
        if (!isGermanLocale())
            QCOMPARE(seen.text, text);
        QCOMPARE(seen.pressed, QMessageBox::Ok);
        QVERIFY(!windowDuringBox);
    }
    QVERIFY(QFile::exists(oldFile));
    QFile::remove(oldFile);
}

void TestUpdaterApp::failedQueryRefusesInOneBox()
{
    // Nobody on the version server's port, no mirrors beside the program.
    if (!VersionServerFixture::isPortFree(UpdateChecker::defaultPort))
        QSKIP("UDP port 17384 on 127.0.0.1 is taken");
    // A mirrors.ini that is already there would add sources to the lookup, and it isn't this
    // test's to overwrite.
    if (QFile::exists(appDirFile("mirrors.ini")))
        QSKIP("mirrors.ini beside the test program");
    MessageBoxAnswerer answerer;
    QCOMPARE(runWith({}), 1);
    QCOMPARE(answerer.seen().size(), 1);
    QCOMPARE(answerer.seen().at(0).icon, QMessageBox::Critical);
    const QString text = answerer.seen().at(0).text;
    // Host, port and the command form with a fixed version tell the user what was asked and how to
    // go on without a server.
    for (const char *part : {KVL_VERSION_SERVER_HOST, "17384", "update TYPE VERSION"})
        QVERIFY2(text.contains(QLatin1String(part)), qPrintable(text));
}

void TestUpdaterApp::chosenVersionOpensTheLog()
{
    VersionServerFixture server(UpdateChecker::defaultPort);
    if (!server.isListening())
        QSKIP("UDP port 17384 on 127.0.0.1 is taken");
    server.answerWith("5,0,0");
    if (QFile::exists(appDirFile("mirrors.ini")))
        QSKIP("mirrors.ini beside the test program");
    const QString log = appDirFile("update.log");
    // Unattended, with one mirror that refuses connections: the run starts
    // its log, then fails to download.
    QTemporaryDir tmp;
    // Temporary files of the run go into a directory that vanishes with the test; the old value is
    // put back right after the run.
    const QByteArray oldTmp = qgetenv("TMPDIR");
    qputenv("TMPDIR", QFile::encodeName(tmp.path()));
    // The layout QSettings uses for arrays: a size, then entries counted from 1. The entry names
    // m0, whose group holds the URL.
    QVERIFY(writeFile(appDirFile("mirrors.ini"),
                      "[mirrors]\nsize=1\n1\\mirror=m0\n[m0]\nurl=http://127.0.0.1:1/\n"
                      "retries=1\ntimeout=0\n"));
    const int code = runWith({"--nouser"});
    qputenv("TMPDIR", oldTmp);
    // Removed before the first check, because a failing one returns at once, and a mirrors.ini
    // left behind would make failedQueryRefusesInOneBox() skip.
    for (const QString &name : {QStringLiteral("mirrors.ini"), QStringLiteral("update.ini")})
        QFile::remove(appDirFile(name));
    // The command line was accepted and the run itself failed: 2, as opposed to 1 for a refusal.
    QCOMPARE(code, 2);
    QFile file(log);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(file.readAll());
    // The first field of "5,0,0" is the client version. The note was made during the lookup,
    // before the run opened its log, and has to turn up there.
    QVERIFY2(text.contains(QStringLiteral("Latest version 5 from the version server %1:17384")
                               .arg(KVL_VERSION_SERVER_HOST)),
             qPrintable(text));
    for (const QString &name : {QStringLiteral("update.log"), QStringLiteral("update.log.1")})
        QFile::remove(appDirFile(name));
}

void TestUpdaterApp::acceptedCommandLineShowsWindow()
{
    // Moved-aside files of the updater and its libraries are deleted by an accepted start, while
    // the one of the client has to survive.
    const QStringList doomed = {appDirFile("_old_update"), appDirFile("_old_libQtCore.so.4")};
    const QString kept = appDirFile("_old_kvlclient_linux_amd64");
    for (const QString &path : doomed + QStringList{kept})
        QVERIFY(touch(path));

    MessageBoxAnswerer answerer;
    WindowSeen seen;
    inspectAndCloseWindow(&seen);
    // Type and version are both given, so the window opens without a version server.
    const int code = runWith({"client_linux_amd64", "321"});

    QCOMPARE(code, 0);
    QVERIFY(seen.found);
    QVERIFY(seen.visible);
    QCOMPARE(seen.version, QString("321"));
    QCOMPARE(seen.title, QString("Korvalink 3 Client Update"));
    // The logo, with its picture for high-density screens.
    QCOMPARE(seen.iconSizes, QList<QSize>({QSize(48, 48), QSize(96, 96)}));
    QCOMPARE(seen.iconPixelsAt2x, QSize(96, 96));
    QVERIFY(answerer.seen().isEmpty());
    for (const QString &path : doomed)
        QVERIFY2(!QFile::exists(path), qPrintable(path));
    QVERIFY(QFile::exists(kept));
    QFile::remove(kept);
}

// Runs for real when the test is started with a German locale (de_AT).
void TestUpdaterApp::germanLocale()
{
    if (!isGermanLocale())
        QSKIP("needs a German system locale, e.g. LANG=de_AT.UTF-8");

    WindowSeen seen;
    inspectAndCloseWindow(&seen);
    QCOMPARE(runWith({"client_linux_amd64", "5"}), 0);
    QVERIFY(seen.found);
    QCOMPARE(seen.startText, QString("Update starten"));
    // Qt's catalogue from the system's translations folder.
    QCOMPARE(seen.yesText, QString("&Ja"));

    // Created after the first run, so it sees just the box of the second. The two runs also show
    // that the program can be started twice in one process.
    MessageBoxAnswerer answerer;
    // "5x" isn't a number, so this is the refusal for a bad version, with title and text from the
    // German catalogue.
    QCOMPARE(runWith({"client_linux_amd64", "5x"}), 1);
    QCOMPARE(answerer.seen().size(), 1);
    QCOMPARE(answerer.seen().first().title, QString("Fehler"));
    QCOMPARE(answerer.seen().first().text, QString("Falsche Versionsnummer"));
}

// The macro creates no application object: runUpdater() makes its own, and Qt allows one at a
// time.
QTEST_APPLESS_MAIN(TestUpdaterApp)
#include "tst_updaterapp.moc"
