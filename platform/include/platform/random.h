// Random numbers: the per-thread run-time generator and secure bytes.
#ifndef OVALIN_PLATFORM_RANDOM_H_
#define OVALIN_PLATFORM_RANDOM_H_

#include <cstddef>
#include <cstdint>

namespace platform {

// The run-time library's pseudo-random generator, one per thread: a linear congruential
// generator (x = x * 214013 + 2531011) answering bits 16..30, 0 .. 32767. A thread that never
// seeds starts from 1.
void SeedRand(uint32_t seed);
int Rand();
constexpr int kRandMax = 32767;

// Fills `buffer` from the kernel's secure random source; false only if that fails.
bool SecureRandomBytes(void* buffer, size_t size);

}  // namespace platform

#endif  // OVALIN_PLATFORM_RANDOM_H_
