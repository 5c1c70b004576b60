/*
 * Keeps jobs in a static list until an application object exists, then hands them to its event
 * loop. runWhenApplicationRuns fills the list, and postPendingJobs empties it, called either by Qt
 * while an application is constructed or directly when one is there already.
 */
#include "tests/support/applicationstart.h"

#include <QCoreApplication>
#include <QList>

#include <utility>

namespace
{
QList<std::function<void()>> &pendingJobs()
{
    static QList<std::function<void()>> jobs;
    return jobs;
}

// Swapping in an empty list before posting means a job is not posted again for a later
// application.
void postPendingJobs()
{
    // The application is still being built: its loop runs the jobs later.
    const QList<std::function<void()>> jobs = std::exchange(pendingJobs(), {});
    for (const std::function<void()> &job : jobs)
        QMetaObject::invokeMethod(QCoreApplication::instance(), job, Qt::QueuedConnection);
}
} // namespace

void runWhenApplicationRuns(std::function<void()> job)
{
    // Registered once per process, because Qt calls the routine for each application object
    // created afterwards.
    static const bool routineAdded = [] {
        qAddPreRoutine(postPendingJobs);
        return true;
    }();
    Q_UNUSED(routineAdded);

    pendingJobs().append(std::move(job));
    if (QCoreApplication::instance())
        postPendingJobs();
}
