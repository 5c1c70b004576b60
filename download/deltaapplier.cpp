#include "download/deltaapplier.h"

#include "core/ownfilemodes.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QPointer>
#include <QThread>

#include <cerrno>
#include <cstring>

DeltaApplier::DeltaApplier(QObject *parent)
    : QObject(parent), cancelled(std::make_shared<std::atomic<bool>>(false))
{
    pool.setMaxThreadCount(1);
}

DeltaApplier::~DeltaApplier()
{
    cancel();
}

void DeltaApplier::apply(int tag, const DeltaDecoder::Job &job)
{
    const std::shared_ptr<std::atomic<bool>> flag = cancelled;
    const QPointer<DeltaApplier> self(this);
    pool.start([self, flag, tag, job] {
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
