#include "share/qb7_share_lock.h"

#include <cstring>
#include <new>
#include <string>

#include "byteorder/byte_order.h"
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
// How often a waiter looks for holders that died.
constexpr uint32_t kRecheckMs = 100;

// A record of the read-holders region: +0 pid, +4 read locks held, +8 start time.
uint8_t* HolderRecord(uint8_t* holders, uint32_t i) {
  return holders + kQB7ReadHoldersHeader + size_t{i} * kQB7ReadHolderRecordSize;
}

bool RecordIs(const uint8_t* record, const platform::ProcessIdentity& process) {
  return byte_order::LoadHostInt32(record) == process.pid && byte_order::LoadHost64(record + 8) == process.start_time;
}

// Rebuilds the reader count from the read holders that live, forgets the dead ones, and gives
// the semaphore's unit back when only dead processes held it: the readers' unit when no reader
// lives, or any unit whose taker has ended. Under the reader-state mutex. `pending`: a first
// reader that counted itself in waits for the unit.
void RepairShared(uint8_t* slot, uint8_t* holders, Handle semaphore,
                  const platform::ProcessIdentity& self, int32_t pending) {
  int64_t live = 0;
  for (uint32_t i = 0; i < kQB7ReadHolderRecords; ++i) {
    uint8_t* record = HolderRecord(holders, i);
    const int32_t pid = byte_order::LoadHostInt32(record);
    if (pid == 0) continue;
    const platform::ProcessIdentity holder{pid, byte_order::LoadHost64(record + 8)};
    if (!RecordIs(record, self) && !platform::ProcessAlive(holder)) {
      std::memset(record, 0, kQB7ReadHolderRecordSize);
      continue;
    }
    const int32_t count = byte_order::LoadHostInt32(record + 4);
    if (count > 0) {
      live += count;
    } else if (count < 0) {
      byte_order::StoreHostInt32(record + 4, 0);
    }
  }
  byte_order::StoreHostInt32(slot + kQB7ShareLockReaderCountOffset, static_cast<int32_t>(live) + pending);

  uint32_t serial = 0;
  if (!platform::QuerySemaphoreTake(semaphore, &serial)) return;
  if (serial == 0) {
    byte_order::StoreHost32(holders, 0);
    return;
  }
  if (live > 0) return;  // the readers that live hold it
  if (serial == byte_order::LoadHost32(holders)) {
    platform::ReclaimSemaphore(semaphore, serial, nullptr);
    byte_order::StoreHost32(holders, 0);
  } else {
    platform::ReclaimSemaphore(semaphore, 0, nullptr);
  }
}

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
  platform::ScopedHandle holders;
  platform::RegionView holders_view;
  bool reader_state_taken = false;

  uint32_t Fail(uint32_t result) {
    const uint32_t error = platform::GetLastError();
    holders_view.Reset();
    holders.Reset();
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
  std::unique_ptr<char[]> holders_name = CreateShareName(lock_name, kQB7RHLockSuffix);
  if (!semaphore_name || !reader_state_name || !gate_name || !holders_name) {
    return Fail(platform::kErrorNotEnoughMemory);
  }

  LockParts parts;
  parts.reader_state.Reset(platform::CreateMutex(reader_state_name.get(), false));
  if (!parts.reader_state) return parts.Fail(kWaitFailed);
  if (abort_count > kQB7MaxAbortHandles) {
    platform::SetLastError(platform::kErrorInvalidEventCount);
    return parts.Fail(kWaitFailed);
  }
  bool abandoned = false;
  const uint32_t waited = WaitForLockObject(
      parts.reader_state.get(),
      WaitArgs{abort_count, abort_handles, timeout_ms, wake_mask, pump, cookie}, nullptr,
      &abandoned);
  if (waited != 0) return parts.Fail(waited);
  parts.reader_state_taken = true;

  parts.gate.Reset(platform::CreateMutex(gate_name.get(), false));
  if (!parts.gate) return parts.Fail(kWaitFailed);
  // Gate, semaphore and read holders come and go together under the reader-state mutex.
  const bool objects_existed = platform::GetLastError() == platform::kErrorAlreadyExists;
  parts.semaphore.Reset(objects_existed ? platform::OpenSemaphore(semaphore_name.get())
                                        : platform::CreateSemaphore(semaphore_name.get(), 1, 1));
  if (!parts.semaphore) return parts.Fail(kWaitFailed);
  parts.holders.Reset(platform::CreateRegion(holders_name.get(), kQB7ReadHoldersSize));
  if (!parts.holders) return parts.Fail(kWaitFailed);
  parts.holders_view = platform::MapRegion(parts.holders.get(), kQB7ReadHoldersSize);
  if (!parts.holders_view.valid()) return parts.Fail(kWaitFailed);
  auto* holders = static_cast<uint8_t*>(parts.holders_view.data());
  if (!objects_existed) std::memset(holders, 0, kQB7ReadHoldersSize);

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
    if (byte_order::LoadHostInt32(slot + kQB7ShareLockOpenCountOffset) != 0) {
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
  const int32_t open_count = byte_order::LoadHostInt32(slot + kQB7ShareLockOpenCountOffset);
  const platform::ProcessIdentity self = platform::CurrentProcessIdentity();
  // A fresh semaphore is held by nobody, whatever count a dead process left in the slot.
  if (!objects_existed) byte_order::StoreHostInt32(slot + kQB7ShareLockReaderCountOffset, 0);
  if (abandoned) {
    // Its last owner died inside a change: mend the state, then fail as the wait did.
    // A free slot is left as it is: the count goes to a scratch copy.
    uint8_t scratch[kQB7ShareLockSlotSize] = {};
    RepairShared(open_count != 0 ? slot : scratch, holders, parts.semaphore.get(), self, 0);
    return parts.Fail(platform::kWaitAbandoned0 + abort_count);
  }
  if (open_count == 0) std::memcpy(slot + kQB7ShareLockNameOffset, lock_name, name_length + 1);
  byte_order::StoreHostInt32(slot + kQB7ShareLockOpenCountOffset, open_count + 1);

  platform::ReleaseMutex(parts.reader_state.get());
  parts.reader_state_taken = false;
  write_semaphore_ = std::move(parts.semaphore);
  writer_gate_ = std::move(parts.gate);
  table_mapping_ = std::move(parts.table);
  table_view_ = std::move(parts.view);
  slot_ = slot;
  holders_mapping_ = std::move(parts.holders);
  holders_view_ = std::move(parts.holders_view);
  self_ = self;
  own_record_ = nullptr;
  reader_state_mutex_ = std::move(parts.reader_state);
  platform::SetLastError(platform::kErrorSuccess);
  return 0;
}

uint32_t CQB7ShareRWLock::Uninit(uint32_t abort_count, const Handle* abort_handles,
                                 uint32_t timeout_ms, uint32_t wake_mask, QB7WaitPump pump,
                                 int32_t cookie) {
  if (reader_state_mutex_) {
    if (abort_count > kQB7MaxAbortHandles) return Fail(platform::kErrorInvalidEventCount);
    bool abandoned = false;
    const uint32_t waited = WaitForLockObject(
        reader_state_mutex_.get(),
        WaitArgs{abort_count, abort_handles, timeout_ms, wake_mask, pump, cookie}, nullptr,
        slot_ != nullptr ? &abandoned : nullptr);
    if (waited != 0) return waited;
    // Giving up our share needs no more than a mended state.
    if (abandoned) RepairHolders(0);
  }
  if (slot_ != nullptr) {
    const int32_t open_count = byte_order::LoadHostInt32(slot_ + kQB7ShareLockOpenCountOffset) - 1;
    if (open_count <= 0) {
      std::memset(slot_, 0, kQB7ShareLockSlotSize);
    } else {
      byte_order::StoreHostInt32(slot_ + kQB7ShareLockOpenCountOffset, open_count);
    }
    slot_ = nullptr;
  }
  table_view_.Reset();
  table_mapping_.Reset();
  holders_view_.Reset();
  holders_mapping_.Reset();
  own_record_ = nullptr;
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
  return slot_ != nullptr ? byte_order::LoadHostInt32(slot_ + kQB7ShareLockReaderCountOffset)
                          : unnamed_reader_count_;
}

void CQB7ShareRWLock::SetReaderCount(int32_t count) {
  if (slot_ != nullptr) {
    byte_order::StoreHostInt32(slot_ + kQB7ShareLockReaderCountOffset, count);
  } else {
    unnamed_reader_count_ = count;
  }
}

uint8_t* CQB7ShareRWLock::OwnReadRecord() {
  if (own_record_ != nullptr && RecordIs(own_record_, self_)) return own_record_;
  return FindOwnReadRecord();
}

uint8_t* CQB7ShareRWLock::FindOwnReadRecord() {
  auto* holders = static_cast<uint8_t*>(holders_view_.data());
  for (int pass = 0; pass < 2; ++pass) {
    uint32_t free_record = kQB7ReadHolderRecords;
    for (uint32_t i = 0; i < kQB7ReadHolderRecords; ++i) {
      uint8_t* record = HolderRecord(holders, i);
      if (RecordIs(record, self_)) {
        own_record_ = record;
        return record;
      }
      if (byte_order::LoadHostInt32(record) == 0 && free_record == kQB7ReadHolderRecords) free_record = i;
    }
    if (free_record < kQB7ReadHolderRecords) {
      uint8_t* record = HolderRecord(holders, free_record);
      byte_order::StoreHostInt32(record + 4, 0);
      byte_order::StoreHost64(record + 8, self_.start_time);
      byte_order::StoreHostInt32(record, self_.pid);
      own_record_ = record;
      return record;
    }
    // Full: the dead make room.
    RepairHolders(0);
  }
  return nullptr;
}

void CQB7ShareRWLock::RepairHolders(int32_t pending) {
  if (slot_ == nullptr) return;
  RepairShared(slot_, static_cast<uint8_t*>(holders_view_.data()), write_semaphore_.get(), self_,
               pending);
}

void CQB7ShareRWLock::WriterRecheck(void* context) {
  auto* lock = static_cast<CQB7ShareRWLock*>(context);
  // Only when the mutex is free: a first reader that holds it while it waits looks itself.
  bool abandoned = false;
  const WaitArgs now{0, nullptr, 0, 0, nullptr, 0};
  if (WaitForLockObject(lock->reader_state_mutex_.get(), now, nullptr, &abandoned) != 0) return;
  lock->RepairHolders(0);
  ReleaseMutexKeepingError(lock->reader_state_mutex_.get());
}

void CQB7ShareRWLock::FirstReaderRecheck(void* context) {
  static_cast<CQB7ShareRWLock*>(context)->RepairHolders(1);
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

  const bool named = slot_ != nullptr;
  bool abandoned = false;
  result = WaitForLockObject(reader_state_mutex_.get(), args, nullptr,
                             named ? &abandoned : nullptr);
  if (result != 0) return result;
  if (abandoned) {
    // Its owner died inside a change: nothing it guards may be trusted before it is mended.
    RepairHolders(0);
    ReleaseMutexKeepingError(reader_state_mutex_.get());
    return platform::kWaitAbandoned0 + abort_count;
  }
  uint8_t* record = named ? OwnReadRecord() : nullptr;
  if (named && record == nullptr) {
    platform::SetLastError(platform::kErrorNotEnoughMemory);
    ReleaseMutexKeepingError(reader_state_mutex_.get());
    return kWaitFailed;
  }
  const int32_t readers = ReaderCount() + 1;
  SetReaderCount(readers);
  local_read_count_.fetch_add(1, std::memory_order_relaxed);
  if (readers == 1) {
    // The first reader of all takes the semaphore for the group; later readers queue on the
    // reader-state mutex meanwhile.
    const qb7share::WaitRecheck recheck{kRecheckMs, &CQB7ShareRWLock::FirstReaderRecheck, this};
    result = WaitForLockObject(write_semaphore_.get(), args, named ? &recheck : nullptr);
    if (result != 0) {
      SetReaderCount(ReaderCount() - 1);
      local_read_count_.fetch_sub(1, std::memory_order_relaxed);
    } else if (named) {
      // Which take is the readers', so that it can be given back if they all die.
      byte_order::StoreHost32(static_cast<uint8_t*>(holders_view_.data()), platform::LastSemaphoreTakeSerial());
    }
  }
  if (result == 0 && record != nullptr) byte_order::StoreHostInt32(record + 4, byte_order::LoadHostInt32(record + 4) + 1);
  ReleaseMutexKeepingError(reader_state_mutex_.get());
  return result;
}

uint32_t CQB7ShareRWLock::ReleaseReadLock(uint32_t abort_count, const Handle* abort_handles,
                                          uint32_t timeout_ms, uint32_t wake_mask, QB7WaitPump pump,
                                          int32_t cookie) {
  if (abort_count > kQB7MaxAbortHandles) return Fail(platform::kErrorInvalidEventCount);
  if (!reader_state_mutex_) return Fail(platform::kErrorInvalidHandle);
  const bool named = slot_ != nullptr;
  bool abandoned = false;
  const uint32_t waited = WaitForLockObject(
      reader_state_mutex_.get(),
      WaitArgs{abort_count, abort_handles, timeout_ms, wake_mask, pump, cookie}, nullptr,
      named ? &abandoned : nullptr);
  if (waited != 0) return waited;
  if (abandoned) {
    RepairHolders(0);
    ReleaseMutexKeepingError(reader_state_mutex_.get());
    return platform::kWaitAbandoned0 + abort_count;
  }

  uint32_t result = 0;
  uint8_t* record = named ? OwnReadRecord() : nullptr;
  const int32_t readers = ReaderCount();
  if (local_read_count_.load(std::memory_order_relaxed) <= 0 || readers <= 0) {
    // Giving back a read lock that this object does not hold would free the semaphore under
    // other readers or a writer.
    platform::SetLastError(platform::kErrorNotOwner);
    result = kWaitFailed;
  } else {
    // Our record goes down before the unit goes back: a death in between leaves the readers'
    // unit with no live reader, which the next owner of the mutex gives back.
    const int32_t recorded = record != nullptr ? byte_order::LoadHostInt32(record + 4) : 0;
    if (record != nullptr && recorded > 0) byte_order::StoreHostInt32(record + 4, recorded - 1);
    SetReaderCount(readers - 1);
    local_read_count_.fetch_sub(1, std::memory_order_relaxed);
    if (readers == 1) {
      if (!platform::ReleaseSemaphore(write_semaphore_.get(), 1, nullptr)) {
        if (record != nullptr) byte_order::StoreHostInt32(record + 4, recorded);
        SetReaderCount(readers);
        local_read_count_.fetch_add(1, std::memory_order_relaxed);
        result = kWaitFailed;
      } else if (named) {
        byte_order::StoreHost32(static_cast<uint8_t*>(holders_view_.data()), 0);
      }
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
  const qb7share::WaitRecheck recheck{kRecheckMs, &CQB7ShareRWLock::WriterRecheck, this};
  result = WaitForLockObject(write_semaphore_.get(), args, slot_ != nullptr ? &recheck : nullptr);
  if (result == 0) writer_thread_.store(qb7share::CurrentThreadTag(), std::memory_order_relaxed);
  ReleaseMutexKeepingError(writer_gate_.get());
  return result;
}

uint32_t CQB7ShareRWLock::ReleaseWriteLock() {
  // The record goes before the unit: once the unit is back, another thread of this object may
  // take it and record itself at once.
  const int32_t writer = writer_thread_.load(std::memory_order_relaxed);
  if (writer == -1) return Fail(platform::kErrorNotOwner);
  writer_thread_.store(-1, std::memory_order_relaxed);
  if (!platform::ReleaseSemaphore(write_semaphore_.get(), 1, nullptr)) {
    writer_thread_.store(writer, std::memory_order_relaxed);
    return kWaitFailed;
  }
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

// A release that fails because the lock object holds nothing (error 288) leaves nothing held
// either: keeping the flag would give back, later, a lock that another holder took meanwhile.
int32_t CQB7ReadLock::Unlock(uint32_t abort_count, const Handle* abort_handles, uint32_t timeout_ms,
                             uint32_t wake_mask, QB7WaitPump pump, int32_t cookie) {
  if (held_ == 0) return 1;
  if (lock_->ReleaseReadLock(abort_count, abort_handles, timeout_ms, wake_mask, pump, cookie) == 0) {
    held_ = 0;
    return 1;
  }
  if (platform::GetLastError() == platform::kErrorNotOwner) held_ = 0;
  return 0;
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
  if (held_ == 0) return 1;
  if (lock_->ReleaseWriteLock() == 0) {
    held_ = 0;
    return 1;
  }
  if (platform::GetLastError() == platform::kErrorNotOwner) held_ = 0;
  return 0;
}
