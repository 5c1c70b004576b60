#pragma once

#include "run/ratemeter.h"
#include "run/resumedparts.h"
#include "run/updaterun.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>

// Progress of an unattended run as text lines for a log: while data flows at
// most one line every 5 s, and while anything is happening at least one every
// 30 s, so that a long file never means minutes without a line.
class ProgressLines : public QObject
{
    Q_OBJECT

public:
    static constexpr qint64 minimumGapMs = 5000;
    static constexpr qint64 maximumGapMs = 30000;

    explicit ProgressLines(UpdateRun *run, QObject *parent = nullptr);

    // "Downloading: 1.25 GiB of 4.00 GiB (31%), 12.5 MiB/s, about 3 min left,
    // 12 of 40 files"; a negative count of files or seconds leaves that out.
    static QString format(const QString &phase, quint64 done, quint64 total, double bytesPerSecond,
                          qint64 secondsLeft, int filesDone, int filesTotal);
    // Whether a line is due msSinceLine after the last one.
    static bool isDue(qint64 msSinceLine, bool moved);

signals:
    void line(const QString &text);

private:
    void onProgress(quint64 done, quint64 total);
    void onPhase(UpdateRun::Phase phase);
    void tick();

    UpdateRun *run;
    QTimer ticker;
    QElapsedTimer clock;
    RateMeter rate;
    // Parts on disk that a resumed download continues are no speed.
    ResumedParts resumedParts;
    QString phaseName;
    quint64 done = 0;
    quint64 total = 0;
    quint64 doneAtLine = 0;
    // Installing: files handled of those to install.
    int installedFiles = -1;
    int filesToInstall = -1;
    qint64 lineMs = 0;
};
