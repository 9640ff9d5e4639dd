#include <errno.h>
#include <sys/random.h>

#include <cstdint>

#include "eintr.h"
#include "platform/random.h"

namespace platform {
namespace {

// Each thread has its own sequence, as the run-time library's generator had.
thread_local uint32_t rand_state = 1;

}  // namespace

void SeedRand(uint32_t seed) { rand_state = seed; }

int Rand() {
  rand_state = rand_state * 214013u + 2531011u;
  return static_cast<int>((rand_state >> 16) & 0x7FFF);
}

bool SecureRandomBytes(void* buffer, size_t size) {
  if (size == 0) return true;
  if (buffer == nullptr) return false;
  auto* out = static_cast<unsigned char*>(buffer);
  size_t filled = 0;
  // Large requests may come back in pieces; a signal may interrupt one.
  while (filled < size) {
    ssize_t got = internal::RetryOnEintr([&] { return getrandom(out + filled, size - filled, 0); });
    if (got <= 0) return false;
    filled += static_cast<size_t>(got);
  }
  return true;
}

}  // namespace platform
