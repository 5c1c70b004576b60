#pragma once

#include "download/deltadecoder.h"

#include <QObject>
#include <QString>
#include <QThreadPool>

#include <atomic>
#include <memory>

// Applies fetched deltas on a thread of its own, one at a time (a large
// file's delta holds its content in memory while it is applied), and reports
// each result as a queued signal on the owner's thread.
class DeltaApplier : public QObject
{
    Q_OBJECT

public:
    explicit DeltaApplier(QObject *parent = nullptr);
    // Cancels and waits for the delta under way.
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
    // Replaced at each cancel(), so that work queued before it stays quiet.
    std::shared_ptr<std::atomic<bool>> cancelled;
};
