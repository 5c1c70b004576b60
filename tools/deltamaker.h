#pragma once

#include <QString>

// Makes one zstd delta: the new installed content compressed against the old
// one as its prefix, so that `zstd -d --patch-from=OLD --long=WINDOW` (or the
// library with the same prefix) gives the new content back.
class DeltaMaker
{
public:
    struct Job {
        QString oldPublished;   // the earlier version's published file
        bool oldPacked = false; // gzip-packed there: its content is unpacked first
        QString base;           // MD5 of the old installed content, as its list records it
        qint64 baseSize = 0;
        QString source; // the new installed content, in the tree
        QString target; // its MD5 and size, as the new list records them
        qint64 targetSize = 0;
        qint64 limit = 0; // a delta of more bytes is not kept
        QString output;   // where the delta goes; created new
    };
    struct Result {
        bool made = false;
        QString skipped; // why none was made, when not for its size
        qint64 size = 0;
        QString md5;
        int window = 0;
    };

    // Contents above this cannot be covered by one zstd window.
    static qint64 maxContentSize();
    // Slower levels for small files, where they pay and cost little.
    static int levelFor(qint64 targetSize);
    static int windowFor(qint64 oldSize, qint64 newSize);

    // Empty unless something failed that makes the publication wrong (the
    // source changed, writing failed); a delta that is not worth it or whose
    // base is not as listed leaves result->made false.
    static QString make(const Job &job, Result *result);
};
