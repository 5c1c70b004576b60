#pragma once

#include "core/applicationfiles.h"
#include "core/productlistverifier.h"
#include "download/endgamerule.h"
#include "download/installedfilecheck.h"
#include "download/markedfilelist.h"
#include "download/segmentplan.h"
#include "download/sessionsettings.h"
#include "download/streamscheduler.h"
#include "transfer/downloadstreamtypes.h"
#include "transfer/transfersettings.h"

#include <QBitArray>
#include <QDir>
#include <QObject>
#include <QString>
#include <QVector>

#include <memory>

class DeltaDownload;
class DeltaPlan;
class ListFetcher;
class ListRace;
class QTimer;
class SingleFileDownloadStream;

// Downloads the files of one product version from a set of mirrors over
// parallel streams: fetches the file list, verifies what is on disk, hands out
// the missing files and moves streams between mirrors on errors.
class ProductDownloadSession : public QObject
{
    Q_OBJECT

public:
    enum class Phase {
        Idle,         // not started
        Connecting,   // stream 0 looks for a mirror to take the list from
        FetchingList, // the list, and its signature, are on their way
        Checking,     // installed files and earlier downloads are hashed
        Downloading,
        Finished,  // every file is here: downloadFinished()
        Failed,    // failed()
        Cancelled, // cancelled()
    };
    Q_ENUM(Phase)

    struct InitialParameters {
        QString clientType;
        QString version;
        QString mirrorsIniPath;
        QString updateIniPath;
        QString downloadDirectory;
        int defaultStreamCount = 1;
    };

    // rootPath is the installation directory that installed files are
    // checked against.
    explicit ProductDownloadSession(const QString &rootPath = getAppRootPath());
    ~ProductDownloadSession() override;

    // False when the settings name no mirror; startUpdate() then fails.
    bool initialize(const InitialParameters &parameters);
    void startUpdate();
    // Stops the transfers and the check; ends as cancelled().
    void cancel();

    // Read-only views for the owner and for diagnostics.
    const InitialParameters &getParameters() const { return parameters; }
    Phase phase() const { return currentPhase; }
    bool hasEnded() const;
    const QVector<SessionSettings::Mirror> &getMirrors() const { return scheduler.mirrors(); }
    bool isMirrorFailed(int mirror) const { return scheduler.isMirrorFailed(mirror); }
    // The health and speed of every mirror as the streams found them.
    const MirrorPool &mirrorPool() const { return scheduler.pool(); }
    const QString &getProxy() const { return settings.proxy; }
    int getStreamCount() const { return settings.streamCount; }
    const TransferSettings &getTransferSettings() const { return settings.transfer; }
    // Bytes per second for the whole download ("maxspeed"); 0 for no limit.
    qint64 getMaxSpeed() const { return settings.maxSpeed; }
    // Files of the list the check of local files has looked at so far.
    int getCheckedCount() const { return checkedCount; }
    // Files hashed at once by the check of installed files.
    int getCheckThreadCount() const { return settings.checkThreads; }
    int getStreamRecordCount() const { return scheduler.slotCount(); }
    int getStreamMirrorIndex(int stream) const { return scheduler.mirrorOf(stream); }
    // The stream object of a record, or null; owned by the session.
    SingleFileDownloadStream *getStreamObject(int stream) const;
    const MarkedFileList &fileMarks() const { return fileList; }
    // True once the list was verified against a trusted key; its entries
    // may then rewrite the updater's own settings.
    bool isListVerified() const;
    // The list's bytes as retrieved and verified, for the install.
    QByteArray listContent() const;
    // The entries the check found up to date where they are installed, by
    // their index in the list.
    const QBitArray &upToDateInPlace() const { return upToDate; }
    const ProductListVerifier &getVerifier() const { return verifier; }
    int getListTimeout() const { return settings.listTimeout; }
    // Which files come as deltas of their installed copies.
    const DeltaPlan &deltaPlan() const;

    // Why the session failed, beside the reason failed() gives.
    enum class Failure {
        None,
        // No mirror is left: each failed a request or a connection.
        AllMirrorsFailed,
        // No mirror is left and one of them served a list that the trusted
        // keys refuse, or a file that failed its check: see refusal().
        RefusedForSafety,
        // The download directory takes no files.
        DownloadDirectory,
        NotEnoughSpace,
    };
    Failure failure() const { return failureKind; }
    // The last refusal of a list or a file for safety; empty when none.
    const QString &refusal() const { return lastRefusal; }
    // That refusal was a file's that failed its check, not the list's.
    bool isFileRefusal() const { return fileRefused; }

signals:
    void phaseChanged(ProductDownloadSession::Phase phase);
    void progressCount(quint64 done, quint64 total);
    void message(QString text);
    void downloadFinished();
    // Ended by cancel().
    void cancelled();
    // Ended without every file: every mirror failed, the download directory
    // takes no files, or the disk has no room for them.
    void failed(const QString &reason);
    void streamSwitchMirror(int stream);
    // The streams leave a mirror that failed or fell silent for another.
    void mirrorAbandoned(const QString &from, const QString &to);
    // A stream repeats a failed request as `attempt` of `retries` in `seconds`.
    void streamRetrying(int stream, int attempt, int retries, int seconds);
    // A stream's request or connection failed, for this reason (the log
    // line says it too).
    void streamFailed(int stream, const QString &reason);

private:
    void onStreamMessage(int streamIdx, QString text);
    void onFailedToConnect(int streamIdx, const QString &text);
    void onConnected(int streamIdx);
    void onDisconnected(int streamIdx);
    void onProgressCount(int streamIdx, qint64 done, qint64 total);
    void onFileFinished(int streamIdx);
    void onFileError(int streamIdx, StreamError kind, const QString &text);
    void onRetryScheduled(int streamIdx, int attempt, int retries, int seconds);

