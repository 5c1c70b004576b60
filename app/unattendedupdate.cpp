#include "app/unattendedupdate.h"

#include "app/consoleline.h"

#include "run/exitcode.h"
#include "run/progresslines.h"
#include "run/runstatus.h"
#include "run/updaterun.h"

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
    connect(progress, &ProgressLines::line, this,
            [](const QString &text) { printLine(stdout, text); });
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
    switch (run->start()) {
    case UpdateRun::StartResult::Started:
    case UpdateRun::StartResult::AlreadyRunning:
        return;
    case UpdateRun::StartResult::MirrorsMissing:
    case UpdateRun::StartResult::NoTemporaryDirectory:
        printLine(stderr, run->refusal());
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
