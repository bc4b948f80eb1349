// The one pseudo-random generator of the process. Concurrent callers are
// serialised. It starts from a fixed default seed: nothing reseeds it before
// use, so a fresh process draws the same sequence until SeedRandom is called.
#ifndef ZEL_OSTRUM_RANDOM_H_
#define ZEL_OSTRUM_RANDOM_H_

#include <cstdint>

namespace ostrum {

// The next value of the shared generator.
std::uint64_t NextRandom();
// Restarts the shared generator from the seed.
void SeedRandom(std::uint64_t seed);
// Restarts the shared generator from the wall clock.
void SeedRandomFromClock();

}  // namespace ostrum

#endif  // ZEL_OSTRUM_RANDOM_H_
