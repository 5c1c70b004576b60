#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

// A token bucket per source address, so that one source can neither take
// the answers of the others nor have more than its share reflected at a
// victim whose address it forges. The table has a fixed size: a new source
// takes the place of the one in its group that has been quiet the longest
// (the fullest bucket), so that a flood of forged addresses cannot grow it
// nor push out a bucket that is being drained.
class SourceLimiter
{
public:
    // `rate` answers per second with bursts of `burst`; a rate of 0 lets
    // everything through. `shared` when several threads ask.
    SourceLimiter(double rate, double burst, bool shared);

    // Whether the source at `address` (network byte order) may have one more
    // answer at `nowNs` (monotonic).
    bool allow(std::uint32_t address, std::int64_t nowNs);

private:
    struct Slot {
        std::int64_t seenNs = 0;
        double tokens = 0;
        std::uint32_t address = 0;
        bool used = false;
    };
    static constexpr int groupBits = 14;
    static constexpr int groupSize = 4;
    static constexpr int lockCount = 64;

    double tokensAt(const Slot &slot, std::int64_t nowNs) const;

    double rate;
    double burst;
    bool shared;
    std::vector<Slot> table;
    std::unique_ptr<std::mutex[]> locks;
};
