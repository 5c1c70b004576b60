#pragma once

#include "app/commandlineoptions.h"
#include "ui_mainwindow.h"

#include <QString>
#include <QWidget>

class FTPProductDownloadSession;
class QCloseEvent;
class QTimerEvent;

// The updater's one window: header, version, speed and amounts, progress,
// details log and the start button that drives the whole update.
class MainWindow : public QWidget, private Ui::MainWindow
{
    Q_OBJECT

    // The unattended start presses the start button by itself.
    friend int runUpdater(int argc, char **argv);

public:
    explicit MainWindow(const CommandLineOptions &options);
    ~MainWindow() override;

protected:
    void timerEvent(QTimerEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private slots:
    void on_startButton_clicked();
    void onAppendText(QString text);
    void onUpdateFinished();
    void onProgressUpdate(quint64 current, quint64 total);
    void onProgressCount(quint64 current, quint64 total);
    void onProcessCancelled();

private:
    // The record of an interrupted download in "update.ini" (group "current").
    bool getExistingUpdateData(QString root, QString *version, QString *type, QString *dir);
    void modifyUpdateData(const QString &version, const QString &dir);
    void cleanupCurrentUpdateDataIniFile();
    void cleanupCurrentUpdateFiles();
    // Applying the downloaded tree and removing it afterwards.
    bool copyTemporaryOnly();
    void removeTemporaryOnly();

    CommandLineOptions options;
    QString clientType;
    int version;
    int timerId;
    FTPProductDownloadSession *session;
    quint64 downloadedKB;
    qint64 elapsedTicks;
    bool finished;
    QString tempDir;
};
