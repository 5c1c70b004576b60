#pragma once

#include "run/ratemeter.h"
#include "run/resumedparts.h"
#include "run/updaterun.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>

// Turns what an UpdateRun reports into one line that names the phase and
// what is left ("Downloading: 3 of 12 files, about 2 min left"), and keeps
// the current speed as a moving average over the last seconds. The window
// shows it under the progress bar; an unattended run prints its progress.
class RunStatus : public QObject
{
    Q_OBJECT

public:
    explicit RunStatus(UpdateRun *run, QObject *parent = nullptr);

    QString text() const;
    UpdateRun::Phase phase() const { return current; }
    // Bytes per second over the last few seconds; 0 when nothing flows.
    qint64 bytesPerSecond() const;
    // Seconds left at the current speed, or -1 while that is no estimate
    // worth showing (too early, or nothing flows).
    qint64 secondsLeft() const;
    // The amount shown: after a cancellation it stays until the resumed
    // download has reached it again, so that resuming never shows less
    // than was there.
    quint64 bytesDone() const { return done; }
    quint64 bytesTotal() const { return total; }
    // Whole percent of the download, or -1 before the size is known.
    int percent() const;
    int filesDone() const;
    int filesTotal() const;
    // Seconds since bytes last arrived in a phase that transfers.
    qint64 secondsWithoutData() const;
    // The person asked to stop: a cancellation then is no failure.
    void noteCancelRequested() { cancelRequested = true; }
    bool wasCancelRequested() const { return cancelRequested; }
    // The person asked to stop installing after the file under way.
    void noteStopRequested();

    // One line for scripts: amounts, percentage, speed, time left, files.
    QString progressLine() const;

    // "2 min 5 s", "1 h 4 min", "40 s".
    static QString durationText(qint64 seconds);

    // Milliseconds of a monotonic clock; tests may set their own.
    void setClock(std::function<qint64()> clock);
    qint64 now() const;

signals:
    void changed();
    // The amount shown changed (bytesDone(), bytesTotal()).
    void amountChanged(quint64 done, quint64 total);

private:
    void onPhase(UpdateRun::Phase phase);
    void onProgress(quint64 doneBytes, quint64 totalBytes);
    void onStreamFailed(int stream, const QString &reason);
    void onRetrying(int stream, int attempt, int retries, int seconds);
    void onMirrorAbandoned(const QString &from, const QString &to);
    void onFailed(const QString &reason);
    void onFileProgress(int filesDone, int filesTotal);
    void update();
    QString compose() const;
    QString mirrorText() const;

    UpdateRun *run;
    UpdateRun::Phase current;
    QTimer tick;
    std::function<qint64()> clock;
    QElapsedTimer monotonic;
    mutable QString line;
    // Nothing shows the line as it changes: it is composed when asked for.
    mutable bool stale = false;
    quint64 done = 0;
    quint64 total = 0;
    // The amount as last reported, which the speed and silence go by.
    quint64 reported = 0;
    // The amount shown at a cancellation is held over the resume.
    bool holding = false;
    // The moving average of the download's speed.
    RateMeter rate;
    ResumedParts resumedParts;
    qint64 phaseStarted = 0;
    qint64 lastData = 0;
    QString lastError;
    QString failure;
    bool cancelRequested = false;
    bool stopRequested = false;
    // Files installed of those to install.
    int installedFiles = 0;
    int filesToInstall = 0;
    // The latest retry announced, until the attempt starts.
    int retryAttempt = 0;
    int retryCount = 0;
    qint64 retryAt = -1;
    // The mirror given up last and the one taken instead, shown a while.
    QString abandonedMirror;
    QString nextMirror;
    qint64 abandonedAt = -1;
};
