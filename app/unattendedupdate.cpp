#include "app/unattendedupdate.h"

#include "app/consoleline.h"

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
    connect(run, &UpdateRun::failed, this, [](const QString &reason) {
        printLine(stderr, reason);
        QCoreApplication::exit(exitCodeValue(ExitCode::Failed));
    });
}

void UnattendedUpdate::start()
{
    switch (run->start()) {
    case UpdateRun::StartResult::Started:
    case UpdateRun::StartResult::AlreadyRunning:
        return;
    case UpdateRun::StartResult::MirrorsMissing:
        printLine(stderr,
                  windowText("%1 is missing, cannot proceed.").arg(QStringLiteral("mirrors.ini")));
        break;
    case UpdateRun::StartResult::NoTemporaryDirectory:
        printLine(stderr, windowText("Unable to get temp directory."));
        break;
    case UpdateRun::StartResult::NotWritable:
        printLine(stderr, WriteProbe::refusalText(run->unwritableDirectory(), run->writeError()));
        break;
    case UpdateRun::StartResult::Refused:
        // An older version than the installed one: nobody here to confirm it.
        printLine(stderr, run->refusal());
        QCoreApplication::exit(exitCodeValue(ExitCode::Refused));
        return;
    }
    QCoreApplication::exit(exitCodeValue(ExitCode::Cancelled));
}
