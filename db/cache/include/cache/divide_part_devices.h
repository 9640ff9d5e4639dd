// The files a root container can live in: an open platform file, or bytes in memory.
#ifndef OVALIN_DB_CACHE_DIVIDE_PART_DEVICES_H_
#define OVALIN_DB_CACHE_DIVIDE_PART_DEVICES_H_

#include <cstdint>
#include <string>
#include <utility>

#include "cache/divide_part_file.h"
#include "platform/file.h"
#include "qb7db/qb7db_export.h"

// An open platform file, not owned.
class QB7DB_EXPORT DividePartPlatformFile : public DividePartDevice {
 public:
  explicit DividePartPlatformFile(platform::File* file) : file_(file) {}

  bool ReadAt(uint64_t offset, void* buffer, uint32_t count) override;
  bool WriteAt(uint64_t offset, const void* buffer, uint32_t count) override;
  bool GetLength(uint64_t* length) override;
  bool SetLength(uint64_t length) override;
  int32_t LastError() const override { return error_; }

 private:
  bool Fail();

  platform::File* file_;
  int32_t error_ = 0;
};

// Bytes in memory: for tools that hold a whole file, and for tests.
class QB7DB_EXPORT DividePartMemory : public DividePartDevice {
 public:
  DividePartMemory() = default;
  explicit DividePartMemory(std::string bytes) : bytes_(std::move(bytes)) {}

  bool ReadAt(uint64_t offset, void* buffer, uint32_t count) override;
  bool WriteAt(uint64_t offset, const void* buffer, uint32_t count) override;
  bool GetLength(uint64_t* length) override;
  bool SetLength(uint64_t length) override;
  int32_t LastError() const override { return error_; }

  const std::string& bytes() const { return bytes_; }
  std::string& bytes() { return bytes_; }
  // Writes that would make the bytes longer than this fail with "disk full".
  void set_limit(uint64_t limit) { limit_ = limit; }

 private:
  std::string bytes_;
  uint64_t limit_ = kDividePartMaxFileLength;
  int32_t error_ = 0;
};

#endif  // OVALIN_DB_CACHE_DIVIDE_PART_DEVICES_H_
