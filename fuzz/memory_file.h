// Shared by the item data fuzz targets: a picture file held in memory behind QB7File.
#ifndef OVALIN_FUZZ_MEMORY_FILE_H_
#define OVALIN_FUZZ_MEMORY_FILE_H_

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "plugin/qb7_interfaces.h"

namespace fuzz_support {

using Bytes = std::vector<uint8_t>;

// A read-only file in memory.
class MemoryFile : public QB7File {
 public:
  // Holds a reference, not a copy, so the vector must outlive this file.
  explicit MemoryFile(const Bytes& bytes) : bytes_(bytes) {}
  bool QueryInterface(const char*, QB7Base** out) override {
    *out = nullptr;
    return false;
  }
  void Destroy() override {}
  int Open(const char*, uint32_t) override { return 0; }
  void Close() override {}
  int IsOpen() override { return 1; }
  const char* GetPath() override { return "memory"; }
  // Copies at most the bytes left after pos_; for example, with 10 bytes, pos_ 8 and count 5, it
  // copies 2, moves pos_ to 10 and returns 2. Any later read returns 0.
  uint32_t Read(void* buffer, uint32_t count) override {
    const size_t n = std::min<size_t>(count, bytes_.size() - pos_);
    if (n) std::memcpy(buffer, bytes_.data() + pos_, n);
    pos_ += n;
    return static_cast<uint32_t>(n);
  }
  uint32_t Write(void*, uint32_t) override { return 0; }
  // Only seeks from the start to an offset from 0 to the size are taken. Any other seek returns 0
  // and leaves the position as it was.
  int32_t Seek(int32_t offset, uint32_t origin) override {
    if (origin != begin || offset < 0 || static_cast<size_t>(offset) > bytes_.size()) return 0;
    pos_ = static_cast<size_t>(offset);
    return offset;
  }
  uint32_t GetLength() override { return static_cast<uint32_t>(bytes_.size()); }
  int SetLength(uint32_t) override { return 0; }
  int Flush() override { return 0; }
  int GetFileTime(FILETIME*, FILETIME*, FILETIME*) override { return 0; }
  int SetFileTime(FILETIME*, FILETIME*, FILETIME*) override { return 0; }
  Error GetLastError() override { return none; }

 private:
  const Bytes& bytes_;
  // Stays between 0 and the size, because Read clamps and Seek checks its bound.
  size_t pos_ = 0;
};

}  // namespace fuzz_support

#endif  // OVALIN_FUZZ_MEMORY_FILE_H_
