#pragma once

#include "tools/filepacker.h"
#include "tools/publishrecord.h"

#include <QString>

#include <atomic>

// Publishes one file of the tree: hashes and writes (or packs) it, or takes
// the bytes an earlier version published for the same content, and refuses a
// source that changed while it was read.
class SourceFilePublisher
{
public:
    // What an earlier version's list says it published for the file.
    struct Previous {
        QString publishedPath; // the published file below that version
        bool packed = false;
        QString checksum;
        qint64 size = 0;
        QString contentChecksum;
        qint64 contentSize = 0;
        // The source's state in which it is known to hold contentChecksum
        // (see PublishRecord); unknown when it has to be read to tell.
        PublishRecord::SourceState untouched;
    };
    struct Result {
        PackedDigests digests;
        PublishRecord::SourceState source; // as it was read
        bool reused = false;
        bool linked = false; // reused as a hard link rather than a copy
    };

    // Empty on success, otherwise the reason, which names `source`.
    // `previous`, when given, is offered for reuse; it is taken only when
    // the content is the one it records.
    static QString publish(const QString &source, const QString &target, bool packed,
                           const Previous *previous, Result *result,
                           std::atomic<qint64> *progress = nullptr);
};
