// The bytes a connection received that no request has taken yet, in memory counted by the
// server's budget: reads go straight into it, requests are taken from its front.
#ifndef OVALIN_SERVICE_INPUT_BUFFER_H_
#define OVALIN_SERVICE_INPUT_BUFFER_H_

#include <cstddef>
#include <memory>
#include <string_view>

#include "memory_budget.h"

namespace qb7serv {

class InputBuffer {
 public:
  explicit InputBuffer(MemoryBudget* budget) : budget_(budget) {}
  ~InputBuffer() { Release(); }
  InputBuffer(const InputBuffer&) = delete;
  InputBuffer& operator=(const InputBuffer&) = delete;

  std::string_view view() const { return {data_.get() + begin_, end_ - begin_}; }
  size_t size() const { return end_ - begin_; }
  size_t capacity() const { return capacity_; }

  // Room for `want` more bytes at the end, growing the buffer (at most to `most` bytes in all)
  // when the budget allows; null when it does not. Commit() then adds what was written there.
  char* Room(size_t want, size_t most);
  void Commit(size_t count) { end_ += count; }
  // Drops `count` bytes from the front.
  void Consume(size_t count);
  // Gives the memory back when nothing is left in it (between requests).
  void ReleaseIfEmpty() {
    if (size() == 0) Release();
  }

 private:
  void Release();

  MemoryBudget* budget_;
  std::unique_ptr<char[]> data_;
  size_t capacity_ = 0;
  size_t begin_ = 0;
  size_t end_ = 0;
};

}  // namespace qb7serv

#endif  // OVALIN_SERVICE_INPUT_BUFFER_H_
