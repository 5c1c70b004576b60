#include "run/ratemeter.h"

#include <cmath>

namespace
{
constexpr qint64 resolutionMs = 100;
} // namespace

void RateMeter::sample(qint64 nowMs, quint64 bytesDone)
{
    if (!samples.empty() && bytesDone < samples.back().bytes)
        samples.clear(); // started over: a new count
    if (samples.empty() || bytesDone != samples.back().bytes || lastChangeMs < 0)
        lastChangeMs = nowMs;
    // Progress comes per chunk, thousands a second: samples closer than the
    // spacing replace the newest, so the window holds a few dozen at most.
    if (samples.size() >= 2 && nowMs - samples[samples.size() - 2].ms < sampleSpacingMs)
        samples.back() = {nowMs, bytesDone};
    else
        samples.push_back({nowMs, bytesDone});
    // Keep one sample at or before the window's start, so the window is full.
    while (samples.size() > 2 && samples[1].ms <= nowMs - windowMs)
        samples.pop_front();
}

void RateMeter::discount(quint64 bytes)
{
    if (bytes == 0)
        return;
    for (Sample &s : samples)
        s.bytes += bytes;
}

double RateMeter::bytesPerSecond() const
{
    if (samples.size() < 2)
        return 0.0;
    const Sample &first = samples.front();
    const Sample &last = samples.back();
    if (last.ms <= first.ms)
        return 0.0;
    return double(last.bytes - first.bytes) * 1000.0 / double(last.ms - first.ms);
}

qint64 RateMeter::secondsLeft(quint64 remaining) const
{
    const double rate = bytesPerSecond();
    if (rate <= 0.0)
        return -1;
    return qint64(std::ceil(double(remaining) / rate));
}

qint64 RateMeter::idleMs(qint64 nowMs) const
{
    return lastChangeMs < 0 ? 0 : nowMs - lastChangeMs;
}
