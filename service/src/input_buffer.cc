/*
 * Keeps the connection's unread bytes between begin_ and end_ of one heap block whose whole
 * capacity is counted in the budget. Room makes space at the tail, by sliding kept bytes to the
 * front, or by moving them into a larger block. Consume advances the front.
 */
#include "input_buffer.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace qb7serv {

char* InputBuffer::Room(size_t want, size_t most) {
  if (capacity_ - end_ >= want) return data_.get() + end_;
  const size_t kept = size();
  if (begin_ > 0 && capacity_ - kept >= want) {
    std::memmove(data_.get(), data_.get() + begin_, kept);
    begin_ = 0;
    end_ = kept;
    return data_.get() + end_;
  }
  // Doubling keeps a head that arrives in small pieces from being copied again and again.
  size_t grown = std::max(kept + want, std::min(2 * capacity_, std::max(most, kept + want)));
  // With capacity 16384, 16000 kept and 16384 wanted, grown is 32768; the first allocation is
  // exactly `want`.
  if (!budget_->TryTake(grown)) return nullptr;
  std::unique_ptr<char[]> bigger(new (std::nothrow) char[grown]);
  if (!bigger) {
    budget_->Give(grown);
    return nullptr;
  }
  if (kept > 0) std::memcpy(bigger.get(), data_.get() + begin_, kept);
  Release();
  data_ = std::move(bigger);
  capacity_ = grown;
  end_ = kept;
  return data_.get() + end_;
}

void InputBuffer::Consume(size_t count) {
  begin_ += std::min(count, size());
  if (begin_ == end_) begin_ = end_ = 0;
}

void InputBuffer::Release() {
  if (capacity_ > 0) budget_->Give(capacity_);
  data_.reset();
  capacity_ = begin_ = end_ = 0;
}

}  // namespace qb7serv
