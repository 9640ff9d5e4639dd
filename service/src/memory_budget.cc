/*
 * Counts bytes against a fixed limit with atomics and no lock: TryTake refuses what would pass the
 * limit, Take counts regardless, Give releases, and each take raises the recorded peak.
 */
#include "memory_budget.h"

namespace qb7serv {

bool MemoryBudget::TryTake(size_t bytes) {
  size_t now = used_.load();
  do {
    // Compared as now > limit_ - bytes, so the sum is never formed and cannot wrap; e.g. limit
    // 100, used 90, bytes 20 gives 90 > 80, refused.
    if (bytes > limit_ || now > limit_ - bytes) return false;
  } while (!used_.compare_exchange_weak(now, now + bytes));
  NotePeak(now + bytes);
  return true;
}

void MemoryBudget::Take(size_t bytes) { NotePeak(used_.fetch_add(bytes) + bytes); }

void MemoryBudget::Give(size_t bytes) { used_.fetch_sub(bytes); }

void MemoryBudget::NotePeak(size_t now) {
  size_t peak = peak_.load();
  while (now > peak && !peak_.compare_exchange_weak(peak, now)) {
  }
}

std::shared_ptr<const std::string> MemoryBudget::Share(std::string bytes) {
  const size_t size = bytes.capacity();
  if (!TryTake(size)) return nullptr;
  const std::string* kept;
  try {
    kept = new std::string(std::move(bytes));
  } catch (...) {
    Give(size);
    throw;
  }
  // Should the control block not be made, the deleter runs at once.
  return std::shared_ptr<const std::string>(kept, [this, size](const std::string* p) {
    delete p;
    Give(size);
  });
}

}  // namespace qb7serv
