#include "app/unattendedupdate.h"

#include "app/consoleline.h"
#include "app/stopsignals.h"

#include "run/exitcode.h"
#include "run/progresslines.h"
#include "run/runstatus.h"
#include "run/updaterun.h"
#include "run/writeprobe.h"

#include <QCoreApplication>

#include <cstdio>

namespace
{
// The texts the window shows for the same cases, from its catalogue.
QString windowText(const char *text)
{
    return QCoreApplication::translate("MainWindow", text);
}

ExitCode exitCodeFor(RunFailure::Kind kind)
{
    switch (kind) {
    case RunFailure::Kind::UnusableKey:
        return ExitCode::Refused;
    case RunFailure::Kind::RefusedForSafety:
    case RunFailure::Kind::FileRefusedForSafety:
        return ExitCode::RefusedForSafety;
    case RunFailure::Kind::None:
    case RunFailure::Kind::MirrorsMissing:
    case RunFailure::Kind::NoTemporaryDirectory:
    case RunFailure::Kind::NoMirrorListed:
    case RunFailure::Kind::NoMirrorReachable:
    case RunFailure::Kind::DownloadDirectory:
    case RunFailure::Kind::NotEnoughSpace:
        return ExitCode::Cancelled;
    case RunFailure::Kind::InstallNoSpace:
    case RunFailure::Kind::InstallListUnreadable:
    case RunFailure::Kind::InstallFailed:
    case RunFailure::Kind::InstallStopped:
    case RunFailure::Kind::InstallNotDurable:
        break;
    }
    return ExitCode::Failed;
}
} // namespace

UnattendedUpdate::UnattendedUpdate(const UpdateRequest &request, const QString &rootPath,
                                   QObject *parent)
    : QObject(parent), run(new UpdateRun(request, rootPath, this))
{
    connect(run, &UpdateRun::message, this, [](const QString &text) { printLine(stdout, text); });
    auto *progress = new ProgressLines(run, this);
    connect(progress, &ProgressLines::line, this, [this](const QString &text) {
        printLine(stdout, text);
        run->log()->write(text);
    });
    // The exit code is known only once the event loop has ended.
    run->log()->holdSummary();
    auto *stops = new StopSignals(this);
    connect(stops, &StopSignals::received, this, &UnattendedUpdate::onStopSignal);
    connect(run, &UpdateRun::phaseChanged, this, [this](UpdateRun::Phase phase) {
        // Stopped while an old download was being removed: the new one is
        // stopped as soon as it exists, from the event loop, once it has begun.
        if (stopRequested && phase == UpdateRun::Phase::Connecting)
            QMetaObject::invokeMethod(
                this, [this] { run->cancel(); }, Qt::QueuedConnection);
    });
    connect(run, &UpdateRun::finished, this,
            [] { QCoreApplication::exit(exitCodeValue(ExitCode::Done)); });
    auto *status = new RunStatus(run, this);
    connect(run, &UpdateRun::cancelled, this, [status] {
        // What the window's box would say, and the reason it would not.
        printLine(stderr, windowText("Download cancelled. Push \"Details\" to check reasons."));
        printLine(stderr, status->text());
        QCoreApplication::exit(exitCodeValue(ExitCode::Cancelled));
    });
    connect(run, &UpdateRun::failed, this, [this](const QString &reason) {
        printLine(stderr, reason);
        QCoreApplication::exit(exitCodeValue(exitCodeFor(run->failure().kind)));
    });
}

void UnattendedUpdate::start()
{
    // Stopped before it began: nothing to keep.
    if (stopRequested) {
        QCoreApplication::exit(exitCodeValue(ExitCode::Cancelled));
        return;
    }
    switch (run->start()) {
    case UpdateRun::StartResult::Started:
    case UpdateRun::StartResult::AlreadyRunning:
        return;
    case UpdateRun::StartResult::MirrorsMissing:
    case UpdateRun::StartResult::NoTemporaryDirectory:
        printLine(stderr, run->refusal());
        break;
    case UpdateRun::StartResult::NotWritable:
        printLine(stderr, WriteProbe::refusalText(run->unwritableDirectory(), run->writeError()));
        break;
    case UpdateRun::StartResult::Refused:
        // An older version than the installed one: nobody here to confirm it.
        printLine(stderr, run->refusal());
        QCoreApplication::exit(exitCodeValue(ExitCode::Refused));
        return;
    case UpdateRun::StartResult::UnusableKey:
        // Before any request: a typo in a key never weakens the check.
        printLine(stderr, run->refusal());
        QCoreApplication::exit(exitCodeValue(exitCodeFor(run->failure().kind)));
        return;
    }
    QCoreApplication::exit(exitCodeValue(ExitCode::Cancelled));
}

void UnattendedUpdate::logEnd(int exitCode)
{
    flushConsole();
    run->log()->writeSummary(exitCode);
}

void UnattendedUpdate::onStopSignal(int signalNumber)
{
    const QString name = StopSignals::nameOf(signalNumber);
    // Written at once, with the lines before it: whoever sent the signal
    // may kill the program soon after.
    auto say = [this](const QString &text) {
        printLine(stdout, text);
        run->log()->write(text);
        flushConsole();
        run->log()->flush();
    };
    if (stopRequested) {
        say(tr("%1 received, the update is stopping already.").arg(name));
        return;
    }
    stopRequested = true;
    if (run->isInstalling()) {
        // As the window's close does: every file stays old or new.
        say(tr("%1 received: the install stops after the file under way.").arg(name));
        run->stopInstalling();
    } else if (run->isDownloading()) {
        say(tr("%1 received: the download stops, the next run resumes it.").arg(name));
        run->cancel();
    } else if (run->phase() == UpdateRun::Phase::RemovingOldDownload) {
        say(tr("%1 received: the update stops once the old download is removed.").arg(name));
    } else if (run->isRunning()) {
        // Installed already; only the download's files are being removed.
        say(tr("%1 received: the update is installed, the run ends by itself.").arg(name));
    } else {
        say(tr("%1 received: the update stops.").arg(name));
    }
}
