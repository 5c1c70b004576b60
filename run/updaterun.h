#pragma once

#include "core/applicationfiles.h"
#include "core/productfilelist.h"
#include "run/runfailure.h"
#include "run/runlogfile.h"
#include "run/updaterecord.h"
#include "run/updaterequest.h"

#include <QBitArray>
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
    // began, nothing is emitted, and start() may be called again; only
    // UnusableKey writes its reason to the log file.
    enum class StartResult {
        Started,
        AlreadyRunning,
        MirrorsMissing,
        NoTemporaryDirectory,
        // Older than the installed version and not confirmed; see refusal().
        Refused,
        // The installation directory takes no files, so nothing could be
        // installed; see unwritableDirectory() and writeError().
        NotWritable,
        // A trusted key is no minisign public key: nothing is fetched, so
        // that a typo never weakens the keys; see refusal() and failure().
        UnusableKey,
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
    // Why start() returned anything but Started or AlreadyRunning, for people.
    const QString &refusal() const { return refusalText; }
    // Why start() returned NotWritable: the directory, and the system's text.
    const QString &unwritableDirectory() const { return unwritableDir; }
    const QString &writeError() const { return unwritableError; }
    // Why the run ended as cancelled() by itself before fetching any file: a
    // directory that the list installs into takes no files. Empty otherwise.
    const QString &stopReason() const { return stopText; }
    // Why the last run failed (or start() refused an unusable key); its
    // sentence for people is the reason failed() gives.
    const RunFailure &failure() const { return lastFailure; }
    // The directory of the current or last download; empty before one.
    const QString &temporaryDirectory() const { return tempDir; }
    // The running download session, or null.
    const ProductDownloadSession *downloadSession() const { return session; }
    // "update.log": whoever drives the run may add its own lines.
    RunLogFile *log() { return &logFile; }

signals:
    void progress(quint64 done, quint64 total);
    void message(const QString &text);
    void phaseChanged(UpdateRun::Phase phase);
    void finished();
    void cancelled();
    // reason: FailureText's sentence for failure().
    void failed(const QString &reason);
    // Installing: downloaded files handled of those to install.
    void fileProgress(int done, int total);
    // A stream repeats a failed request as `attempt` of `retries` in `seconds`.
    void retrying(int stream, int attempt, int retries, int seconds);
    // A stream of the download failed, for this reason.
    void streamFailed(int stream, const QString &reason);
    // The download leaves a mirror that failed or fell silent for another.
    void mirrorAbandoned(const QString &from, const QString &to);

private:
    // False when the request would put back an older version than the
    // installed one and whoever drives the run did not confirm it.
    bool confirmVersion();
    // The first trusted key that is no minisign public key, as a failure;
    // Kind::None when every key is usable.
    RunFailure unusableKey() const;
    // The folder the temporary directory is made in.
    QString temporaryBase() const;
    QString createTemporaryDirectory() const;
    StartResult refuseStart(StartResult result, const RunFailure &failure);
    void openLog();
    void onOldDownloadRemoved(UpdateRecord::Removal result);
    // resumed: the temporary directory holds an interrupted run's download,
    // which a refusal after the list keeps for the next start.
    void beginDownload(bool resumed);
    void probeListDirectories();
    void stopUnwritable(const QString &directory, const QString &error);
    void connectSession();
    void followSessionPhase();
    void onDownloadFinished();
    void onDownloadCancelled();
    void onDownloadFailed(const QString &reason);
    void applyDownload(const QString &productIni);
    void onApplied(bool applied, int failedCount, const QString &firstFailure,
                   const QString &writeFailure);
    void removeDownload();
    void onDownloadRemoved();
    void releaseSession();
    void setPhase(Phase phase);
    // logLine goes to the log; failed() gives the failure's sentence.
    void fail(const RunFailure &failure, const QString &logLine);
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
    QString unwritableDir;
    QString unwritableError;
    QString stopText;
    // The download continues an earlier run's directory.
    bool resumedDownload = false;
    RunFailure lastFailure;
    // The last reason a stream failed, for a download that ends without one.
    QString lastStreamError;
    bool stopRequested = false;
    // The session's list verified against a trusted key.
    bool listVerified = false;
    QByteArray listContent;
    QBitArray upToDate;
    ProductFileList listEntries;
};
