/*
 * Tracks the health and speed of each mirror by index and answers which of them can be used and
 * how long a file would take there. A failure starts a pause and noteDelivery() ends it; giving up
 * lasts until reset(). All times come from one clock started in the constructor, so a failing
 * mirror becomes usable by the passing of time alone, yet counts as healthy only after it has
 * delivered again. Rate samples feed the estimate in expectedSeconds().
 */
#include "download/mirrorpool.h"

#include <algorithm>

MirrorPool::MirrorPool()
{
    clock.start();
}

void MirrorPool::reset(int n)
{
    health = QVector<Health>(n);
}

void MirrorPool::markFailing(int mirror)
{
    if (mirror < 0 || mirror >= count())
        return;
    Health &h = health[mirror];
    // Taken before the count rises, so the pauses run 5, 10, 20, 40 and 80 s, then stay at 120 s.
    // The limit of 10 keeps the shift from overflowing after many failures.
    const int shift = std::min(h.failuresInRow, 10);
    h.failing = true;
    ++h.failuresInRow;
    h.usableAtMs = nowMs() + std::min(maxBackoffMs, firstBackoffMs << shift);
}

void MirrorPool::markGivenUp(int mirror)
{
    if (mirror < 0 || mirror >= count())
        return;
    markFailing(mirror);
    health[mirror].givenUp = true;
}

bool MirrorPool::isGivenUp(int mirror) const
{
    return mirror >= 0 && mirror < count() && health[mirror].givenUp;
}

bool MirrorPool::isUsable(int mirror) const
{
    if (mirror < 0 || mirror >= count())
        return false;
    const Health &h = health[mirror];
    return !h.givenUp && (!h.failing || nowMs() >= h.usableAtMs);
}

bool MirrorPool::isHealthy(int mirror) const
{
    return isUsable(mirror) && health[mirror].failuresInRow == 0;
}

int MirrorPool::healthyCount(int except) const
{
    int n = 0;
    for (int m = 0; m < count(); ++m) {
        if (m != except && isHealthy(m))
            ++n;
    }
    return n;
}

int MirrorPool::usableCount(int except) const
{
    int n = 0;
    for (int m = 0; m < count(); ++m) {
        if (m != except && isUsable(m))
            ++n;
    }
    return n;
}

void MirrorPool::noteDelivery(int mirror, qint64 bytes)
{
    if (mirror < 0 || mirror >= count() || bytes <= 0)
        return;
    Health &h = health[mirror];
    const qint64 now = nowMs();
    if (h.firstDeliveryMs < 0)
        h.firstDeliveryMs = now;
    h.lastDeliveryMs = now;
    h.bytesDelivered += bytes;
    // A given-up mirror stays given up: what still arrives from it is the
    // tail of a transfer already cancelled.
    h.failing = false;
    // The next failure starts again with the shortest pause.
    h.failuresInRow = 0;
}

bool MirrorPool::othersDeliveredWithin(int except, qint64 ms) const
{
    const qint64 now = nowMs();
    for (int m = 0; m < count(); ++m) {
        // A time of -1 means the mirror has not delivered yet; without the first test, an early
        // clock reading would make it look recent.
        if (m != except && health[m].lastDeliveryMs >= 0 && now - health[m].lastDeliveryMs <= ms)
            return true;
    }
    return false;
}

bool MirrorPool::deliveredWithin(int mirror, qint64 ms) const
{
    // The index is used as it comes, so the caller must pass one below count() and not -1.
    return health[mirror].lastDeliveryMs >= 0 && nowMs() - health[mirror].lastDeliveryMs <= ms;
}

void MirrorPool::addRateSample(int mirror, qint64 bytes, qint64 ms)
{
    if (mirror < 0 || mirror >= count() || ms <= 0)
        return;
    Health &h = health[mirror];
    const double sample = static_cast<double>(bytes) * 1000.0 / static_cast<double>(ms);
    // The first sample is taken as it is, later ones are blended: a rate of 1000 and a sample of
    // 2000 give 600 + 800 = 1400.
    h.rate = h.measured ? 0.6 * h.rate + 0.4 * sample : sample;
    h.measured = true;
}

bool MirrorPool::isMeasured(int mirror) const
{
    return mirror >= 0 && mirror < count() && health[mirror].measured;
}

double MirrorPool::connectionRate(int mirror) const
{
    return mirror >= 0 && mirror < count() ? health[mirror].rate : 0;
}

double MirrorPool::totalRate(int mirror) const
{
    if (mirror < 0 || mirror >= count() || health[mirror].firstDeliveryMs < 0)
        return 0;
    const Health &h = health[mirror];
    // At least 1 ms, since after a single delivery both times are equal and the division would be
    // by zero.
    const qint64 span = std::max<qint64>(1, h.lastDeliveryMs - h.firstDeliveryMs);
    return static_cast<double>(h.bytesDelivered) * 1000.0 / static_cast<double>(span);
}

int MirrorPool::fastestMeasured(int except) const
{
    int best = -1;
    for (int m = 0; m < count(); ++m) {
        // The rate test also leaves out unmeasured mirrors, whose rate is still 0, and so
        // guarantees expectedSeconds() a divisor above zero.
        if (m == except || !isHealthy(m) || health[m].rate <= 0)
            continue;
        if (best < 0 || health[m].rate > health[best].rate)
            best = m;
    }
    return best;
}

double MirrorPool::expectedSeconds(int mirror, qint64 bytes) const
{
    double rate = connectionRate(mirror);
    if (isMeasured(mirror) && rate <= 1)
        return 1e9; // the scheduler's figure for silent

    if (!isMeasured(mirror)) {
        const int fastest = fastestMeasured();
        if (fastest < 0)
            return -1;
        rate = connectionRate(fastest);
    }
    // An empty file counts as one byte, which keeps the result above zero. 10,000,000 bytes at
    // 2,000,000 a second give 5.
    return static_cast<double>(std::max<qint64>(bytes, 1)) / rate;
}
