#include "share/qb7_share_lock.h"

#include <cstring>
#include <new>
#include <string>

#include "platform/path.h"
#include "platform/text.h"
#include "share_wait.h"

namespace {

using platform::Handle;
using platform::kWaitFailed;
using qb7share::ReleaseMutexKeepingError;
using qb7share::WaitArgs;
using qb7share::WaitForLockObject;

// The system's number for "already initialised".
constexpr uint32_t kErrorAlreadyInitialized = 1247;

int32_t LoadInt32(const uint8_t* at) {
  int32_t value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

void StoreInt32(uint8_t* at, int32_t value) { std::memcpy(at, &value, sizeof value); }

uint32_t Fail(uint32_t error) {
  platform::SetLastError(error);
  return kWaitFailed;
}

// What Init makes before it is done. A failed Init gives all of it up again (the reader-state
// mutex released first when it was taken) and keeps the thread's last error of the failure.
struct LockParts {
  platform::ScopedHandle reader_state;
  platform::ScopedHandle gate;
  platform::ScopedHandle semaphore;
  platform::ScopedHandle table;
  platform::RegionView view;
  bool reader_state_taken = false;

  uint32_t Fail(uint32_t result) {
    const uint32_t error = platform::GetLastError();
    view.Reset();
    table.Reset();
    semaphore.Reset();
    gate.Reset();
    if (reader_state_taken) platform::ReleaseMutex(reader_state.get());
    reader_state_taken = false;
    reader_state.Reset();
    platform::SetLastError(error);
    return result;
  }
};

}  // namespace

CQB7ShareRWLock::CQB7ShareRWLock() = default;

CQB7ShareRWLock::~CQB7ShareRWLock() { Uninit(); }

std::unique_ptr<char[]> CQB7ShareRWLock::CreateShareName(const char* base, const char* suffix) {
  return qb7share::JoinObjectName(base, suffix);
}

bool CQB7ShareRWLock::CreateQB7DBShareName(const char* path, char* buffer, uint32_t buffer_size) {
  if (buffer == nullptr || buffer_size == 0) return false;
  buffer[0] = '\0';
  if (path == nullptr) return false;
  std::string name;
  if (!platform::ShortPath(path, &name) || name.empty() || name.size() >= buffer_size) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const auto byte = static_cast<unsigned char>(name[i]);
    if (platform::IsCp932LeadByte(byte) && i + 1 < name.size()) {
      // The second byte of a double-byte character may be 0x5C and is no separator.
      ++i;
    } else if (byte == '\\' || byte == '/') {
      name[i] = '|';
    }
  }
  std::memcpy(buffer, name.c_str(), name.size() + 1);
  return true;
}

uint32_t CQB7ShareRWLock::Init(const char* table_name, uint32_t slot_count, const char* lock_name,
                               uint32_t abort_count, const Handle* abort_handles,
                               uint32_t timeout_ms, uint32_t wake_mask, QB7WaitPump pump,
                               int32_t cookie) {
  if (write_semaphore_) return Fail(kErrorAlreadyInitialized);
  if (table_name != nullptr && *table_name != '\0' && slot_count != 0 && lock_name != nullptr &&
      *lock_name != '\0') {
    return InitNamed(table_name, slot_count, lock_name, abort_count, abort_handles, timeout_ms,
                     wake_mask, pump, cookie);
  }

  LockParts parts;
  parts.reader_state.Reset(platform::CreateMutex(nullptr, false));
  if (parts.reader_state) parts.gate.Reset(platform::CreateMutex(nullptr, false));
  if (parts.gate) parts.semaphore.Reset(platform::CreateSemaphore(nullptr, 1, 1));
  if (!parts.semaphore) return parts.Fail(kWaitFailed);
  reader_state_mutex_ = std::move(parts.reader_state);
  writer_gate_ = std::move(parts.gate);
  write_semaphore_ = std::move(parts.semaphore);
  unnamed_reader_count_ = 0;
  return 0;
}

