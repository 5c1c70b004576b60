#pragma once

#include "transfer/digestingfile.h"
#include "transfer/downloadstreamtypes.h"
#include "transfer/transfersettings.h"

#include <QDir>
#include <QFile>
#include <QObject>
#include <QString>
#include <QUrl>

#include <memory>

class CurlConnection;
class QTimer;
class WriteBehind;

// One connection to one mirror that fetches one file at a time, retries a
// failed request after a pause and checks length and checksum.
class SingleFileDownloadStream : public QObject
{
    Q_OBJECT

public:
    enum class Protocol {
        Ftp,
        Http,
    };
    Q_ENUM(Protocol)

    explicit SingleFileDownloadStream(const QString &localRoot);
    ~SingleFileDownloadStream() override;

    virtual Protocol protocol() const = 0;
    virtual StreamState getState() const;
    // Connects to the mirror at url. A proxy text that names no usable proxy
    // fails the connection rather than going direct.
    void initiateConnection(const QUrl &url, const QString &proxy, int retries, int timeout);
    virtual void getFile(const QString &path, const QString &checksum, qint64 size);
    // Fetches bytes [offset, end) of the file at path into the download copy
    // at their offset, beside other streams that fetch other parts of it.
    // fileFinished() once the part is written and synced; no checksum (the
    // whole file's is checked when the last part is in).
    void getSegment(const QString &path, qint64 offset, qint64 end);
    // True while the current request is a part of a file.
    bool isSegment() const { return segmentEnd > 0; }
    // Bytes of the current part, from its offset on, written and synced.
    qint64 segmentSynced() const { return file && isSegment() ? file->syncedBytes() : 0; }
    qint64 segmentWritten() const { return file && isSegment() ? file->writtenBytes() : 0; }
    // The last part failed because the mirror sends files only whole.
    bool partRefused() const { return segmentRefused; }
    virtual QString getDestFilePath() const;
    virtual void getProgress(quint64 *done, quint64 *total) const;
    virtual void cancel();
    // As cancel(), but a file that may be resumed (see resumable()) keeps
    // the bytes written so far, so that a move to another mirror goes on
    // from there; a part of a file (getSegment) is always kept.
    void cancelKeepingPart();

    // Applies to the next connection made by initiateConnection.
    void setTransferSettings(const TransferSettings &settings);
    // Bytes per second this stream may receive (0: no limit), from now on,
    // also in the transfer under way.
    void setReceiveSpeedLimit(qint64 bytesPerSecond);
    // True while a file is being fetched (not in the pause before a retry).
    bool isReceiving() const;
    // Appended to the local name of the files fetched from now on, so that
    // a second copy of a file fetched at the same time never writes into
    // the first; empty for the name the file has on the mirror.
    void setLocalSuffix(const QString &suffix) { localSuffix = suffix; }

signals:
    void stateChanged(StreamState state);
    void message(QString text);
    void failedToConnect(QString text);
    void connected();
    void disconnected();
    void progressCount(qint64 done, qint64 total);
    void fileFinished();
    void fileError(StreamError kind, QString text);
    // A failed request is repeated as the given attempt after a pause.
    void retryScheduled(int attempt, int retries, int seconds);

public slots:
    void onRequestFinished(int requestId, bool error);
    void onDataTransferProgress(qint64 done, qint64 total);
    void emitFileFinished();
    void onRepeatDownloadAttempt();

protected:
    // Creates the protocol's connection, hands it to adoptConnection and
    // queues the requests that connect and log in to url.
    virtual void openConnection(const QUrl &url) = 0;
    // Takes over a new connection: its reports, the transfer settings and
    // the proxy.
    void adoptConnection(CurlConnection *created);
    int createFileRequest(const QString &remotePath, DownloadSink *sink);
    // The most bytes the current file may receive: its length, which without
    // a checksum is only a cap; 0 without a checksum for no limit (-1).
    qint64 receiveLimit() const
    {
        return expectedChecksum.isEmpty() && expectedSize <= 0 ? -1 : expectedSize - resumeOffset;
    }
    bool internalInitDownloadParams(const QUrl &url, const QString &proxy, int retries,
                                    int timeout);
    QString prepareGetFile(const QString &path, const QString &checksum, qint64 size, bool newFile);
    // fromEventLoop: called from the event loop, not from a transfer's
    // callback, so a finished file is reported at once.
    bool finalCheckCurrentFile(bool fromEventLoop = false);
    void handleConnectError(const QString &errorText);
    void handleFileRequestError(const QString &errorText);
    // Writing the local file failed (disk full, no permission): LocalFile,
    // without further attempts.
    void handleLocalWriteError(const QString &errorText);
    void setState(StreamState s);
    // Single-shot timer of the retry pause; cancel() stops it.
    QTimer &retryTimer();
    // fileFinished() on the next turn of the event loop, unless cancel()
    // comes first (finishToken no longer token).
    void reportFinishedLater(quint64 token);
    // Connected again, and fileFinished() now or from the event loop.
    void reportFinished(bool fromEventLoop);

    StreamState state = StreamState::Unconnected;
    QDir localRoot;
    QUrl url;
    int retries = 5;
    int timeout = 30;
    QUrl proxyUrl;
    // Why the proxy text cannot be used; empty when it can.
    QString proxyError;
    QString currentPath;
    QString destFilePath;
    QString localSuffix;
    // Keeps the checksum of what the transfer writes, for the final check.
    std::unique_ptr<DigestingFile> file;
    QString expectedChecksum;
    qint64 expectedSize = 0;
    qint64 bytesDone = 0;
    int hostRequestId = -1;
    int loginRequestId = -1;
    int fileRequestId = -1;
    int attempt = 0;
    TransferSettings transferSettings;

private:
    WriteBehind &writer();
    bool creationFailed();
    void onWriterDrained();
    // The first body byte of the current file is about to be stored.
    void onBodyStarts(qint64 offset, const QByteArray &validator);
    // After a range was refused, or a resumed file turned out wrong: the
    // same attempt again, from the first byte.
    void restartWhole();
    // The file may be continued by a later run, so its version is noted.
    bool resumable() const;
    // Sends the request of the current part (getSegment), from its start.
    void requestSegment();
    // The part has arrived: its length is checked, then it is reported.
    bool finishSegment(bool fromEventLoop);
    // Stops the transfer; removeFile: the local file goes too.
    void stop(bool removeFile);

    // Owned; goes before the output file it writes into.
    CurlConnection *connection = nullptr;
    // Writes and hashes large files off the event loop; made for the first.
    std::unique_ptr<WriteBehind> writeBehindWorker;
    // The transfer has ended; the worker still writes its last bytes.
    bool awaitingWrites = false;
    // Bytes of the current file that an earlier run left and that are not
    // fetched again; 0 when the file is fetched whole.
    qint64 resumeOffset = 0;
    // The mirror sent the whole file for a range, or the rest did not fit
    // the bytes on disk: no more ranges for it.
    bool rangeRefused = false;
    // The version of the bytes on disk, sent with the range (If-Range).
    QByteArray resumeValidator;
    // The part being fetched (getSegment): its offset and end; 0 and 0
    // while a whole file is fetched.
    qint64 segmentStart = 0;
    qint64 segmentEnd = 0;
    bool segmentRefused = false;
    QTimer *retryTimerObject = nullptr;
    // Tells the pending report of a finished file from one cancel() revoked.
    quint64 finishToken = 0;
};
