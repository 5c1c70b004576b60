#include "ui/mainwindow.h"

#include "buildsettings.h"
#include "session/productdownloadsession.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QTimerEvent>

#include <cstdio>
#include <limits>

namespace
{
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
    : QWidget(nullptr), options(options), clientType(options.clientType), version(options.version),
      timerId(0), session(nullptr), downloadedKB(0), elapsedTicks(0), finished(false),
      rootPath(rootPath)
{
    setupUi(this);
    // The form holds the copyright template; the line and the address are
    // settings of the build, inserted as plain text.
    copyrightLabel->setText(
        copyrightLabel->text().arg(QStringLiteral(KVL_COPYRIGHT_LINE).toHtmlEscaped(),
                                   QStringLiteral(KVL_MAKER_URL).toHtmlEscaped()));
    korvalinkLabel->setUrl(QStringLiteral(KVL_MAKER_URL));
    revnoLabel->setText(QString::number(version));
    outputTextEdit->hide();
}

MainWindow::~MainWindow()
{
    // Closed during a download: the record and the files stay for the next
    // start; the streams merely go with the program.
    delete session;
}

void MainWindow::timerEvent(QTimerEvent *event)
{
    if (event->timerId() != timerId) {
        QWidget::timerEvent(event);
        return;
    }
    ++elapsedTicks;
    downloadSpeedLabel->setText(QString::number(static_cast<qint64>(downloadedKB) / elapsedTicks) +
                                tr(" KB/s"));
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    if (session && QMessageBox::question(
                       this, tr("Question"),
                       tr("<p>Update in progress.</p><p>Are you sure you want to abort?</p>"),
                       QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes) {
        event->ignore();
        return;
    }
    event->accept();
}

void MainWindow::onAppendText(QString text)
{
    outputTextEdit->append(text);
    // A scripted run keeps its record of what happened on standard output.
    if (isUnattended()) {
        const QByteArray line = text.toLocal8Bit() + '\n';
        std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stdout);
        std::fflush(stdout);
    }
}

void MainWindow::onProgressUpdate(quint64 current, quint64 total)
{
    const int maximum = toBarUnits(total);
    if (totalProgressBar->maximum() != maximum)
        totalProgressBar->setMaximum(maximum);
    totalProgressBar->setValue(toBarUnits(current));
    totalSizeLabel->setText(tr("%1 KB").arg(current / 1000));
    totalTotalSizeLabel->setText(tr("%1 KB").arg(total / 1000));
    downloadedKB = current / 1000;
}

void MainWindow::onProgressCount(quint64 current, quint64 total)
{
    onProgressUpdate(current, total);
}

void MainWindow::onProcessCancelled()
{
    if (timerId != 0) {
        killTimer(timerId);
        timerId = 0;
    }
    finished = false;
    startButton->setText(tr("Restart"));
    startButton->setEnabled(true);
    // The session is still inside the signal that brought us here.
    if (session) {
        session->deleteLater();
        session = nullptr;
    }
    onAppendText(QStringLiteral("Download cancelled"));
    if (totalProgressBar->maximum() == 0 && totalProgressBar->value() == 0) {
        totalProgressBar->setMaximum(1);
        totalProgressBar->setValue(0);
    }
    if (isUnattended())
        QCoreApplication::exit(2);
    showBox(QMessageBox::Critical, tr("Update"),
            tr("Download cancelled. Push \"Details\" to check reasons."));
    totalProgressBar->setMaximum(1);
    totalProgressBar->setValue(0);
}

void MainWindow::showBox(QMessageBox::Icon icon, const QString &title, const QString &text)
{
    if (!isUnattended()) {
        QMessageBox box(icon, title, text, QMessageBox::Ok, this);
        box.exec();
        return;
    }
    auto *box = new QMessageBox(icon, title, text, QMessageBox::Ok, this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}
