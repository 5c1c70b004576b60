/*
 * Turns the signals of an update run into state and that state into one line of text. The handlers
 * store what they are told and, except for a single stream's failure, go on to update(), which
 * feeds the speed meter and either composes the line and emits changed() or, with nobody
 * connected, marks it stale for text() to compose later. A one-second timer calls update() as well
 * while a phase is active. Two amounts are kept apart: reported follows the run, while done and
 * total are what is shown and may be held after a cancellation. All moments are compared on the
 * clock of now().
 */
#include "run/runstatus.h"

#include "core/passwordredaction.h"
#include "core/sizeformat.h"
#include "download/productdownloadsession.h"

#include <QLocale>
#include <QMetaMethod>
#include <QUrl>

namespace
{
// A time left is shown once the download has run this long.
constexpr qint64 estimateAfterMs = 5000;
// Silence of this length is reported as such.
constexpr qint64 stallShownAfterMs = 5000;
// A time left is not shown after this long without a byte.
constexpr qint64 estimateDropsAfterMs = 2000;
// How long the line names a mirror given up.
constexpr qint64 abandonShownMs = 5000;

// The phases in which silence is counted and retry or mirror messages may show.
bool transfers(UpdateRun::Phase phase)
{
    return phase == UpdateRun::Phase::Connecting || phase == UpdateRun::Phase::FetchingList ||
           phase == UpdateRun::Phase::Downloading;
}
} // namespace

RunStatus::RunStatus(UpdateRun *run, QObject *parent)
    : QObject(parent), run(run), current(run->phase())
{
    // Started before compose() below reads it through now().
    monotonic.start();
    connect(run, &UpdateRun::phaseChanged, this, &RunStatus::onPhase);
    connect(run, &UpdateRun::progress, this, &RunStatus::onProgress);
    connect(run, &UpdateRun::streamFailed, this, &RunStatus::onStreamFailed);
    connect(run, &UpdateRun::retrying, this, &RunStatus::onRetrying);
    connect(run, &UpdateRun::mirrorAbandoned, this, &RunStatus::onMirrorAbandoned);
    connect(run, &UpdateRun::failed, this, &RunStatus::onFailed);
    connect(run, &UpdateRun::fileProgress, this, &RunStatus::onFileProgress);
    // Silence, a retry's countdown and the speed change without a report.
    tick.setInterval(1000);
    connect(&tick, &QTimer::timeout, this, &RunStatus::update);
    // Gives text() an answer before the first signal.
    line = compose();
}

// Moments already stored are not converted, so a clock has to be set before the run reports
// anything.
void RunStatus::setClock(std::function<qint64()> testClock)
{
    clock = std::move(testClock);
}

qint64 RunStatus::now() const
{
    return clock ? clock() : monotonic.elapsed();
}

void RunStatus::onPhase(UpdateRun::Phase phase)
{
    current = phase;
    phaseStarted = now();
    // Silence counts from the start of the phase; otherwise a long check would show as missing
    // data once the download begins.
    lastData = phaseStarted;
    if (phase == UpdateRun::Phase::Connecting) {
        // A new start: what the last one said is over.
        failure.clear();
        lastError.clear();
        cancelRequested = false;
        rate.reset();
        retryAt = -1;
        abandonedAt = -1;
    }
    if (phase == UpdateRun::Phase::Downloading) {
        // Surveyed on entering the phase, so that onProgress() can tell the bytes taken from disk
        // from those transferred.
        if (const ProductDownloadSession *session = run->downloadSession())
            resumedParts.survey(*session);
    } else {
        resumedParts.clear();
    }
    // Until the resumed download reaches it, or the install begins.
    if (phase == UpdateRun::Phase::Cancelled)
        holding = true;
    else if (!transfers(phase) && phase != UpdateRun::Phase::Checking)
        holding = false;
    // Clears the counts and the stop request of an earlier install.
    if (phase == UpdateRun::Phase::Installing) {
        installedFiles = 0;
        filesToInstall = 0;
        stopRequested = false;
    }
    if (transfers(phase) || phase == UpdateRun::Phase::Checking ||
        phase == UpdateRun::Phase::Installing)
        tick.start();
    else
        tick.stop();
    update();
}