uint32_t CQB7ShareRWLock::InitNamed(const char* table_name, uint32_t slot_count,
                                    const char* lock_name, uint32_t abort_count,
                                    const Handle* abort_handles, uint32_t timeout_ms,
                                    uint32_t wake_mask, QB7WaitPump pump, int32_t cookie) {
  const size_t name_length = std::strlen(lock_name);
  if (name_length > kQB7ShareLockMaxName) return Fail(platform::kErrorBufferOverflow);
  std::unique_ptr<char[]> semaphore_name = CreateShareName(lock_name, kQB7DBLockSuffix);
  std::unique_ptr<char[]> reader_state_name = CreateShareName(lock_name, kQB7RSLockSuffix);
  std::unique_ptr<char[]> gate_name = CreateShareName(lock_name, kQB7WRLockSuffix);
  if (!semaphore_name || !reader_state_name || !gate_name) {
    return Fail(platform::kErrorNotEnoughMemory);
  }

  LockParts parts;
  parts.reader_state.Reset(platform::CreateMutex(reader_state_name.get(), false));
  if (!parts.reader_state) return parts.Fail(kWaitFailed);
  if (abort_count > kQB7MaxAbortHandles) {
    platform::SetLastError(platform::kErrorInvalidEventCount);
    return parts.Fail(kWaitFailed);
  }
  const uint32_t waited =
      WaitForLockObject(parts.reader_state.get(),
                        WaitArgs{abort_count, abort_handles, timeout_ms, wake_mask, pump, cookie});
  if (waited != 0) return parts.Fail(waited);
  parts.reader_state_taken = true;

  parts.gate.Reset(platform::CreateMutex(gate_name.get(), false));
  if (!parts.gate) return parts.Fail(kWaitFailed);
  // Gate and semaphore come and go together under the reader-state mutex.
  parts.semaphore.Reset(platform::GetLastError() == platform::kErrorAlreadyExists
                            ? platform::OpenSemaphore(semaphore_name.get())
                            : platform::CreateSemaphore(semaphore_name.get(), 1, 1));
  if (!parts.semaphore) return parts.Fail(kWaitFailed);

  parts.table.Reset(platform::CreateRegion(table_name, QB7ShareLockTableSize(slot_count)));
  if (!parts.table) return parts.Fail(kWaitFailed);
  const bool table_existed = platform::GetLastError() == platform::kErrorAlreadyExists;
  platform::RegionView whole = platform::MapRegion(parts.table.get());
  if (!whole.valid() || whole.size() < kQB7ShareLockHeaderSize) {
    if (whole.valid()) platform::SetLastError(platform::kErrorInvalidParameter);
    return parts.Fail(kWaitFailed);
  }
  auto* base = static_cast<uint8_t*>(whole.data());
  uint32_t slots = slot_count;
  if (table_existed) {
    std::memcpy(&slots, base, sizeof slots);
    // Never trust a count beyond what the region holds.
    const uint64_t fit = (whole.size() - kQB7ShareLockHeaderSize) / kQB7ShareLockSlotSize;
    if (slots > fit) slots = static_cast<uint32_t>(fit);
  } else {
    std::memset(base, 0, whole.size());
    std::memcpy(base, &slots, sizeof slots);
  }

  int64_t found = -1;
  int64_t first_free = -1;
  for (uint32_t i = 0; i < slots; ++i) {
    const uint8_t* slot = base + kQB7ShareLockHeaderSize + uint64_t{i} * kQB7ShareLockSlotSize;
    if (LoadInt32(slot + kQB7ShareLockOpenCountOffset) != 0) {
      if (std::memcmp(slot + kQB7ShareLockNameOffset, lock_name, name_length + 1) == 0) {
        found = i;
        break;
      }
    } else if (first_free < 0) {
      first_free = i;
    }
  }
  if (found < 0) found = first_free;
  if (found < 0) {
    platform::SetLastError(platform::kErrorInvalidEventCount);
    return parts.Fail(kWaitFailed);
  }

  // Keep a view that reaches to the end of our slot.
  const size_t slot_offset =
      kQB7ShareLockHeaderSize + static_cast<size_t>(found) * kQB7ShareLockSlotSize;
  parts.view = platform::MapRegion(parts.table.get(), slot_offset + kQB7ShareLockSlotSize);
  if (!parts.view.valid()) return parts.Fail(kWaitFailed);
  whole.Reset();
  uint8_t* slot = static_cast<uint8_t*>(parts.view.data()) + slot_offset;
  const int32_t open_count = LoadInt32(slot + kQB7ShareLockOpenCountOffset);
  if (open_count == 0) std::memcpy(slot + kQB7ShareLockNameOffset, lock_name, name_length + 1);
  StoreInt32(slot + kQB7ShareLockOpenCountOffset, open_count + 1);

  platform::ReleaseMutex(parts.reader_state.get());
  parts.reader_state_taken = false;
  write_semaphore_ = std::move(parts.semaphore);
  writer_gate_ = std::move(parts.gate);
  table_mapping_ = std::move(parts.table);
  table_view_ = std::move(parts.view);
  slot_ = slot;
  reader_state_mutex_ = std::move(parts.reader_state);
  platform::SetLastError(platform::kErrorSuccess);
  return 0;
}

