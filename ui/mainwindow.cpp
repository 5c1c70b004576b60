#include "ui/mainwindow.h"

#include "buildsettings.h"
#include "core/passwordredaction.h"
#include "core/sizeformat.h"
#include "run/runstatus.h"
#include "run/writeprobe.h"

#include <QApplication>
#include <QCloseEvent>
#include <QLocale>
#include <QProcess>
#include <QShortcut>
#include <QTimer>

#include <limits>

namespace
{
constexpr int reportIntervalMs = 100;

// The bar counts in units of 100 bytes, so that sizes beyond int still fit.
int toBarUnits(quint64 bytes)
{
    const float units = static_cast<float>(bytes) / 100.0f;
    if (units >= static_cast<float>(std::numeric_limits<int>::max()))
        return std::numeric_limits<int>::max();
    return static_cast<int>(units);
}
} // namespace

MainWindow::MainWindow(const UpdateRequest &options, const QString &rootPath)
    : QWidget(nullptr), rootPath(rootPath), run(new UpdateRun(options, rootPath, this)),
      questions(this), reportTimer(new QTimer(this)), status(new RunStatus(run, this))
{
    setupUi(this);
    // The form holds the copyright template; the line and the address are
    // settings of the build, inserted as plain text.
    copyrightLabel->setText(
        copyrightLabel->text().arg(QStringLiteral(KVL_COPYRIGHT_LINE).toHtmlEscaped(),
                                   QStringLiteral(KVL_MAKER_URL).toHtmlEscaped()));
    korvalinkLabel->setUrl(QStringLiteral(KVL_MAKER_URL));
    revnoLabel->setText(QString::number(options.version));
    outputTextEdit->hide();

    baseTitle = windowTitle();
    cancelButton->hide();
    connect(cancelButton, &QPushButton::clicked, this, &MainWindow::onCancelClicked);
    connect(status, &RunStatus::changed, this, &MainWindow::onStatusChanged);
    onStatusChanged();

    run->setQuestions(&questions);
    reportTimer->setSingleShot(true);
    reportTimer->setInterval(reportIntervalMs);
    connect(reportTimer, &QTimer::timeout, this, &MainWindow::flushRunReports);
    connect(run, &UpdateRun::message, this, &MainWindow::onRunMessage);
    // The amount as the status holds it: a cancelled download's stays shown
    // while its resume checks and reconnects.
    connect(status, &RunStatus::amountChanged, this, &MainWindow::onRunProgress);
    connect(run, &UpdateRun::phaseChanged, this, &MainWindow::onPhaseChanged);
    connect(run, &UpdateRun::finished, this, &MainWindow::onRunFinished);
    connect(run, &UpdateRun::cancelled, this, &MainWindow::onRunCancelled);
    connect(run, &UpdateRun::failed, this, &MainWindow::onRunFailed);
    // The default button works only in dialogs: in this window Return and
    // Enter press the start button wherever the focus is (not while it is
    // disabled).
    for (const QKeySequence &key : {QKeySequence(Qt::Key_Return), QKeySequence(Qt::Key_Enter)}) {
        auto *shortcut = new QShortcut(key, this);
        connect(shortcut, &QShortcut::activated, startButton, &QPushButton::click);
    }
}

MainWindow::~MainWindow() = default;

void MainWindow::on_startButton_clicked()
{
    if (!finished) {
        startUpdate();
        return;
    }
    // Nobody to tell when the client does not start; the updater is done.
    (void)QProcess::startDetached(rootPath + QLatin1Char('/') + getClientBinaryName(),
                                  QStringList());
    close();
}

void MainWindow::startUpdate()
{
    const UpdateRun::StartResult started = run->start();
    // What starting reported is in the log before the click returns.
    flushRunReports();
    switch (started) {
    case UpdateRun::StartResult::Started:
    case UpdateRun::StartResult::AlreadyRunning:
        return;
    case UpdateRun::StartResult::MirrorsMissing:
        showBox(QMessageBox::Critical, tr("Error"), run->refusal());
        break;
    case UpdateRun::StartResult::NoTemporaryDirectory:
        showBox(QMessageBox::Warning, tr("Error"), run->refusal());
        break;
    case UpdateRun::StartResult::NotWritable:
        showBox(QMessageBox::Critical, tr("Error"),
                WriteProbe::refusalText(run->unwritableDirectory(), run->writeError()));
        break;
    case UpdateRun::StartResult::Refused:
        // Asked and answered no.
        return;
    case UpdateRun::StartResult::UnusableKey:
        showBox(QMessageBox::Critical, tr("Error"), run->refusal());
        break;
    }
}

