#pragma once

#include "download/deltadecoder.h"

#include <QObject>
#include <QSemaphore>
#include <QString>
#include <QThreadPool>

#include <atomic>
#include <memory>

// Applies fetched deltas on threads of its own and reports each result as a
// queued signal on the owner's thread. A delta holds about twice its file's
// size while it is applied (the old content mapped, zstd's window of the new
// one), so small ones are applied side by side and a large one alone: their
// sizes share one memory budget.
class DeltaApplier : public QObject
{
    Q_OBJECT

public:
    // MiB that the deltas being applied may hold together; one larger than
    // that is applied alone.
    static constexpr int memoryBudgetMib = 256;

    explicit DeltaApplier(QObject *parent = nullptr);
    // Cancels and waits for the deltas under way.
    ~DeltaApplier() override;

    // tag comes back with the result.
    void apply(int tag, const DeltaDecoder::Job &job);
    // Nothing is reported after it; returns once no delta is being applied.
    void cancel();

signals:
    // reason: empty when the output holds the new content.
    void applied(int tag, const QString &reason, qint64 milliseconds);

private:
    QThreadPool pool;
    QSemaphore budget{memoryBudgetMib};
    // Replaced at each cancel(), so that work queued before it stays quiet.
    std::shared_ptr<std::atomic<bool>> cancelled;
};