uint32_t CQB7ShareRWLock::Uninit(uint32_t abort_count, const Handle* abort_handles,
                                 uint32_t timeout_ms, uint32_t wake_mask, QB7WaitPump pump,
                                 int32_t cookie) {
  if (reader_state_mutex_) {
    if (abort_count > kQB7MaxAbortHandles) return Fail(platform::kErrorInvalidEventCount);
    const uint32_t waited = WaitForLockObject(
        reader_state_mutex_.get(),
        WaitArgs{abort_count, abort_handles, timeout_ms, wake_mask, pump, cookie});
    if (waited != 0) return waited;
  }
  if (slot_ != nullptr) {
    const int32_t open_count = LoadInt32(slot_ + kQB7ShareLockOpenCountOffset) - 1;
    if (open_count <= 0) {
      std::memset(slot_, 0, kQB7ShareLockSlotSize);
    } else {
      StoreInt32(slot_ + kQB7ShareLockOpenCountOffset, open_count);
    }
    slot_ = nullptr;
  }
  table_view_.Reset();
  table_mapping_.Reset();
  write_semaphore_.Reset();
  writer_gate_.Reset();
  if (reader_state_mutex_) {
    platform::ReleaseMutex(reader_state_mutex_.get());
    reader_state_mutex_.Reset();
  }
  unnamed_reader_count_ = 0;
  local_read_count_.store(0, std::memory_order_relaxed);
  writer_thread_.store(-1, std::memory_order_relaxed);
  platform::SetLastError(platform::kErrorSuccess);
  return 0;
}

int32_t CQB7ShareRWLock::ReaderCount() const {
  return slot_ != nullptr ? LoadInt32(slot_ + kQB7ShareLockReaderCountOffset)
                          : unnamed_reader_count_;
}

void CQB7ShareRWLock::SetReaderCount(int32_t count) {
  if (slot_ != nullptr) {
    StoreInt32(slot_ + kQB7ShareLockReaderCountOffset, count);
  } else {
    unnamed_reader_count_ = count;
  }
}

uint32_t CQB7ShareRWLock::AcquireReadLock(uint32_t abort_count, const Handle* abort_handles,
                                          uint32_t timeout_ms, uint32_t wake_mask, QB7WaitPump pump,
                                          int32_t cookie) {
  if (abort_count > kQB7MaxAbortHandles) return Fail(platform::kErrorInvalidEventCount);
  if (!reader_state_mutex_) return Fail(platform::kErrorInvalidHandle);
  const WaitArgs args{abort_count, abort_handles, timeout_ms, wake_mask, pump, cookie};

  // Readers only pass through the gate: a writer waiting inside it holds back later readers.
  uint32_t result = WaitForLockObject(writer_gate_.get(), args);
  if (result != 0) return result;
  platform::ReleaseMutex(writer_gate_.get());

  result = WaitForLockObject(reader_state_mutex_.get(), args);
  if (result != 0) return result;
  const int32_t readers = ReaderCount() + 1;
  SetReaderCount(readers);
  local_read_count_.fetch_add(1, std::memory_order_relaxed);
  if (readers == 1) {
    // The first reader of all takes the semaphore for the group; later readers queue on the
    // reader-state mutex meanwhile.
    result = WaitForLockObject(write_semaphore_.get(), args);
    if (result != 0) {
      SetReaderCount(readers - 1);
      local_read_count_.fetch_sub(1, std::memory_order_relaxed);
    }
  }
  ReleaseMutexKeepingError(reader_state_mutex_.get());
  return result;
}

uint32_t CQB7ShareRWLock::ReleaseReadLock(uint32_t abort_count, const Handle* abort_handles,
                                          uint32_t timeout_ms, uint32_t wake_mask, QB7WaitPump pump,
                                          int32_t cookie) {
  if (abort_count > kQB7MaxAbortHandles) return Fail(platform::kErrorInvalidEventCount);
  if (!reader_state_mutex_) return Fail(platform::kErrorInvalidHandle);
  const uint32_t waited =
      WaitForLockObject(reader_state_mutex_.get(),
                        WaitArgs{abort_count, abort_handles, timeout_ms, wake_mask, pump, cookie});
  if (waited != 0) return waited;

  uint32_t result = 0;
  const int32_t readers = ReaderCount();
  if (local_read_count_.load(std::memory_order_relaxed) <= 0 || readers <= 0) {
    // Giving back a read lock that this object does not hold would free the semaphore under
    // other readers or a writer.
    platform::SetLastError(platform::kErrorNotOwner);
    result = kWaitFailed;
  } else {
    SetReaderCount(readers - 1);
    local_read_count_.fetch_sub(1, std::memory_order_relaxed);
    if (readers == 1 && !platform::ReleaseSemaphore(write_semaphore_.get(), 1, nullptr)) {
      SetReaderCount(readers);
      local_read_count_.fetch_add(1, std::memory_order_relaxed);
      result = kWaitFailed;
    }
  }
  ReleaseMutexKeepingError(reader_state_mutex_.get());
  return result;
}

