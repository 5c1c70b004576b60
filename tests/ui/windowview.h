#pragma once

// What the window tests share: the request, a product slow to install, and
// the window's parts as a user finds them.
#include "run/runstatus.h"
#include "run/updaterun.h"
#include "tests/support/sessiontestsupport.h"
#include "tests/support/testinstallation.h"
#include "ui/mainwindow.h"

#include <QElapsedTimer>
#include <QEvent>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTextBlock>
#include <QTextEdit>

inline UpdateRequest optionsFor(int version,
                                UpdateRequest::Mode mode = UpdateRequest::Mode::Interactive)
{
    UpdateRequest options;
    options.mode = mode;
    options.clientType = TestInstallation::clientType();
    options.version = version;
    return options;
}

// A product whose install takes a while: one large packed file first, whose
// unpacking and checksum take most of it, then many small files.
inline TestProduct slowInstallProduct()
{
    TestProduct product;
    QByteArray large(96 << 20, 'k');
    for (int i = 0; i < large.size(); i += 4096)
        large[i] = char(i >> 12);
    product.addPacked("bin", "alarge.dat.gz", large, "alarge.dat");
    for (int i = 0; i < 600; ++i)
        product.addPlain("bin", QString("small%1.bin").arg(i, 3, 10, QChar('0')),
                         patternBytes(2048, 500 + i));
    return product;
}

// Counts paint events of one widget.
class PaintCounter : public QObject
{
public:
    explicit PaintCounter(QWidget *widget) { widget->installEventFilter(this); }
    int count = 0;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            ++count;
        return false;
    }
};

// The window's parts, found as a user finds them: by what they are called.
struct View {
    explicit View(MainWindow &window)
        : window(window), run(window.findChild<UpdateRun *>()),
          start(window.findChild<QPushButton *>("startButton")),
          bar(window.findChild<QProgressBar *>("totalProgressBar")),
          speed(window.findChild<QLabel *>("downloadSpeedLabel")),
          done(window.findChild<QLabel *>("totalSizeLabel")),
          total(window.findChild<QLabel *>("totalTotalSizeLabel")),
          log(window.findChild<QTextEdit *>("outputTextEdit")),
          status(window.findChild<QLabel *>("statusLabel")),
          cancel(window.findChild<QPushButton *>("cancelButton")),
          runStatus(window.findChild<RunStatus *>())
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
        while (run->isRunning() && timer.elapsed() < timeoutMs)
            QTest::qWait(20);
        QTest::qWait(50);
        return !run->isRunning();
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
    QLabel *status;
    QPushButton *cancel;
    RunStatus *runStatus;
};
