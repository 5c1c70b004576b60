/*
 * Runs DeltaDecoder::decode() on a small thread pool, lets a semaphore counted in MiB decide how
 * many jobs run together, and posts each result back to the applier's thread. A job keeps the
 * cancel flag that was current when it was queued. cancel() sets that flag, waits for the pool to
 * drain and only then puts a new flag in place for later jobs.
 */
#include "download/deltaapplier.h"

#include "core/ownfilemodes.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QPointer>
#include <QSemaphoreReleaser>
#include <QThread>

#include <cerrno>
#include <cstring>

DeltaApplier::DeltaApplier(QObject *parent)
    : QObject(parent), cancelled(std::make_shared<std::atomic<bool>>(false))
{
    pool.setMaxThreadCount(qBound(1, QThread::idealThreadCount() / 2, 4));
}

DeltaApplier::~DeltaApplier()
{
    cancel();
}

void DeltaApplier::apply(int tag, const DeltaDecoder::Job &job)
{
    const std::shared_ptr<std::atomic<bool>> flag = cancelled;
    const QPointer<DeltaApplier> self(this);
    const qint64 mib = qMax(QFileInfo(job.base).size(), job.targetSize) >> 20;
    // The cap lets a job that outweighs the budget acquire it at all: 10 MiB weighs 21 of the 256,
    // while 200 MiB would weigh 401 and takes all 256.
    const int weight = int(qMin<qint64>(memoryBudgetMib, 2 * mib + 1));
    QSemaphore *shared = &budget;
    pool.start([self, flag, tag, job, weight, shared] {
        // Waits its turn in the budget; a cancel ends the wait.
        while (!shared->tryAcquire(weight, 50)) {
            if (flag->load())
                return;
        }
        const QSemaphoreReleaser release(shared, weight);
        if (flag->load())
            return;
        QElapsedTimer timer;
        timer.start();
        QString reason;
        if (!makePrivateDirectories(QFileInfo(job.output).path()))
            reason = QStringLiteral("cannot make the directory of %1: %2")
                         .arg(job.output, QString::fromLocal8Bit(std::strerror(errno)));
        else
            reason = DeltaDecoder::decode(job, *flag);
        const qint64 ms = timer.elapsed();
        // The owner waits for this thread before it goes, so self is alive.
        QMetaObject::invokeMethod(
            self.data(),
            [self, flag, tag, reason, ms] {
                Q_ASSERT(QThread::currentThread() == self->thread());
                // Read again on the owner's thread, as a result may already be queued there when
                // cancel() sets the flag.
                if (!flag->load())
                    emit self->applied(tag, reason, ms);
            },
            Qt::QueuedConnection);
    });
}

void DeltaApplier::cancel()
{
    cancelled->store(true);
    pool.waitForDone();
    cancelled = std::make_shared<std::atomic<bool>>(false);
}