void MainWindow::onPhaseChanged(UpdateRun::Phase phase)
{
    flushRunReports();
    // What the open question asked about is over: nothing is stopped, the
    // window stays.
    if (closeQuestion && closeQuestionOutlived(phase))
        closeQuestion->done(QMessageBox::No);
    switch (phase) {
    case UpdateRun::Phase::Connecting:
    case UpdateRun::Phase::FetchingList:
    case UpdateRun::Phase::Checking:
    case UpdateRun::Phase::Downloading:
        startButton->setEnabled(false);
        cancelButton->setEnabled(true);
        cancelButton->show();
        break;
    case UpdateRun::Phase::RemovingOldDownload:
        // Nothing to cancel yet; the download follows.
        startButton->setEnabled(false);
        cancelButton->hide();
        break;
    case UpdateRun::Phase::Installing:
    case UpdateRun::Phase::Finished:
    case UpdateRun::Phase::Cancelled:
    case UpdateRun::Phase::Failed:
    case UpdateRun::Phase::Idle:
        // Installing is not stopped half-way.
        cancelButton->hide();
        break;
    }
}

void MainWindow::onStatusChanged()
{
    statusLabel->setText(status->text());
    downloadSpeedLabel->setText(SizeFormat::kilobytesPerSecond(
        static_cast<quint64>(qMax<qint64>(0, status->bytesPerSecond()))));
    const int percent = status->percent();
    if (status->phase() == UpdateRun::Phase::Downloading && percent >= 0)
        setWindowTitle(tr("%1% - %2").arg(percent).arg(baseTitle));
    else
        setWindowTitle(baseTitle);
}

void MainWindow::onCancelClicked()
{
    if (!run->isDownloading())
        return;
    status->noteCancelRequested();
    run->cancel();
}

void MainWindow::endOfRun()
{
    flushRunReports();
    onStatusChanged();
    // The bar and the amounts keep what they counted; only a busy bar, which
    // stands for work under way, becomes a still one: full once finished.
    if (totalProgressBar->maximum() == 0) {
        totalProgressBar->setMaximum(1);
        totalProgressBar->setValue(run->phase() == UpdateRun::Phase::Finished ? 1 : 0);
    }
    // The person may be looking at another window by now.
    QApplication::alert(this);
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    if (run->isInstalling()) {
        if (closeWhenEnded || closeQuestion) {
            event->ignore();
            return;
        }
        // Return lets the install finish.
        if (!askToClose(tr("<p>The update is being installed.</p><p>Stop installing and "
                           "close the window? The file being installed is finished first; "
                           "the next start installs the rest.</p>"),
                        CloseQuestion::Installing)) {
            event->ignore();
            return;
        }
        // Unless it ended while the question was up, the window closes once
        // the install has stopped.
        if (run->isInstalling()) {
            closeWhenEnded = true;
            status->noteStopRequested();
            run->stopInstalling();
            event->ignore();
            return;
        }
    }
    if (run->isDownloading()) {
        if (closeQuestion) {
            event->ignore();
            return;
        }
        // Return keeps the download going.
        if (!askToClose(tr("<p>Update in progress.</p><p>Stop the download and close the "
                           "window? The next start resumes the download where it "
                           "stopped.</p>"),
                        CloseQuestion::Downloading)) {
            event->ignore();
            return;
        }
    }
    // A download still running is abandoned with the run: its record and
    // files stay for the next start.
    event->accept();
}

void MainWindow::stopForSignal(const QString &signalName)
{
    if (stopWithoutAsking)
        return;
    stopWithoutAsking = true;
    QString text;
    if (run->isInstalling())
        text = tr("%1 received: the install stops after the file under way.").arg(signalName);
    else if (run->isDownloading())
        text = tr("%1 received: the download stops, the next run resumes it.").arg(signalName);
    else
        text = tr("%1 received: the update stops.").arg(signalName);
    run->log()->write(text);
    run->log()->flush();
    onRunMessage(text);
    // A close question already up takes the answer; its close goes on.
    if (closeQuestion)
        closeQuestion->done(QMessageBox::Yes);
    else
        close();
}

