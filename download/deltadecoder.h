#pragma once

#include <QString>

#include <atomic>

// Turns an installed file and a zstd delta into the new content, written to
// a temporary name beside the output and renamed over it only once its
// length and MD5 are those the list names: a kill at any moment leaves the
// output as it was or whole. The installed file is the delta's prefix
// (mapped, not read into memory), and the delta's window may not ask for
// more memory than the larger of the two contents needs.
class DeltaDecoder
{
public:
    struct Job {
        QString base;   // the installed file
        QString delta;  // the fetched delta
        QString output; // the download's copy of the entry
        // Written as a gzip stream (stored, not compressed again), which the
        // install unpacks like any packed file; else the content itself.
        bool packed = false;
        QString targetMd5;
        qint64 targetSize = 0;
    };

    // Empty on success, else why not; nothing is left at the output's
    // temporary name then.
    static QString decode(const Job &job, const std::atomic<bool> &cancelled);
    // The name written before the rename.
    static QString temporaryPath(const QString &output);
};
