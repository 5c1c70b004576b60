/*
 * Seeding and drawing share one minstd_rand, created on first use; unseeded, it repeats the same
 * sequence each run.
 */
#include "core/randomgenerator.h"

#include <random>

namespace
{
std::minstd_rand &generator()
{
    static std::minstd_rand g;
    return g;
}
} // namespace

void seedRandomGenerator(unsigned int seed)
{
    generator().seed(seed);
}

int randomNumber()
{
    return static_cast<int>(generator()() & 0x7fffffff);
}