uint32_t CQB7ShareRWLock::AcquireWriteLock(uint32_t abort_count, const Handle* abort_handles,
                                           uint32_t timeout_ms, uint32_t wake_mask,
                                           QB7WaitPump pump, int32_t cookie) {
  if (abort_count > kQB7MaxAbortHandles) return Fail(platform::kErrorInvalidEventCount);
  if (!writer_gate_) return Fail(platform::kErrorInvalidHandle);
  const WaitArgs args{abort_count, abort_handles, timeout_ms, wake_mask, pump, cookie};
  uint32_t result = WaitForLockObject(writer_gate_.get(), args);
  if (result != 0) return result;
  // Holding the gate while we wait keeps readers that come after us out.
  result = WaitForLockObject(write_semaphore_.get(), args);
  if (result == 0) writer_thread_.store(qb7share::CurrentThreadTag(), std::memory_order_relaxed);
  ReleaseMutexKeepingError(writer_gate_.get());
  return result;
}

uint32_t CQB7ShareRWLock::ReleaseWriteLock() {
  if (writer_thread_.load(std::memory_order_relaxed) == -1) {
    return Fail(platform::kErrorNotOwner);
  }
  if (!platform::ReleaseSemaphore(write_semaphore_.get(), 1, nullptr)) return kWaitFailed;
  writer_thread_.store(-1, std::memory_order_relaxed);
  return 0;
}

bool CQB7ShareRWLock::ReadOK() const {
  return local_read_count_.load(std::memory_order_relaxed) > 0;
}

bool CQB7ShareRWLock::WriteOK() const {
  int32_t count = 0;
  return write_semaphore_ && platform::QuerySemaphore(write_semaphore_.get(), &count) && count == 0;
}

// ---- Holders ------------------------------------------------------------------------------------

CQB7ReadLock::CQB7ReadLock(CQB7ShareRWLock* lock, int32_t lock_now) : CQB7BaseLock(lock) {
  if (lock_now != 0) Lock();
}

CQB7ReadLock::~CQB7ReadLock() { Unlock(); }

int32_t CQB7ReadLock::Lock(uint32_t abort_count, const Handle* abort_handles, uint32_t timeout_ms,
                           uint32_t wake_mask, QB7WaitPump pump, int32_t cookie) {
  if (held_ != 0) return 1;
  if (lock_ == nullptr) return 0;
  const uint32_t result =
      lock_->AcquireReadLock(abort_count, abort_handles, timeout_ms, wake_mask, pump, cookie);
  if (result != 0) return 0;
  held_ = 1;
  return 1;
}

int32_t CQB7ReadLock::Unlock() { return Unlock(0, nullptr, platform::kInfinite, 0, nullptr, 0); }

int32_t CQB7ReadLock::Unlock(uint32_t abort_count, const Handle* abort_handles, uint32_t timeout_ms,
                             uint32_t wake_mask, QB7WaitPump pump, int32_t cookie) {
  if (held_ != 0 &&
      lock_->ReleaseReadLock(abort_count, abort_handles, timeout_ms, wake_mask, pump, cookie) == 0) {
    held_ = 0;
  }
  return held_ == 0 ? 1 : 0;
}

CQB7WriteLock::CQB7WriteLock(CQB7ShareRWLock* lock, int32_t lock_now) : CQB7BaseLock(lock) {
  if (lock_now != 0) Lock();
}

CQB7WriteLock::~CQB7WriteLock() { Unlock(); }

int32_t CQB7WriteLock::Lock(uint32_t abort_count, const Handle* abort_handles, uint32_t timeout_ms,
                            uint32_t wake_mask, QB7WaitPump pump, int32_t cookie) {
  if (held_ != 0) return 1;
  if (lock_ == nullptr) return 0;
  const uint32_t result =
      lock_->AcquireWriteLock(abort_count, abort_handles, timeout_ms, wake_mask, pump, cookie);
  if (result != 0) return 0;
  held_ = 1;
  return 1;
}

int32_t CQB7WriteLock::Unlock() {
  if (held_ != 0 && lock_->ReleaseWriteLock() == 0) held_ = 0;
  return held_ == 0 ? 1 : 0;
}
