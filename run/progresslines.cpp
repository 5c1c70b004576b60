/*
 * Turns the signals of an UpdateRun into log lines. onProgress() and onPhase() record the figures,
 * feed the rate and switch the ticker; tick(), run once a second, asks isDue() and emits what
 * format() builds. The rate, the resumed parts and the file counts belong to one phase, so
 * onPhase() starts them afresh.
 */
#include "run/progresslines.h"

#include "core/sizeformat.h"
#include "download/productdownloadsession.h"

ProgressLines::ProgressLines(UpdateRun *run, QObject *parent) : QObject(parent), run(run)
{
    ticker.setInterval(1000);
    connect(&ticker, &QTimer::timeout, this, &ProgressLines::tick);
    connect(run, &UpdateRun::progress, this, &ProgressLines::onProgress);
    connect(run, &UpdateRun::phaseChanged, this, &ProgressLines::onPhase);
    connect(run, &UpdateRun::fileProgress, this, [this](int filesDone, int filesTotal) {
        installedFiles = filesDone;
        filesToInstall = filesTotal;
    });
    clock.start();
}

bool ProgressLines::isDue(qint64 msSinceLine, bool moved)
{
    // 7 s after the last line another is due if bytes have moved, but not if they stand still;
    // then it takes 30 s.
    return msSinceLine >= (moved ? minimumGapMs : maximumGapMs);
}

QString ProgressLines::format(const QString &phase, quint64 done, quint64 total,
                              double bytesPerSecond, qint64 secondsLeft, int filesDone,
                              int filesTotal)
{
    QString text = tr("%1: %2 of %3")
                       .arg(phase, SizeFormat::binary(done), SizeFormat::binary(total));
    // The division rounds down, so 100% appears only once done has reached total. A total of 0
    // gets no percentage, which also avoids dividing by zero.
    if (total > 0)
        text += tr(" (%1%)").arg(done >= total ? 100 : done * 100 / total);
    text += tr(", %1/s").arg(SizeFormat::binary(quint64(bytesPerSecond)));
    if (secondsLeft >= 0) {
        // Minutes are rounded up: 61 s gives 2 min and 3540 s gives 59 min, while 3541 s gives 60
        // and is shown as 1 h 0 min.
        const qint64 minutes = (secondsLeft + 59) / 60;
        if (secondsLeft < 60)
            text += tr(", about %1 s left").arg(secondsLeft);
        else if (minutes < 60)
            text += tr(", about %1 min left").arg(minutes);
        else
            text += tr(", about %1 h %2 min left").arg(minutes / 60).arg(minutes % 60);
    }
    if (filesTotal >= 0)
        text += tr(", %1 of %2 files").arg(filesDone).arg(filesTotal);
    return text;
}

void ProgressLines::onProgress(quint64 doneNow, quint64 totalNow)
{
    done = doneNow;
    total = totalNow;
    const ProductDownloadSession *session = run->downloadSession();
    // Parts taken up from disk must be discounted before the sample below, or their bytes would
    // count as speed.
    if (session && run->phase() == UpdateRun::Phase::Downloading)
        rate.discount(resumedParts.takenUp(*session));
    rate.sample(clock.elapsed(), done);
}

void ProgressLines::onPhase(UpdateRun::Phase phase)
{
    switch (phase) {
    case UpdateRun::Phase::Checking:
        phaseName = tr("Checking");
        break;
    case UpdateRun::Phase::Downloading:
        phaseName = tr("Downloading");
        break;
    case UpdateRun::Phase::Installing:
        phaseName = tr("Installing");
        break;
    case UpdateRun::Phase::Idle:
    case UpdateRun::Phase::RemovingOldDownload:
    case UpdateRun::Phase::Finished:
    case UpdateRun::Phase::Cancelled:
    case UpdateRun::Phase::Failed:
        // These phases give no lines; the ticker starts again with the next phase that does.
        ticker.stop();
        return;
    case UpdateRun::Phase::Connecting:
    case UpdateRun::Phase::FetchingList:
        phaseName = tr("Connecting");
        break;
    }
    // Each phase counts its own amount from zero.
    rate.reset();
    resumedParts.clear();
    if (phase == UpdateRun::Phase::Downloading && run->downloadSession())
        resumedParts.survey(*run->downloadSession());
    // Negative counts make format() leave out the files until fileProgress brings real ones.
    installedFiles = -1;
    filesToInstall = -1;
    doneAtLine = 0;
    // A ticker still running from the phase before keeps its lineMs, so the gap between lines
    // holds across phases. A fresh start counts from now, which puts the first line at least 5 s
    // away.
    if (!ticker.isActive()) {
        lineMs = clock.elapsed();
        ticker.start();
    }
}

void ProgressLines::tick()
{
    const qint64 now = clock.elapsed();
    // Sampled here as well as in onProgress(), so that a stall reaches the rate even though no
    // progress signal comes.
    rate.sample(now, done);
    // Before the sizes are known there is nothing to tell.
    if (total == 0)
        return;
    const bool moved = done != doneAtLine;
    if (!isDue(now - lineMs, moved))
        return;
    // Set only when a line is really due, as both values describe the last line and not the last
    // tick.
    lineMs = now;
    doneAtLine = done;
    int filesDone = -1;
    int filesTotal = -1;
    const ProductDownloadSession *session = run->downloadSession();
    if (session && run->phase() == UpdateRun::Phase::Downloading) {
        filesDone = session->fileMarks().downloadedCount;
        filesTotal = session->fileMarks().getSize();
    } else if (run->phase() == UpdateRun::Phase::Installing) {
        filesDone = installedFiles;
        filesTotal = filesToInstall;
    }
    // Without a byte since the last line no time left is worth telling.
    const qint64 left = total <= done                        ? 0
                        : moved && rate.bytesPerSecond() > 0 ? rate.secondsLeft(total - done)
                                                             : -1;
    // left is 0 once done has reached total, and -1 while nothing moved or the rate is zero;
    // format() then shows the speed but no time left.
    emit line(format(phaseName, done, total, rate.bytesPerSecond(), left, filesDone, filesTotal));
}
