#pragma once

#include "core/applicationfiles.h"
#include "core/productlistverifier.h"
#include "download/installedfilecheck.h"
#include "download/markedfilelist.h"
#include "transfer/downloadstreamtypes.h"
#include "transfer/transfersettings.h"

#include <QDir>
#include <QObject>
#include <QString>
#include <QVector>

#include <memory>
#include <vector>

class SingleFileDownloadStream;

// Downloads the files of one product version from a set of mirrors over
// parallel streams: fetches the file list, verifies what is on disk, hands out
// the missing files and moves streams between mirrors on errors.
class ProductDownloadSession : public QObject
{
    Q_OBJECT

public:
    // Phases of a download session.
    enum class Phase {
        Connecting,
        RetrievingList,
        Downloading,
    };
    Q_ENUM(Phase)

    struct InitialParameters {
        QString clientType;
        QString version;
        QString mirrorsIniPath;
        QString updateIniPath;
        QString downloadDirectory;
        // The directory holds an interrupted run's files. For the owner's
        // records: the check treats every directory alike.
        bool resumed = false;
        int defaultStreamCount = 1;
    };

    // One mirror with its mark.
    struct Mirror {
        bool failed = false;
        QString name;
        QString url;
        int retries = 5;
        int timeout = 15;
    };

    // The session's record of one stream; owns its stream object.
    struct DownloadStream {
        DownloadStream() = default;
        ~DownloadStream();
        DownloadStream(const DownloadStream &) = delete;
        DownloadStream &operator=(const DownloadStream &) = delete;

        QString downloadDirectory;
        QString proxy;
        int mirrorIndex = -1;
        int fileIndex = -1;
        SingleFileDownloadStream *stream = nullptr;
    };

    // rootPath is the installation directory that installed files are
    // checked against.
    explicit ProductDownloadSession(const QString &rootPath = getAppRootPath());
    ~ProductDownloadSession() override;

    bool initialize(const InitialParameters &parameters);
    void startUpdate();

    // Read-only views for the owner and for diagnostics.
    const InitialParameters &getParameters() const { return parameters; }
    Phase getState() const { return state; }
    // True from the moment the list has been read until the check of the
    // installed files and earlier downloads has ended.
    bool isChecking() const;
    const QVector<Mirror> &getMirrors() const { return mirrors; }
    const QString &getProxy() const { return proxy; }
    int getStreamCount() const { return streamCount; }
    const TransferSettings &getTransferSettings() const { return transferSettings; }
    // Bytes per second for the whole download ("maxspeed"); 0 for no limit.
    qint64 getMaxSpeed() const { return maxSpeed; }
    // Files of the list the check of local files has looked at so far.
    int getCheckedCount() const { return checkedCount; }
    // Files hashed at once by the check of installed files.
    int getCheckThreadCount() const { return checkThreads; }
    int getStreamRecordCount() const { return static_cast<int>(streams.size()); }
    int getStreamMirrorIndex(int stream) const;
    // The stream object of a record, or null; owned by the session.
    SingleFileDownloadStream *getStreamObject(int stream) const;
    const MarkedFileList &getTaskState() const { return fileList; }
    // True once the list was verified against a trusted key; its entries
    // may then rewrite the updater's own settings.
    bool isListVerified() const { return listVerified; }
    const ProductListVerifier &getVerifier() const { return verifier; }
    int getListTimeout() const { return listTimeout; }

signals:
    void progressCount(quint64 done, quint64 total);
    void message(QString text);
    void downloadFinished();
    void streamSwitchMirror(int stream);
    void processCancelled();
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

    DownloadStream *createDownloadStream();
    void arrangeStreams();
    void bindStream(int streamIdx, int mirrorIdx);
    void connectStreamObject(int streamIdx);
    bool assignNextFile(int streamIdx);
    int getNextFileIndex();
    int getNextMirror(int streamIdx) const;
    // Why a stream leaves its mirror: after an error the mirror is marked
    // failed; a lost connection leaves it in the draw.
    enum class MirrorChange {
        MirrorFailed,
        ConnectionLost,
    };
    // Moves the stream to another mirror, or retires it when none is left;
    // its current file goes back to the pool.
    void changeStreamMirror(int streamIdx, MirrorChange reason);
    void retrieveSessionState();
    void onListPartFinished();
    void failListRequest(const QString &reason);
    void onListTimeout(int request);
    void onFileListRetrieved();
    bool checkAllFiles(const QString &path);
    void onFileChecked(int index, InstalledFileCheck::Result result);
    void onCheckFinished();
    void startDownloadBySessionState();
    bool isAnyStreamBound() const;
    void emitProgress();
    // Divides maxSpeed among the streams fetching a file right now.
    void shareMaxSpeed();
    void log(const QString &text);
    // The log line of a stream's failure, and its reason for streamFailed.
    void reportStreamError(int streamIdx, const QString &line, const QString &reason);
    void endSession(bool cancelled);

    InitialParameters parameters;
    Phase state = Phase::Connecting;
    QDir rootDir;
    QString proxy;
    int streamCount = 1;
    QVector<Mirror> mirrors;
    MarkedFileList fileList;
    std::vector<std::unique_ptr<DownloadStream>> streams;
    TransferSettings transferSettings;
    qint64 maxSpeed = 0;
    int checkedCount = 0;
    int checkThreads = 1;
    bool checking = false;
    std::unique_ptr<InstalledFileCheck> check;
    // Bytes of the files the check has found present so far.
    quint64 checkDone = 0;
    ProductListVerifier verifier;
    // Seconds within which the list, and then its signature, must arrive.
    int listTimeout = 300;
    // The list is fetched first, then its signature when a key is trusted.
    bool fetchingSignature = false;
    QString listPath; // where stream 0 stored the list
    bool listVerified = false;
    bool unsignedNoted = false;
    // Tells a time-out from one of an earlier request.
    int listRequest = 0;
    bool started = false;
    // Set once an ending signal has gone out; nothing is reported after it.
    bool ended = false;
};
