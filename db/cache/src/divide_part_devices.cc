/*
 * Provides two DividePartDevice implementations: one forwards to a platform::File, and one keeps
 * its bytes in a vector capped at limit_. Both answer false on failure and leave a file error
 * number in error_ for LastError.
 */
#include "cache/divide_part_devices.h"

#include <cstring>

namespace {

// File error numbers (the QB7File numbering that platform::FileError uses).
constexpr int32_t kGenericError = 1;
constexpr int32_t kDiskFull = 12;
constexpr int32_t kEndOfFile = 13;

}  // namespace

// Always false, so callers can return it directly. A zero error means the file layer reported
// nothing, which is recorded as end of file.
bool DividePartPlatformFile::Fail() {
  error_ = static_cast<int32_t>(file_->LastError());
  // A short transfer is a failure even when the file layer saw nothing wrong.
  if (error_ == 0) error_ = kEndOfFile;
  return false;
}

bool DividePartPlatformFile::ReadAt(uint64_t offset, void* buffer, uint32_t count) {
  if (count == 0) return true;
  if (file_->ReadAt(offset, buffer, count) != count) return Fail();
  return true;
}

bool DividePartPlatformFile::WriteAt(uint64_t offset, const void* buffer, uint32_t count) {
  if (count == 0) return true;
  // The file's WriteAt result is taken as a success flag; on failure Fail records the error.
  return file_->WriteAt(offset, buffer, count) || Fail();
}

bool DividePartPlatformFile::GetLength(uint64_t* length) {
  const int64_t result = file_->Length();
  if (result < 0) return Fail();
  *length = static_cast<uint64_t>(result);
  return true;
}

bool DividePartPlatformFile::SetLength(uint64_t length) {
  return file_->SetLength(length) || Fail();
}

bool DividePartMemory::ReadAt(uint64_t offset, void* buffer, uint32_t count) {
  // The offset is checked before the subtraction so it cannot wrap; reading past the end fails
  // with end of file.
  if (offset > bytes_.size() || bytes_.size() - offset < count) {
    error_ = kEndOfFile;
    return false;
  }
  if (count != 0) std::memcpy(buffer, bytes_.data() + offset, count);
  return true;
}

bool DividePartMemory::WriteAt(uint64_t offset, const void* buffer, uint32_t count) {
  if (count == 0) return true;
  // limit_ caps the end of every write: with limit 100, offset 90 takes 10 bytes but not 11,
  // reported as a full disk. Writing beyond the current size grows the vector with zero bytes.
  if (offset > limit_ || limit_ - offset < count) {
    error_ = kDiskFull;
    return false;
  }
  // An allocation failure becomes a generic error instead of an exception.
  try {
    if (bytes_.size() < offset + count) bytes_.resize(offset + count);
  } catch (...) {
    error_ = kGenericError;
    return false;
  }
  std::memcpy(bytes_.data() + offset, buffer, count);
  return true;
}

bool DividePartMemory::GetLength(uint64_t* length) {
  *length = bytes_.size();
  return true;
}

// Grows with zeros or cuts, within the same limit as writes.
bool DividePartMemory::SetLength(uint64_t length) {
  if (length > limit_) {
    error_ = kDiskFull;
    return false;
  }
  try {
    bytes_.resize(length);
  } catch (...) {
    error_ = kGenericError;
    return false;
  }
  return true;
}
