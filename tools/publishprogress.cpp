/*
 * Shows how far a run has got on one terminal line: update() stores the counts and redraws at a
 * limited rate, and finish(), which the destructor also calls, wipes the line and ends drawing for
 * good.
 */
#include "tools/publishprogress.h"

#include <cstdio>
#include <unistd.h>

namespace
{

constexpr qint64 firstDrawAfterMs = 500;
constexpr qint64 redrawEveryMs = 100;

} // namespace

PublishProgress::PublishProgress(bool wanted, int totalFiles, qint64 totalBytes)
    : enabled(wanted && isatty(STDERR_FILENO)), totalFiles(totalFiles), totalBytes(totalBytes)
{
    clock.start();
}

PublishProgress::~PublishProgress()
{
    finish();
}

void PublishProgress::update(int files, qint64 bytes)
{
    doneFiles = files;
    doneBytes = bytes;
    maybeDraw();
}

void PublishProgress::maybeDraw()
{
    if (!enabled)
        return;
    const qint64 now = clock.elapsed();
    // lastDraw starts at 0, so the first limit alone decides the first draw.
    if (now < firstDrawAfterMs || now - lastDraw < redrawEveryMs)
        return;
    lastDraw = now;
    draw();
}

void PublishProgress::finish()
{
    if (drawn) {
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
        drawn = false;
    }
    enabled = false;
}

void PublishProgress::draw()
{
    const qint64 bytes = doneBytes;
    // A total of zero shows 100% instead of dividing by zero; 512 of 2048 bytes gives 25.
    const int percent = totalBytes > 0 ? static_cast<int>(bytes * 100 / totalBytes) : 100;
    std::fprintf(stderr, "\r\033[K%d/%d files, %lld of %lld bytes (%d%%)", doneFiles, totalFiles,
                 static_cast<long long>(bytes), static_cast<long long>(totalBytes), percent);
    std::fflush(stderr);
    drawn = true;
}
