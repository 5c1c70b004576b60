#pragma once

#include <QtGlobal>

#include <deque>

// The current transfer rate: bytes over a sliding window of the last seconds,
// so that a pause shows as a falling rate instead of the mean since the start.
class RateMeter
{
public:
    explicit RateMeter(qint64 windowMs = 5000) : windowMs(windowMs) {}

    // The amount done at a moment (milliseconds on any steady clock).
    void sample(qint64 nowMs, quint64 bytesDone);
    void reset() { samples.clear(); }
    // Bytes that join the amount done without being transferred (the part
    // of a file an earlier run left, continued now): the samples so far are
    // raised by them, so that they never read as speed.
    void discount(quint64 bytes);

    // Bytes per second over the window; 0 until two samples lie apart.
    double bytesPerSecond() const;
    // Seconds until `remaining` bytes are done at the current rate; -1 while
    // the rate is unknown or zero.
    qint64 secondsLeft(quint64 remaining) const;
    // How long the amount has stood still, in milliseconds.
    qint64 idleMs(qint64 nowMs) const;

private:
    struct Sample {
        qint64 ms;
        quint64 bytes;
    };
    static constexpr qint64 sampleSpacingMs = 100;
    qint64 windowMs;
    std::deque<Sample> samples;
    qint64 lastChangeMs = -1;
};
