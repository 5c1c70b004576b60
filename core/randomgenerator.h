#pragma once

// One process-wide pseudo-random generator, seeded once at start.
void seedRandomGenerator(unsigned int seed);
// The next value of the generator, 0 or more.
int randomNumber();
