#pragma once

#include "core/applicationfiles.h"
#include "run/runlogfile.h"
#include "run/updaterecord.h"
#include "run/updaterequest.h"

#include <QObject>
#include <QString>

class DownloadRemoval;
class InstallWorker;
class ProductDownloadSession;
class UpdateQuestions;

// One update from start to end, without widgets: the session record, the
// temporary directory, the download session, applying the downloaded tree,
// the clean-up. Whoever drives it shows what it reports and answers its
// questions; a cancelled or interrupted run keeps its record so that the
// next start resumes it.
class UpdateRun : public QObject
{
    Q_OBJECT

public:
    enum class Phase {
        Idle,
        // The download an earlier run left for another version or type is
        // removed before this one begins.
        RemovingOldDownload,
        Connecting,
        FetchingList,
        Checking,
        Downloading,
        Installing,
        Finished,
        Cancelled,
        Failed,
    };
    Q_ENUM(Phase)

    // What start() did. Started: the end follows as finished(), cancelled()
    // or failed(), possibly before start() returns. Anything else: nothing
    // began, nothing is emitted, and start() may be called again.
    enum class StartResult {
        Started,
        AlreadyRunning,
        MirrorsMissing,
        NoTemporaryDirectory,
        // Older than the installed version and not confirmed; see refusal().
        Refused,
    };
    Q_ENUM(StartResult)

    // rootPath is the installation directory: "mirrors.ini", "update.ini",
    // the target of the update.
    explicit UpdateRun(const UpdateRequest &request, const QString &rootPath = getAppRootPath(),
                       QObject *parent = nullptr);
    ~UpdateRun() override;

    // Who answers the apply step's questions; null (the default) passes over
    // failed entries, as an unattended run does. Not owned.
    void setQuestions(UpdateQuestions *questions) { this->questions = questions; }

    StartResult start();
    // Stops a running download; its record and files stay, so that the
    // next start() resumes it. Ends as cancelled(). Nothing before the
    // download has begun (an old download being removed) and no install is
    // cancelled: see stopInstalling().
    void cancel();
    // Ends a running install after the file under way: every file is then
    // old or new, the record and the download stay, and the next start
    // installs the rest. Ends as failed().
    void stopInstalling();

    Phase phase() const { return currentPhase; }
    // True while a download session exists.
    bool isDownloading() const { return session != nullptr; }
    // True while the downloaded tree is being applied, on a worker thread.
    bool isInstalling() const;
    // From start() until finished(), cancelled() or failed().
    bool isRunning() const;
    const QString &clientType() const { return request.clientType; }
    int version() const { return request.version; }
    const UpdateRequest &updateRequest() const { return request; }
    // Why start() returned Refused.
    const QString &refusal() const { return refusalText; }
    // The directory of the current or last download; empty before one.
    const QString &temporaryDirectory() const { return tempDir; }
    // The running download session, or null.
    const ProductDownloadSession *downloadSession() const { return session; }

signals:
    void progress(quint64 done, quint64 total);
    void message(const QString &text);
    void phaseChanged(UpdateRun::Phase phase);
    void finished();
    void cancelled();
    void failed(const QString &reason);
    // Installing: downloaded files handled of those to install.
    void fileProgress(int done, int total);
    // A stream repeats a failed request as `attempt` of `retries` in `seconds`.
    void retrying(int stream, int attempt, int retries, int seconds);
    // A stream of the download failed, for this reason.
    void streamFailed(int stream, const QString &reason);

private:
    // False when the request would put back an older version than the
    // installed one and whoever drives the run did not confirm it.
    bool confirmVersion();
    QString createTemporaryDirectory() const;
    void openLog();
    void onOldDownloadRemoved(UpdateRecord::Removal result);
    void beginDownload();
    void connectSession();
    void followSessionPhase();
    void onDownloadFinished();
    void onDownloadCancelled();
    void applyDownload(const QString &productIni);
    void onApplied(bool applied, int failedCount, const QString &firstFailure,
                   const QString &writeFailure);
    void removeDownload();
    void onDownloadRemoved();
    void releaseSession();
    void setPhase(Phase phase);
    void fail(const QString &reason);
    QString rootFilePath(const QString &name) const;

    UpdateRequest request;
    QString rootPath;
    UpdateRecord record;
    RunLogFile logFile;
    UpdateQuestions *questions = nullptr;
    ProductDownloadSession *session = nullptr;
    InstallWorker *installer;
    // Removes an old download before a start and the download of a
    // finished update, off this thread.
    DownloadRemoval *removal;
    QString installedList;
    Phase currentPhase = Phase::Idle;
    QString tempDir;
    QString refusalText;
    // The session's list verified against a trusted key.
    bool listVerified = false;
    QByteArray listContent;
};
