#include "ui/mainwindow.h"

#include "buildsettings.h"

#include <QCloseEvent>
#include <QTimerEvent>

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

MainWindow::MainWindow(const CommandLineOptions &options)
    : QWidget(nullptr), options(options), clientType(options.clientType), version(options.version),
      timerId(0), session(nullptr), downloadedKB(0), elapsedTicks(0), finished(false)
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

MainWindow::~MainWindow() = default;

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
    event->accept();
}

void MainWindow::on_startButton_clicked() {}

void MainWindow::onAppendText(QString text)
{
    outputTextEdit->append(text);
}

void MainWindow::onUpdateFinished() {}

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

void MainWindow::onProcessCancelled() {}

bool MainWindow::getExistingUpdateData(QString root, QString *version, QString *type, QString *dir)
{
    Q_UNUSED(root);
    Q_UNUSED(version);
    Q_UNUSED(type);
    Q_UNUSED(dir);
    return false;
}

void MainWindow::modifyUpdateData(const QString &version, const QString &dir)
{
    Q_UNUSED(version);
    Q_UNUSED(dir);
}

void MainWindow::cleanupCurrentUpdateDataIniFile() {}

void MainWindow::cleanupCurrentUpdateFiles() {}

bool MainWindow::copyTemporaryOnly()
{
    return false;
}

void MainWindow::removeTemporaryOnly() {}
