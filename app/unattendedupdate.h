#pragma once

#include "core/applicationfiles.h"
#include "run/updaterequest.h"

#include <QObject>
#include <QString>

class UpdateRun;

// An unattended update without any widget, for a machine without a display:
// the log on standard output, what stops it on standard error, and its end
// as the exit code of the event loop. A stop signal ends it as a cancellation.
class UnattendedUpdate : public QObject
{
    Q_OBJECT

public:
    explicit UnattendedUpdate(const UpdateRequest &request,
                              const QString &rootPath = getAppRootPath(),
                              QObject *parent = nullptr);

    // Call from the running event loop; it ends once the run is over.
    void start();
    // The log's summary, with the exit code of the event loop.
    void logEnd(int exitCode);

private:
    // SIGTERM, SIGINT, SIGHUP: ends the run as a cancellation, or an
    // install after the file under way.
    void onStopSignal(int signalNumber);

    UpdateRun *run;
    bool stopRequested = false;
};
