/*
 * Drives MainWindow as a user would see it and checks its texts, button states, height, progress
 * figures, keyboard handling and accessible names. Each test builds its own window from optionsFor
 * and fetches widgets by object name through child. Where run output is needed, the test emits the
 * signals of the UpdateRun inside the window, so no real update takes place. The default QLocale
 * is shared by the whole process: initTestCase sets it to C, and the locale test puts it back
 * before comparing.
 */
#include "buildsettings.h"
#include "run/updaterun.h"
#include "tests/support/messageboxanswerer.h"
#include "ui/mainwindow.h"
#include "ui/urlclicklabel.h"

#include <QAccessible>
#include <QDesktopServices>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTextBlock>
#include <QTextEdit>
#include <QtTest>

namespace
{
// Receives the URLs the desktop would open.
class UrlRecorder : public QObject
{
    Q_OBJECT

public:
    QList<QUrl> urls;

public slots:
    // QDesktopServices calls this by name through the meta-object, so it has to stay a slot taking
    // one QUrl, and the class needs Q_OBJECT.
    void open(const QUrl &url) { urls.append(url); }
};

// Counts mouse presses that reach the watched widget.
class PressCounter : public QObject
{
public:
    int presses = 0;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::MouseButtonPress)
            ++presses;
        return QObject::eventFilter(watched, event);
    }
};

UpdateRequest optionsFor(int version)
{
    UpdateRequest options;
    options.mode = UpdateRequest::Mode::Interactive;
    options.clientType = QStringLiteral("client_linux_amd64");
    options.version = version;
    return options;
}

// Searches all descendants for this name and type; a widget of that name but another type counts
// as missing. qFatal ends the whole test program then, so callers use the result without a null
// check. The window keeps ownership.
template <typename T> T *child(QWidget &window, const char *name)
{
    T *widget = window.findChild<T *>(QString::fromLatin1(name));
    if (!widget)
        qFatal("no widget %s", name);
    return widget;
}

// Applies pending layout changes at once, then handles queued events, so that a height read next
// reflects a widget just shown or hidden. The window must have a layout.
void settle(QWidget &window)
{
    window.layout()->activate();
    QCoreApplication::processEvents();
}
} // namespace

class TestMainWindow : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void initialState_data();
    void initialState();
    void detailsTogglesLogAndResizesWindow();
    void logNeverTallerThan100();
    void logoPressOpensMakerAddress();
    void appendTextAddsParagraphs();
    void progressDisplay_data();
    void progressDisplay();
    void foreignTimerLeavesSpeedAlone();
    void numbersFollowTheLocale_data();
    void numbersFollowTheLocale();
    void enterPressesStartWhereverTheFocusIs_data();
    void enterPressesStartWhereverTheFocusIs();
    void everyControlHasAnAccessibleName();
};

void TestMainWindow::initTestCase()
{
    // Numbers as the tables below write them, whatever the machine's locale.
    QLocale::setDefault(QLocale::c());
}

void TestMainWindow::initialState_data()
{
    QTest::addColumn<int>("version");
    QTest::newRow("plain") << 987;
    QTest::newRow("placeholder value") << 1234;
    QTest::newRow("negative") << -5;
}

void TestMainWindow::initialState()
{
    QFETCH(int, version);
    MainWindow window(optionsFor(version));
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));

    QCOMPARE(window.objectName(), QString("MainWindow"));
    QCOMPARE(window.windowTitle(), QString("Korvalink 3 Client Update"));
    QCOMPARE(child<QLabel>(window, "revnoLabel")->text(), QString::number(version));
    // A child of an unshown window is never visible, so this check tells something only because
    // show() came first.
    QVERIFY(!child<QTextEdit>(window, "outputTextEdit")->isVisible());
    QVERIFY(child<QTextEdit>(window, "outputTextEdit")->isReadOnly());
    auto *details = child<QPushButton>(window, "detailsButton");
    QVERIFY(details->isCheckable());
    QVERIFY(!details->isChecked());
    auto *start = child<QPushButton>(window, "startButton");
    QCOMPARE(start->text(), QString("Start Update"));
    QVERIFY(start->isEnabled());
    QVERIFY(start->isDefault());
    QCOMPARE(child<QProgressBar>(window, "totalProgressBar")->value(), 0);

    // The copyright line and the address come from the build settings.
    auto *copyright = child<QLabel>(window, "copyrightLabel");
    QVERIFY(copyright->openExternalLinks());
    QVERIFY2(copyright->text().contains(QString(KVL_COPYRIGHT_LINE).toHtmlEscaped()),
             qPrintable(copyright->text()));
    QVERIFY(copyright->text().contains(QString("href=\"%1\"").arg(KVL_MAKER_URL)));
    auto *logo = child<UrlClickLabel>(window, "korvalinkLabel");
    QCOMPARE(logo->pixmap().size(), QSize(48, 48));
    QCOMPARE(logo->cursor().shape(), Qt::PointingHandCursor);
}

