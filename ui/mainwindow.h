#pragma once

#include "core/applicationfiles.h"
#include "run/updaterequest.h"
#include "run/updaterun.h"
#include "ui/questionboxes.h"
#include "ui_mainwindow.h"

#include <QElapsedTimer>
#include <QMessageBox>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

class QCloseEvent;
class RunStatus;
class QTimer;

// The updater's one window: header, version, speed and amounts, progress,
// details log and the start button. It shows what its UpdateRun reports and
// puts the run's questions to the person at the window.
class MainWindow : public QWidget, private Ui::MainWindow
{
    Q_OBJECT

public:
    // rootPath is the installation directory: "mirrors.ini", "update.ini",
    // the target of the update and the place of the client.
    explicit MainWindow(const UpdateRequest &options, const QString &rootPath = getAppRootPath());
    ~MainWindow() override;

    // Starts or resumes the update, as the start button does before an
    // update has finished.
    void startUpdate();
    // A stop signal (signalName, e.g. "SIGTERM"): closes as a close answered
    // Yes would, without asking: a download stops and is resumed by the next
    // start, an install stops after the file under way.
    void stopForSignal(const QString &signalName);

protected:
    void closeEvent(QCloseEvent *event) override;

private slots:
    void on_startButton_clicked();
    void onRunMessage(const QString &text);
    void onRunProgress(quint64 current, quint64 total);
    void flushRunReports();
    void onStatusChanged();
    void onCancelClicked();
    void onPhaseChanged(UpdateRun::Phase phase);
    void onRunFinished();
    void onRunCancelled();
    void onRunFailed(const QString &reason);

private:
    void onProgressUpdate(quint64 current, quint64 total);
    // A box with the window as parent.
    void showBox(QMessageBox::Icon icon, const QString &title, const QString &text);
    // The end of a run: the last reports shown, the person alerted.
    void endOfRun();
    enum class CloseQuestion { Downloading, Installing };
    // Asks whether to stop and close, No by default; true for Yes. The box
    // closes by itself, answered No, once what it asked about has ended.
    bool askToClose(const QString &text, CloseQuestion about);
    bool closeQuestionOutlived(UpdateRun::Phase phase) const;

    QString rootPath;
    UpdateRun *run;
    QuestionBoxes questions;
    // The run reports far more often than anyone can read: its lines and
    // amounts are shown in batches, at most about ten times a second.
    QTimer *reportTimer;
    QStringList pendingLines;
    bool progressPending = false;
    quint64 pendingCurrent = 0;
    quint64 pendingTotal = 0;
    quint64 shownTotal = 0;
    QElapsedTimer sinceProgressShown;
    RunStatus *status;
    QString baseTitle;
    bool finished = false;
    // Asked to close while installing: closes once the install has stopped.
    bool closeWhenEnded = false;
    // Stopped by a signal: nobody is asked, Yes is the answer.
    bool stopWithoutAsking = false;
    QPointer<QMessageBox> closeQuestion;
    CloseQuestion askedAbout = CloseQuestion::Downloading;
};
