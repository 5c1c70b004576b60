/*
 * Hashes an address to a group of four slots, finds or replaces its bucket there and takes one
 * token from it. Buckets refill by calculation from the time last seen, so no timer is needed.
 */
#include "tools/sourcelimiter.h"

SourceLimiter::SourceLimiter(double rate, double burst, bool shared)
    : rate(rate), burst(burst < 1 ? 1 : burst), shared(shared),
      table(rate > 0 ? std::size_t(groupSize) << groupBits : 0), locks(new std::mutex[lockCount])
{
}

double SourceLimiter::tokensAt(const Slot &slot, std::int64_t nowNs) const
{
    // At a rate of 5, a bucket left with 1 token and seen 0.4 s ago holds 1 + 2 = 3, capped at
    // burst.
    const double refilled = slot.tokens + double(nowNs - slot.seenNs) * rate / 1e9;
    return refilled < burst ? refilled : burst;
}

bool SourceLimiter::allow(std::uint32_t address, std::int64_t nowNs)
{
    if (rate <= 0)
        return true;
    const std::uint32_t group = (address * 2654435761u) >> (32 - groupBits);
    std::unique_lock<std::mutex> guard;
    // Slots of one group share one lock, so search and replacement are a single step.
    if (shared)
        guard = std::unique_lock<std::mutex>(locks[group % lockCount]);
    Slot *const first = &table[std::size_t(group) * groupSize];
    Slot *slot = nullptr;
    Slot *spare = first;
    double spareTokens = -1;
    for (Slot *candidate = first; candidate != first + groupSize; ++candidate) {
        if (candidate->used && candidate->address == address) {
            slot = candidate;
            break;
        }
        // An unused slot outranks even a full bucket, so it is taken first.
        const double tokens = candidate->used ? tokensAt(*candidate, nowNs) : burst + 1;
        if (tokens > spareTokens) {
            spare = candidate;
            spareTokens = tokens;
        }
    }
    if (!slot) {
        slot = spare;
        slot->used = true;
        slot->address = address;
        slot->tokens = burst;
    } else {
        slot->tokens = tokensAt(*slot, nowNs);
    }
    slot->seenNs = nowNs;
    if (slot->tokens < 1)
        return false;
    slot->tokens -= 1;
    return true;
}