bool MainWindow::askToClose(const QString &text, CloseQuestion about)
{
    if (stopWithoutAsking)
        return true;
    QMessageBox question(QMessageBox::Question, tr("Question"), text,
                         QMessageBox::Yes | QMessageBox::No, this);
    question.setDefaultButton(QMessageBox::No);
    closeQuestion = &question;
    askedAbout = about;
    const bool yes = question.exec() == QMessageBox::Yes;
    closeQuestion = nullptr;
    return yes;
}

bool MainWindow::closeQuestionOutlived(UpdateRun::Phase phase) const
{
    switch (phase) {
    case UpdateRun::Phase::Connecting:
    case UpdateRun::Phase::FetchingList:
    case UpdateRun::Phase::Checking:
    case UpdateRun::Phase::Downloading:
        return askedAbout != CloseQuestion::Downloading;
    case UpdateRun::Phase::Installing:
        return askedAbout != CloseQuestion::Installing;
    case UpdateRun::Phase::Idle:
    case UpdateRun::Phase::RemovingOldDownload:
    case UpdateRun::Phase::Finished:
    case UpdateRun::Phase::Cancelled:
    case UpdateRun::Phase::Failed:
        break;
    }
    return true;
}

void MainWindow::onRunMessage(const QString &text)
{
    pendingLines << withoutUrlPasswords(text);
    if (!reportTimer->isActive())
        reportTimer->start();
}

void MainWindow::onRunProgress(quint64 current, quint64 total)
{
    // A new total, or the first report for a while, is shown at once; the
    // others wait for the next batch, which shows the latest.
    if (total != shownTotal || !sinceProgressShown.isValid() ||
        sinceProgressShown.elapsed() >= reportIntervalMs) {
        progressPending = false;
        onProgressUpdate(current, total);
        return;
    }
    progressPending = true;
    pendingCurrent = current;
    pendingTotal = total;
    if (!reportTimer->isActive())
        reportTimer->start();
}

void MainWindow::flushRunReports()
{
    reportTimer->stop();
    if (!pendingLines.isEmpty()) {
        const QStringList lines = std::move(pendingLines);
        pendingLines.clear();
        outputTextEdit->setUpdatesEnabled(false);
        for (const QString &line : lines)
            outputTextEdit->append(line);
        outputTextEdit->setUpdatesEnabled(true);
    }
    if (progressPending) {
        progressPending = false;
        onProgressUpdate(pendingCurrent, pendingTotal);
    }
}

void MainWindow::onProgressUpdate(quint64 current, quint64 total)
{
    const int maximum = toBarUnits(total);
    if (totalProgressBar->maximum() != maximum)
        totalProgressBar->setMaximum(maximum);
    totalProgressBar->setValue(toBarUnits(current));
    // Grouped as the user writes numbers: "641.488 KB" in German.
    totalSizeLabel->setText(SizeFormat::kilobytes(current));
    totalTotalSizeLabel->setText(SizeFormat::kilobytes(total));
    shownTotal = total;
    sinceProgressShown.start();
}

void MainWindow::onRunFinished()
{
    endOfRun();
    finished = true;
    startButton->setText(tr("Start Korvalink"));
    startButton->setEnabled(true);
    if (closeWhenEnded)
        close();
}

void MainWindow::onRunCancelled()
{
    endOfRun();
    finished = false;
    startButton->setText(tr("Resume"));
    startButton->setEnabled(true);
    // Stopped with "Cancel": the status line says so, no box is needed.
    if (!status->wasCancelRequested())
        showBox(QMessageBox::Critical, tr("Update"),
                tr("Download cancelled. Push \"Details\" to check reasons."));
}

void MainWindow::onRunFailed(const QString &reason)
{
    endOfRun();
    finished = false;
    startButton->setText(tr("Retry"));
    startButton->setEnabled(true);
    // A failure never looks done.
    if (totalProgressBar->value() >= totalProgressBar->maximum()) {
        totalProgressBar->setMaximum(1);
        totalProgressBar->setValue(0);
    }
    // Stopped on the way out: what is left is installed at the next start.
    if (closeWhenEnded) {
        close();
        return;
    }
    showBox(QMessageBox::Critical, tr("Error"), withoutUrlPasswords(reason));
}

void MainWindow::showBox(QMessageBox::Icon icon, const QString &title, const QString &text)
{
    flushRunReports();
    QMessageBox box(icon, title, text, QMessageBox::Ok, this);
    box.exec();
}