void TestMainWindow::detailsTogglesLogAndResizesWindow()
{
    MainWindow window(optionsFor(1));
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    settle(window);
    // The reference for both clicks: opening the log has to exceed this height, closing it has to
    // bring back exactly this one.
    const int closedHeight = window.height();
    auto *details = child<QPushButton>(window, "detailsButton");
    auto *log = child<QTextEdit>(window, "outputTextEdit");

    QTest::mouseClick(details, Qt::LeftButton);
    settle(window);
    QVERIFY(details->isChecked());
    QVERIFY(log->isVisible());
    QTRY_VERIFY(window.height() > closedHeight);

    QTest::mouseClick(details, Qt::LeftButton);
    settle(window);
    QVERIFY(!details->isChecked());
    QVERIFY(!log->isVisible());
    QTRY_COMPARE(window.height(), closedHeight);
}

void TestMainWindow::logNeverTallerThan100()
{
    MainWindow window(optionsFor(1));
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    auto *log = child<QTextEdit>(window, "outputTextEdit");
    auto *run = window.findChild<UpdateRun *>();
    // Sixty lines need far more than 100 pixels at ordinary font sizes, so the cap and not the
    // text decides the height.
    for (int line = 0; line < 60; ++line)
        emit run->message(QString("line %1").arg(line));
    // Waits for the batches to arrive before the log opens; otherwise a nearly empty log could
    // pass the height check.
    QTRY_COMPARE(log->document()->blockCount(), 60);
    child<QPushButton>(window, "detailsButton")->click();
    settle(window);
    QVERIFY(log->isVisible());
    QVERIFY2(log->height() <= 100, qPrintable(QString::number(log->height())));
    QVERIFY(log->height() > 0);
}

void TestMainWindow::logoPressOpensMakerAddress()
{
    const QUrl maker(QString(KVL_MAKER_URL));
    UrlRecorder recorder;
    QDesktopServices::setUrlHandler(maker.scheme(), &recorder, "open");

    MainWindow window(optionsFor(1));
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    auto *logo = child<UrlClickLabel>(window, "korvalinkLabel");
    PressCounter parentPresses;
    // A mouse press that a widget ignores is offered to its parent, so one the label let through
    // could turn up here.
    window.installEventFilter(&parentPresses);

    for (Qt::MouseButton button : {Qt::LeftButton, Qt::RightButton, Qt::MiddleButton})
        QTest::mousePress(logo, button);

    // Released before the comparisons, because a failing QCOMPARE returns at once and would leave
    // the handler set for later tests.
    QDesktopServices::unsetUrlHandler(maker.scheme());
    QCOMPARE(recorder.urls, QList<QUrl>({maker, maker, maker}));
    // The label took the presses: none travelled on to the window.
    QCOMPARE(parentPresses.presses, 0);
}

void TestMainWindow::appendTextAddsParagraphs()
{
    MainWindow window(optionsFor(1));
    auto *log = child<QTextEdit>(window, "outputTextEdit");
    auto *run = window.findChild<UpdateRun *>();
    emit run->message("first");
    emit run->message("second <b>line</b>");
    // The run's lines are shown in batches.
    QTRY_COMPARE(log->document()->blockCount(), 2);
    // An empty document already has one block, so two messages making two blocks means the first
    // filled it, without a blank line on top.
    QCOMPARE(log->document()->firstBlock().text(), QString("first"));
    // The message is read as rich text: its bold tags do not appear in the block's plain text.
    QCOMPARE(log->document()->lastBlock().text(), QString("second line"));
}

