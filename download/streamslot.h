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
    SingleFileDownloadStream *stream = nullptr;
};
