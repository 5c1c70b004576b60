#pragma once

#include <QString>

#include <cstdint>

enum class UnpackOutcome {
    Unpacked,
    // Corrupt or cut-short gzip data, a read or a write error.
    Failed,
    // The output would pass the limit; nothing beyond it was written.
    TooLong,
};

// Unpacks the gzip data read from `sourceFd` (from its current offset) into
// `targetFd`, never writing more than `limit` bytes, and takes the MD5 text of
// what was written on the way. `sourceFd` stays open and owned by the caller.
// On Failed, `reason` gets the system's or zlib's reason when there is one.
UnpackOutcome unpackCapped(int sourceFd, int targetFd, std::uint64_t limit, QString *md5,
                           QString *reason);
