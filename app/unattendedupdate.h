#pragma once

#include "core/applicationfiles.h"
#include "run/updaterequest.h"

#include <QObject>
#include <QString>

class UpdateRun;

// An unattended update without any widget, for a machine without a display:
// the log on standard output, what stops it on standard error, and its end
// as the exit code of the event loop.
class UnattendedUpdate : public QObject
{
    Q_OBJECT

public:
    explicit UnattendedUpdate(const UpdateRequest &request,
                              const QString &rootPath = getAppRootPath(),
                              QObject *parent = nullptr);

    // Call from the running event loop; it ends once the run is over.
    void start();

private:
    UpdateRun *run;
};