// The expected figures are bytes divided by 100 for the bar and by 1000 for the labels, both cut
// to whole numbers.
void TestMainWindow::progressDisplay_data()
{
    QTest::addColumn<quint64>("current");
    QTest::addColumn<quint64>("total");
    QTest::addColumn<int>("maximum");
    QTest::addColumn<int>("value");
    QTest::addColumn<QString>("done");
    QTest::addColumn<QString>("whole");

    // 250 / 100 gives a maximum of 2 and 150 / 100 a value of 1; both sizes stay under 1000 bytes
    // and so read 0 KB.
    QTest::newRow("250 bytes") << quint64(150) << quint64(250) << 2 << 1 << "0 KB"
                               << "0 KB";
    // 99 / 100 is 0, and a QProgressBar whose minimum and maximum are both 0 shows a busy
    // indicator.
    QTest::newRow("below 100 bytes: busy bar") << quint64(0) << quint64(99) << 0 << 0 << "0 KB"
                                               << "0 KB";
    QTest::newRow("kilobytes truncated")
        << quint64(1999) << quint64(1000000) << 10000 << 19 << "1 KB"
        << "1000 KB";
    // 500000000000 / 100 is 5000000000, more than an int holds, so value and maximum both stop at
    // the largest int. The labels keep the exact kilobytes.
    QTest::newRow("beyond 32 bits")
        << quint64(500000000000ULL) << quint64(600000000000ULL) << std::numeric_limits<int>::max()
        << std::numeric_limits<int>::max() << "500000000 KB"
        << "600000000 KB";
}

void TestMainWindow::progressDisplay()
{
    QFETCH(quint64, current);
    QFETCH(quint64, total);
    QFETCH(int, maximum);
    QFETCH(int, value);
    QFETCH(QString, done);
    QFETCH(QString, whole);

    MainWindow window(optionsFor(1));
    // The first report of a run is shown at once.
    emit window.findChild<UpdateRun *>()->progress(current, total);
    auto *bar = child<QProgressBar>(window, "totalProgressBar");
    QCOMPARE(bar->maximum(), maximum);
    QCOMPARE(bar->value(), value);
    QCOMPARE(child<QLabel>(window, "totalSizeLabel")->text(), done);
    QCOMPARE(child<QLabel>(window, "totalTotalSizeLabel")->text(), whole);
}

void TestMainWindow::foreignTimerLeavesSpeedAlone()
{
    MainWindow window(optionsFor(1));
    emit window.findChild<UpdateRun *>()->progress(5000000, 9000000);
    // startTimer gives an id different from that of any timer the window already runs. At 100
    // seconds it does not fire during the test; the one event is sent by hand. A window that took
    // it for its own tick could turn the 5000000 bytes into a speed.
    QTimerEvent foreign(window.startTimer(100000));
    QCoreApplication::sendEvent(&window, &foreign);
    QCOMPARE(child<QLabel>(window, "downloadSpeedLabel")->text(), QString("0 KB/s"));
}

void TestMainWindow::numbersFollowTheLocale_data()
{
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QString>("done");
    QTest::addColumn<QString>("whole");

    // The system's own locale, when the test runs under de_AT (its ctest
    // run test_mainwindow_de_AT); the others are set as the default.
    const QChar nbsp(0x00a0);
    if (QLocale::system().name() == QLatin1String("de_AT"))
        QTest::newRow("system de_AT") << QString() << QString("641") + nbsp + "488 KB"
                                      << QString("1") + nbsp + "000" + nbsp + "000 KB";
    QTest::newRow("de_DE") << "de_DE"
                           << "641.488 KB"
                           << "1.000.000 KB";
    QTest::newRow("en_US") << "en_US"
                           << "641,488 KB"
                           << "1,000,000 KB";
    QTest::newRow("C: no separators") << "C"
                                      << "641488 KB"
                                      << "1000000 KB";
}

// 641488999 bytes are 641488 whole kilobytes; the remainder of 999 shows that nothing is rounded
// up before the separators go in.
void TestMainWindow::numbersFollowTheLocale()
{
    QFETCH(QString, locale);
    QFETCH(QString, done);
    QFETCH(QString, whole);
    const QLocale before;
    QLocale::setDefault(locale.isEmpty() ? QLocale::system() : QLocale(locale));

    // Built after the default is changed, because a widget takes its locale when it is created.
    MainWindow window(optionsFor(1));
    emit window.findChild<UpdateRun *>()->progress(641488999, 1000000000);
    const QString shownDone = child<QLabel>(window, "totalSizeLabel")->text();
    const QString shownWhole = child<QLabel>(window, "totalTotalSizeLabel")->text();
    // Put back before the comparisons: a failing QCOMPARE leaves the function and would hand this
    // locale to later tests.
    QLocale::setDefault(before);
    QCOMPARE(shownDone, done);
    QCOMPARE(shownWhole, whole);
}

