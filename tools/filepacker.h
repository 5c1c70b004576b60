#pragma once

#include <QString>

#include <atomic>

// What one published file holds: the bytes installed (the source's content)
// and the bytes the mirror serves (the same, or their gzip form when packed).
struct PackedDigests {
    QString contentChecksum;
    qint64 contentSize = 0;
    QString checksum;
    qint64 size = 0;
};

// Reads `sourceFd` to its end and writes it to `targetFd`, gzip-compressed
// (best compression, the parameters gzopen's "wb9" uses, so that the bytes
// stay those of earlier versions) when `packed`. Both sides are hashed on the
// way, so nothing is read back. Returns an empty text on success, otherwise
// why it failed; `progress`, when given, counts the bytes read.
QString writePublishedFile(int sourceFd, int targetFd, bool packed, PackedDigests *digests,
                           std::atomic<qint64> *progress = nullptr);
// Hashes what `sourceFd` holds from its current offset; empty on a read error.
QString hashOpenFile(int sourceFd, qint64 *size, std::atomic<qint64> *progress = nullptr);
