#pragma once

#include <QString>
#include <QVector>

#include <functional>

class MarkedFileList;
class MirrorPool;
class StreamScheduler;
struct StreamSlot;

// Near the end of a download, when nothing is left to hand out and streams
// stand idle while a file is still under way on a slow mirror, an idle
// stream fetches that file from a faster mirror as well. The copy is written
// under a name of its own, so the two transfers never write into each
// other; the first complete, verified one wins and the other is cancelled.
// Keeps which stream copies which file; the session does the binding.
class EndgameRule
{
public:
    // Appended to the local name of a copy until it wins.
    static const QString localSuffix;

    struct Choice {
        int original = -1; // the stream whose transfer is copied
        int idle = -1;     // the stream that fetches the copy
        int mirror = -1;   // from there
    };

    // The transfer that a copy on an idle stream is expected to finish
    // clearly before it finishes itself, the one that gains most; none
    // (original -1) when there is no such transfer or no idle stream. Only
    // a file with a checksum is copied: the copy must prove itself.
    // Files for which skip is true are fetched as something other than the
    // list's whole file (a delta), which a copy would not be.
    Choice choose(const StreamScheduler &scheduler, const MarkedFileList &files,
                  const std::function<bool(int file)> &skip = {}) const;
    // Seconds the slot's transfer still needs at its rate so far; -1 while
    // that says nothing yet (too short, or waiting for a connection).
    static double secondsLeft(const StreamSlot &slot, const MirrorPool &pool);

    // The idle stream is to copy the original's file.
    void add(int file, int original, int copy);
    bool isCopy(int stream) const { return find(stream, &Copy::copy) >= 0; }
    // The stream copying the original's transfer, or -1.
    int copyOf(int original) const;
    // The original of a copy, -1 once it has gone.
    int originalOf(int copy) const;
    int fileOf(int copy) const;
    // The original has left its transfer: the copy carries the file alone.
    void detachOriginal(int original);
    void remove(int copy);
    void clear() { copies.clear(); }

    // The stream leaves its mirror: a copy it fetches is cancelled (its
    // file back to the pool when the original has gone), a file it shares
    // with a copy stays with the copy.
    void leave(int stream, StreamScheduler &scheduler, MarkedFileList &files);
    // The original's file is whole: its copy is cancelled with its part and
    // the copy's stream shut down; returns that stream, or -1.
    int dropCopyOf(int original, StreamScheduler &scheduler);
    // The copy on the stream is whole: the original is cancelled with its
    // part and shut down (*original, or -1), the copy takes the file's name
    // and the stream's slot the file. Returns why the rename failed, or an
    // empty text.
    QString takeCopy(int copy, StreamScheduler &scheduler, int *original);

    // Asks the slot's stream, connected, for the copy's file under the
    // copy's name; false, the copy forgotten, when the list has no such
    // entry.
    bool startCopy(StreamSlot &slot, int copy, MarkedFileList &files, const MirrorPool &pool);

private:
    struct Copy {
        int file = -1;
        int original = -1;
        int copy = -1;
    };
    int find(int stream, int Copy::*role) const;

    QVector<Copy> copies;
};