    void setPhase(Phase phase);
    void connectStreamObject(int streamIdx);
    void bindStream(int streamIdx, int mirrorIdx);
    // Reports a bind that the scheme refused as a failed connection, from
    // the event loop like any other.
    void refuseBinding(int streamIdx, const QString &text);
    // Moves the stream to another mirror, or retires it when none is left;
    // its current file goes back to the pool.
    // failover: the move is for a failing mirror, also when another stream
    // met the failure.
    void changeStreamMirror(int streamIdx, StreamScheduler::Leave reason, bool failover = false);
    // A failure on the stream's mirror: while another mirror is healthy the
    // mirror is failing for every stream on it and they all move at once;
    // otherwise the stream gives it up as before.
    void onMirrorError(int streamIdx);
    // Moves every stream on the mirror but except elsewhere.
    void moveStreamsOff(int mirror, int except);
    // Every quarter second: deliveries, silences and slow transfers.
    void watchStreams();
    void keepPartProgress();
    // Moves a stream whose transfer a faster mirror would finish first.
    bool moveIfSlow(int streamIdx);
    // Near the end: an idle stream copies a slow transfer from a faster
    // mirror (EndgameRule).
    void copySlowTransfer();
    // The stream's file is whole: its copy, if any, is cancelled.
    void endCopyOf(int streamIdx);
    // The copy on the stream is whole: the original is cancelled and the
    // copy takes the file's name; false when the rename failed.
    bool takeCopy(int streamIdx);
    // The file handed out next on a stream that finished one: from the
    // mirror expected to finish it first.
    void handOutNext(int streamIdx);
    // Gives the stream a whole file, or a part of a large one (see
    // SegmentPlan for the rule).
    void handOut(int streamIdx);
    bool handOutPart(int streamIdx);
    // Takes the file just marked pending up in parts, when that pays.
    bool splitFile(int file);
    // The mirror of streamIdx sends the file in parts only whole: every
    // stream on one of its parts is taken off it, and the file comes whole.
    void abandonParts(int streamIdx);
    // The copy of a file fetched in parts has been hashed.
    void onPartsChecked(int file, bool matches);
    QString mirrorText(int mirror) const;
    void onListFailed(const QString &reason);
    // Stream 0, connected, asks its mirror for the list.
    void startList();
    // Stream 0's request for the list has failed or gone.
    void dropListRequest();
    // The second mirror asked for the list sent it first, or failed.
    void onRaceWon();
    void onRaceLost(const QString &reason);
    // The list's requests have all failed: stream 0 asks again.
    void askListAgain();
    void onFileListRetrieved();
    bool checkAllFiles(const QString &path);
    void onFileChecked(int index, InstalledFileCheck::Result result);
    void onCheckFinished();
    void startDownloadBySessionState();
    // Binds the streams that have shut down and gives idle ones a file.
    void resumeHandouts();
    void beginDownload();
    // The index is given up on its stream, which connects anew.
    void dropDeltaIndex(int streamIdx, const QString &why);
    void onDeltaApplied(int file);
    // Bytes to fetch, and fetched: deltas count with their own size.
    quint64 fetchTotal() const;
    quint64 fetchDone() const;
    void emitProgress();
    // The check's amount, once per event-loop turn.
    void postCheckProgress();
    void emitCheckProgress();
    void log(const QString &text);
    // The log line of a stream's failure, and its reason for streamFailed.
    void reportStreamError(int streamIdx, const QString &line, const QString &reason);
    // Ends in one of the ended phases; nothing is reported after it.
    void endSession(Phase ending, const QString &reason = QString());

    InitialParameters parameters;
    SessionSettings settings;
    Phase currentPhase = Phase::Idle;
    QDir rootDir;
    MarkedFileList fileList;
    StreamScheduler scheduler;
    EndgameRule endgame;
    SegmentPlan segments;
    int checkedCount = 0;
    QBitArray upToDate;
    // The installation's absolute path with its "/", for the check's lines.
    QString checkedRootPrefix;
    std::unique_ptr<InstalledFileCheck> check;
    // Bytes of the files the check has found present so far.
    quint64 checkDone = 0;
    bool checkProgressPosted = false;
    ProductListVerifier verifier;
    ListFetcher *listFetcher;
    // The list asked of a second mirror while the first is silent.
    ListRace *listRace;
    // Whose list was taken: listFetcher's, or the race's.
    const ListFetcher *listSource;
    DeltaDownload *deltas;
    QTimer *watchTimer;
    QTimer *partTimer;
    Failure failureKind = Failure::None;
    QString lastRefusal;
    bool fileRefused = false;
};
