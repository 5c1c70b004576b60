#pragma once

#include <QString>

#include <cstdint>
#include <functional>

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
// `written`, when given, hears the bytes written so far after each block.
UnpackOutcome unpackCapped(int sourceFd, int targetFd, std::uint64_t limit, QString *md5,
                           QString *reason, const std::function<void(std::uint64_t)> &written = {});
