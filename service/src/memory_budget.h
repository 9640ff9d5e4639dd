// The bytes a server holds for its peers (request heads being read, answers being written),
// counted against one limit, so that peers who send slowly or never read cannot make the
// service grow without end.
#ifndef OVALIN_SERVICE_MEMORY_BUDGET_H_
#define OVALIN_SERVICE_MEMORY_BUDGET_H_

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

namespace qb7serv {

class MemoryBudget {
 public:
  explicit MemoryBudget(size_t limit) : limit_(limit) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // Counts `bytes` when they fit under the limit; false (nothing counted) when they do not.
  bool TryTake(size_t bytes);
  // Counts `bytes` whatever the limit: for what was made already and must still be sent.
  void Take(size_t bytes);
  void Give(size_t bytes);

  // `bytes` as one immutable buffer that any number of answers may send at once, counted for as
  // long as one of them holds it; null when it does not fit. The budget must outlive it.
  std::shared_ptr<const std::string> Share(std::string bytes);

  size_t limit() const { return limit_; }
  size_t used() const { return used_.load(); }
  size_t peak() const { return peak_.load(); }  // the most ever used at once

 private:
  void NotePeak(size_t now);

  const size_t limit_;
  std::atomic<size_t> used_{0};
  std::atomic<size_t> peak_{0};
};

// Bytes counted in a budget for as long as this object lives.
class BudgetHold {
 public:
  BudgetHold() = default;
  BudgetHold(MemoryBudget* budget, size_t bytes) : budget_(budget), bytes_(bytes) {
    budget_->Take(bytes_);
  }
  ~BudgetHold() {
    if (budget_ != nullptr) budget_->Give(bytes_);
  }
  BudgetHold(const BudgetHold&) = delete;
  BudgetHold& operator=(const BudgetHold&) = delete;

 private:
  MemoryBudget* budget_ = nullptr;
  size_t bytes_ = 0;
};

}  // namespace qb7serv

#endif  // OVALIN_SERVICE_MEMORY_BUDGET_H_