void RunStatus::onProgress(quint64 doneBytes, quint64 totalBytes)
{
    const qint64 t = now();
    // Compared before reported is overwritten below. A new total counts as a sign of life too, but
    // only more bytes end the retry message.
    if (doneBytes > reported || totalBytes != total)
        lastData = t;
    if (doneBytes > reported)
        retryAt = -1;
    reported = doneBytes;
    // What reconnecting and the list report is not the files' amount; the
    // check and the download release the hold once they have reached it.
    const bool aboutTheList =
        current == UpdateRun::Phase::Connecting || current == UpdateRun::Phase::FetchingList;
    // With 600 of 1000 held, a report of 200 of 1000 leaves 600 on show; one of 600 of 1000, or
    // one with another total, releases the hold.
    if (holding && !aboutTheList && (totalBytes != total || doneBytes >= done))
        holding = false;
    if (!holding) {
        done = doneBytes;
        total = totalBytes;
    }
    if (current == UpdateRun::Phase::Downloading) {
        // Must come before the sample: if a stream takes up a part of 5 MB and the amount goes
        // from 0 to 5.1 MB, the older samples are raised by 5 MB and only 0.1 MB reads as speed.
        // The sample takes the reported amount, since a held one would stand still.
        if (const ProductDownloadSession *session = run->downloadSession())
            rate.discount(resumedParts.takenUp(*session));
        rate.sample(t, doneBytes);
    } else {
        // Amounts reported outside the download, such as those of the check, must not count as
        // speed.
        rate.reset();
    }
    emit amountChanged(done, total);
    update();
}

void RunStatus::onStreamFailed(int, const QString &reason)
{
    // The last error in one line, for a run that stops without one of its own.
    lastError = withoutUrlPasswords(reason.simplified());
}

void RunStatus::onRetrying(int, int attempt, int retries, int seconds)
{
    retryAttempt = attempt;
    retryCount = retries;
    // Kept as a moment, not a length, so that compose() can count down: 5 seconds announced at
    // 10000 gives 15000. A later announcement, from whichever stream, replaces this one.
    retryAt = now() + qint64(seconds) * 1000;
    update();
}

void RunStatus::onMirrorAbandoned(const QString &from, const QString &to)
{
    abandonedMirror = withoutUrlPasswords(from);
    nextMirror = withoutUrlPasswords(to);
    abandonedAt = now();
    update();
}

void RunStatus::onFailed(const QString &reason)
{
    // simplified() folds line breaks into spaces, which keeps the status to one line.
    failure = withoutUrlPasswords(reason.simplified());
    update();
}

void RunStatus::noteStopRequested()
{
    stopRequested = true;
    update();
}

void RunStatus::onFileProgress(int filesDone, int filesTotal)
{
    installedFiles = filesDone;
    filesToInstall = filesTotal;
    update();
}

void RunStatus::update()
{
    // A sample each second lets the speed fall while nothing arrives.
    if (current == UpdateRun::Phase::Downloading)
        rate.sample(now(), reported);
    // An unattended run asks for the line only at its end: composing it for
    // every report of every file would cost more than the report.
    if (!isSignalConnected(QMetaMethod::fromSignal(&RunStatus::changed))) {
        stale = true;
        return;
    }
    const QString composed = compose();
    stale = false;
    // While the timer runs, changed() goes out even for an equal line, because the speed and
    // amounts a listener reads may have moved without changing the text.
    if (composed == line && !tick.isActive())
        return;
    line = composed;
    emit changed();
}

QString RunStatus::text() const
{
    // Composes at most once per update(), however often the text is asked for.
    if (stale) {
        line = compose();
        stale = false;
    }
    return line;
}

qint64 RunStatus::bytesPerSecond() const
{
    if (current != UpdateRun::Phase::Downloading)
        return 0;
    return static_cast<qint64>(rate.bytesPerSecond());
}

qint64 RunStatus::secondsLeft() const
{
    // The test of total against done also protects the unsigned subtraction below from wrapping
    // around. With 30 MB left at 2 MB/s the result is 15.
    if (current != UpdateRun::Phase::Downloading || total <= done ||
        now() - phaseStarted < estimateAfterMs || now() - lastData >= estimateDropsAfterMs ||
        rate.bytesPerSecond() <= 0)
        return -1;
    return rate.secondsLeft(total - done);
}

int RunStatus::percent() const
{
    if (total == 0)
        return -1;
    // Rounds down, so 999 of 1000 is 99 and 100 appears only when all is there; qMin keeps an
    // amount beyond the total at 100.
    return static_cast<int>(qMin<quint64>(done, total) * 100 / total);
}

int RunStatus::filesDone() const
{
    // The install counts its own files; in other phases the session's marks are counted, or 0
    // without a session.
    if (current == UpdateRun::Phase::Installing)
        return installedFiles;
    const ProductDownloadSession *session = run->downloadSession();
    return session ? session->fileMarks().downloadedCount : 0;
}

int RunStatus::filesTotal() const
{
    if (current == UpdateRun::Phase::Installing)
        return filesToInstall;
    const ProductDownloadSession *session = run->downloadSession();
    return session ? session->fileMarks().getSize() : 0;
}

qint64 RunStatus::secondsWithoutData() const
{
    if (!transfers(current))
        return 0;
    // Whole seconds, rounded down: 5999 ms gives 5.
    return (now() - lastData) / 1000;
}

QString RunStatus::mirrorText() const
{
    const ProductDownloadSession *session = run->downloadSession();
    if (!session)
        return QString();
    // The mirror of the first stream stands for all of them. An index outside the list gives an
    // empty text, and compose() then names no mirror.
    const int mirror = session->getStreamMirrorIndex(0);
    if (mirror < 0 || mirror >= session->getMirrors().size())
        return QString();
    // Only the host is shown, which leaves out any user name, password or path in the URL.
    const QUrl url(session->getMirrors().at(mirror).url);
    return tr("mirror %1 of %2 (%3)")
        .arg(mirror + 1)
        .arg(session->getMirrors().size())
        .arg(url.host());
}

