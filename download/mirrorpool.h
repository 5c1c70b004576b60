#pragma once

#include <QElapsedTimer>
#include <QVector>

// What the streams of one session know about each mirror's health and speed,
// shared by all of them: an error or a silence on one stream marks the
// mirror failing for every stream at once, and a failing mirror is tried
// again after a pause that grows with each failure in a row. A mirror that
// gave up under a stream's last retry is given up for good.
class MirrorPool
{
public:
    // The first pause after a failure, and the longest.
    static constexpr qint64 firstBackoffMs = 5000;
    static constexpr qint64 maxBackoffMs = 120000;

    MirrorPool();

    // count mirrors, all of them healthy and unmeasured.
    void reset(int count);
    int count() const { return static_cast<int>(health.size()); }
    qint64 nowMs() const { return clock.elapsed(); }

    // Failing from now; usable again after the backoff.
    void markFailing(int mirror);
    // Never usable again in this session.
    void markGivenUp(int mirror);
    bool isGivenUp(int mirror) const;
    // Neither given up nor within the backoff of a failure.
    bool isUsable(int mirror) const;
    // Usable and without a failure since it last delivered.
    bool isHealthy(int mirror) const;
    // Usable mirrors other than except.
    int usableCount(int except = -1) const;
    int healthyCount(int except = -1) const;

    // Bytes arrived from the mirror: it works, whatever failed before.
    void noteDelivery(int mirror, qint64 bytes);
    // Something other than except has delivered within the last ms.
    bool othersDeliveredWithin(int except, qint64 ms) const;
    // The mirror itself has delivered within the last ms.
    bool deliveredWithin(int mirror, qint64 ms) const;
    // A transfer of bytes took ms on one connection of the mirror.
    void addRateSample(int mirror, qint64 bytes, qint64 ms);
    // Bytes per second one connection gets; 0 also while unmeasured.
    double connectionRate(int mirror) const;
    bool isMeasured(int mirror) const;
    // Bytes per second the mirror delivered in all, over the session.
    double totalRate(int mirror) const;
    // The healthy mirror with the best measured rate per connection, or -1.
    int fastestMeasured(int except = -1) const;

    // Seconds a file of bytes is expected to take on the mirror; an
    // unmeasured mirror is expected to be as fast as the fastest measured
    // one, so that it is tried; -1 when nothing is measured yet, a huge
    // figure for a mirror measured silent.
    double expectedSeconds(int mirror, qint64 bytes) const;

private:
    struct Health {
        bool failing = false;
        bool givenUp = false;
        int failuresInRow = 0;
        qint64 usableAtMs = 0;
        qint64 lastDeliveryMs = -1;
        qint64 firstDeliveryMs = -1;
        qint64 bytesDelivered = 0;
        bool measured = false;
        double rate = 0; // per connection, smoothed
    };

    QVector<Health> health;
    QElapsedTimer clock;
};
