#pragma once

#include "core/applicationfiles.h"
#include "session/updaterequest.h"
#include "ui_mainwindow.h"

#include <QMessageBox>

#include <QString>
#include <QWidget>

class ProductDownloadSession;
class QCloseEvent;
class QTimerEvent;

// The updater's one window: header, version, speed and amounts, progress,
// details log and the start button that drives the whole update.
class MainWindow : public QWidget, private Ui::MainWindow
{
    Q_OBJECT

    // The unattended start presses the start button by itself.
    friend int runUpdater(int argc, char **argv);
    // The window's own tests drive its slots and look at its update state.
    friend class TestWindowUpdate;

public:
    // rootPath is the installation directory: "mirrors.ini", "update.ini",
    // the target of the update and the place of the client.
    explicit MainWindow(const UpdateRequest &options, const QString &rootPath = getAppRootPath());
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

    // Path of a file in the installation directory.
    QString rootFilePath(const QString &name) const;
    // A fresh temporary directory below the system's, or "" when none can be made.
    QString createTemporaryDirectory() const;
    // A box with the window as parent. An unattended run has nobody to answer
    // it, so there it is shown without waiting.
    void showBox(QMessageBox::Icon icon, const QString &title, const QString &text);
    bool isUnattended() const { return options.mode == UpdateRequest::Mode::Unattended; }

    UpdateRequest options;
    QString clientType;
    int version;
    int timerId;
    ProductDownloadSession *session;
    quint64 downloadedKB;
    qint64 elapsedTicks;
    bool finished;
    QString tempDir;
    QString rootPath;
};
