#pragma once

#include <QString>

class SingleFileDownloadStream;

// One of a session's streams: the mirror it is bound to, the file it
// fetches, and the stream object it owns (made for the mirror's scheme).
struct StreamSlot {
    StreamSlot() = default;
    ~StreamSlot();
    StreamSlot(const StreamSlot &) = delete;
    StreamSlot &operator=(const StreamSlot &) = delete;

    QString downloadDirectory;
    QString proxy;
    int mirrorIndex = -1;
    int fileIndex = -1;
    // The part of fileIndex being fetched (see SegmentPlan); -1 for the
    // whole file.
    int segment = -1;
    SingleFileDownloadStream *stream = nullptr;
    // The current file's handout (ms of the mirror pool's clock), the bytes
    // it had then (a resumed file's part), and when its count last grew.
    qint64 fileStartMs = 0;
    quint64 startBytes = 0;
    quint64 lastBytes = 0;
    qint64 lastGrowthMs = 0;
    // When its first byte came, -1 before: a transfer that waited for a
    // connection is timed from there.
    qint64 firstGrowthMs = -1;
    // The ms the current file has been transferring at `now`.
    qint64 transferMs(qint64 now) const
    {
        return now - (firstGrowthMs >= 0 ? firstGrowthMs : fileStartMs);
    }
};