// Return and keypad Enter are different key codes in Qt, so both are tried. The log row matters
// because a text edit could keep the key for itself.
void TestMainWindow::enterPressesStartWhereverTheFocusIs_data()
{
    QTest::addColumn<QString>("focus");
    QTest::addColumn<int>("key");
    QTest::newRow("start button, Return") << "startButton" << int(Qt::Key_Return);
    QTest::newRow("details button, Return") << "detailsButton" << int(Qt::Key_Return);
    QTest::newRow("details button, keypad Enter") << "detailsButton" << int(Qt::Key_Enter);
    QTest::newRow("log, Return") << "outputTextEdit" << int(Qt::Key_Return);
}

void TestMainWindow::enterPressesStartWhereverTheFocusIs()
{
    QFETCH(QString, focus);
    QFETCH(int, key);
    // An empty installation: the start button's box about the missing
    // mirrors file shows that it was pressed.
    QTemporaryDir root;
    // In place before the key press, since the box waits for an answer and no user is there.
    MessageBoxAnswerer answerer;
    MainWindow window(optionsFor(1), root.path());
    window.show();
    // Exposed is not enough here: keyboard focus needs the active window.
    QVERIFY(QTest::qWaitForWindowActive(&window));
    // Opens the log, as a hidden widget cannot hold the focus.
    child<QPushButton>(window, "detailsButton")->setChecked(true);
    QWidget *focused = child<QWidget>(window, focus.toLatin1().constData());
    focused->setFocus();
    QTRY_VERIFY(focused->hasFocus());
    auto *start = child<QPushButton>(window, "startButton");
    QSignalSpy clicks(start, &QPushButton::clicked);

    QTest::keyClick(focused, Qt::Key(key));
    QTRY_COMPARE(clicks.size(), 1);
    QVERIFY(answerer.waitForBoxes(1));
    QCOMPARE(
        answerer.seen().first().text,
        QString("mirrors.ini is missing, cannot proceed. Reinstall the client to restore it."));

    // A disabled start button is not pressed.
    start->setEnabled(false);
    QTest::keyClick(&window, Qt::Key(key));
    // A click that must not come cannot be waited for, so the test gives it 50 ms to show up
    // before counting again.
    QTest::qWait(50);
    QCOMPARE(clicks.size(), 1);
}

void TestMainWindow::everyControlHasAnAccessibleName()
{
    MainWindow window(optionsFor(1));
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    const QList<QWidget *> widgets = window.findChildren<QWidget *>();
    int checked = 0;
    for (QWidget *widget : widgets) {
        // Qt's own parts of a widget (scroll bars, viewports) speak for it.
        if (widget->objectName().isEmpty() || widget->objectName().startsWith("qt_"))
            continue;
        QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(widget);
        QVERIFY2(accessible, qPrintable(widget->objectName()));
        QVERIFY2(!accessible->text(QAccessible::Name).trimmed().isEmpty(),
                 qPrintable(widget->objectName()));
        ++checked;
    }
    // Guards the loop above: had the widgets lost their object names, it would skip them and pass
    // with nothing checked.
    QVERIFY(checked >= 13);
    // Labels that show a bare value say what the value is.
    for (const char *name :
         {"revnoLabel", "downloadSpeedLabel", "totalSizeLabel", "totalTotalSizeLabel"}) {
        QAccessibleInterface *accessible =
            QAccessible::queryAccessibleInterface(child<QLabel>(window, name));
        QVERIFY2(!accessible->text(QAccessible::Description).isEmpty(), name);
    }
    QCOMPARE(QAccessible::queryAccessibleInterface(child<QProgressBar>(window, "totalProgressBar"))
                 ->text(QAccessible::Name),
             QString("Total progress"));
}

QTEST_MAIN(TestMainWindow)
#include "tst_mainwindow.moc"