// The first case that applies wins: a retry, then a mirror given up, then silence, and only then
// the plain text of the phase.
QString RunStatus::compose() const
{
    const qint64 t = now();
    // The countdown rounds up, so 1200 ms left shows as 2 s. The message stays one second past the
    // moment, at 0 s, unless new bytes clear retryAt earlier.
    if (retryAt >= 0 && t < retryAt + 1000 && transfers(current))
        return tr("Retrying (attempt %1 of %2 in %3 s)")
            .arg(retryAttempt)
            .arg(retryCount)
            .arg(qMax<qint64>(0, (retryAt - t + 999) / 1000));
    if (abandonedAt >= 0 && t - abandonedAt < abandonShownMs && transfers(current))
        return tr("Mirror %1 does not answer, continuing with %2").arg(abandonedMirror, nextMirror);
    const qint64 silent = secondsWithoutData();
    const ProductDownloadSession *session = run->downloadSession();
    // Connecting is left out although it transfers, so its own text stays however long it takes.
    if (silent * 1000 >= stallShownAfterMs &&
        (current == UpdateRun::Phase::Downloading || current == UpdateRun::Phase::FetchingList)) {
        const int limit = session ? session->getTransferSettings().stallTimeout : 0;
        return tr("No data for %1 s, waiting for the stall limit (%2 s)").arg(silent).arg(limit);
    }

    switch (current) {
    case UpdateRun::Phase::Idle:
        return tr("Ready to update to version %1.").arg(run->version());
    case UpdateRun::Phase::RemovingOldDownload:
        return tr("Removing the files of an earlier download...");
    case UpdateRun::Phase::Connecting: {
        const QString mirror = mirrorText();
        return mirror.isEmpty() ? tr("Connecting...") : tr("Connecting to %1...").arg(mirror);
    }
    case UpdateRun::Phase::FetchingList:
        return tr("Fetching the file list...");
    case UpdateRun::Phase::Checking:
        return tr("Checking installed files (%1 of %2)")
            .arg(session ? session->getCheckedCount() : 0)
            .arg(filesTotal());
    case UpdateRun::Phase::Downloading: {
        const QString files = tr("Downloading: %1 of %2 files").arg(filesDone()).arg(filesTotal());
        const qint64 left = secondsLeft();
        if (left < 0)
            return files;
        return tr("%1, about %2 left").arg(files, durationText(left));
    }
    case UpdateRun::Phase::Installing:
        if (stopRequested)
            return tr("Stopping after the file being installed (%1 of %2)...")
                .arg(installedFiles)
                .arg(filesToInstall);
        return tr("Installing (%1 of %2)").arg(installedFiles).arg(filesToInstall);
    case UpdateRun::Phase::Finished:
        return tr("Finished: version %1 is installed.").arg(run->version());
    case UpdateRun::Phase::Cancelled:
        // The run's own reason comes first. Without one, a cancellation somebody asked for, or one
        // with no stream error before it, offers to resume; otherwise the last stream error is
        // given as the cause.
        if (!run->stopReason().isEmpty())
            return tr("Stopped: %1").arg(run->stopReason());
        if (cancelRequested || lastError.isEmpty())
            return tr("Cancelled. \"Resume\" continues the download.");
        return tr("Stopped: %1").arg(lastError);
    case UpdateRun::Phase::Failed:
        return tr("Failed: %1").arg(failure.isEmpty() ? lastError : failure);
    }
    return QString();
}

// Uses the amounts shown, held ones included. The speed is there even at 0, while percentage, time
// left and files are left out as long as they are unknown.
QString RunStatus::progressLine() const
{
    QString text = tr("%1 of %2").arg(SizeFormat::decimal(done), SizeFormat::decimal(total));
    if (percent() >= 0)
        text += tr(" (%1%)").arg(percent());
    text += tr(", %1/s").arg(SizeFormat::decimal(static_cast<quint64>(bytesPerSecond())));
    const qint64 left = secondsLeft();
    if (left >= 0)
        text += tr(", about %1 left").arg(durationText(left));
    if (filesTotal() > 0)
        text += tr(", %1 of %2 files").arg(filesDone()).arg(filesTotal());
    return text;
}

QString RunStatus::durationText(qint64 seconds)
{
    if (seconds < 60)
        return tr("%1 s").arg(seconds);
    if (seconds < 3600)
        return tr("%1 min %2 s").arg(seconds / 60).arg(seconds % 60);
    // Seconds are dropped from an hour on: 3899 gives 1 h, and the remaining 299 s give 4 min.
    return tr("%1 h %2 min").arg(seconds / 3600).arg(seconds % 3600 / 60);
}
