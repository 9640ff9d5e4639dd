// The reader/writer lock that the processes of the system share for one file (a tab database, the
// download cache, a cache body), and the scoped holders that take it.
//
// A named lock meets, in every process, at three kernel objects named after it and at one slot of
// the shared lock table; an unnamed lock is private to its process. Any number of readers in any
// processes, or one writer. A waiting writer holds back the readers that arrive after it; readers
// already inside are never pre-empted. Not re-entrant for writers.
//
// Order of taking: writer gate, then reader-state mutex, then write semaphore. The reader counts
// and the table's open counts change only under the reader-state mutex.
//
// A process that dies holding the lock does not keep it: the semaphore remembers which process
// took its unit, and the read-holders region which processes hold read locks. Waiters look now
// and then, and give back what only dead processes hold; an abandoned reader-state mutex makes
// its next owner rebuild the reader count from the live holders before anything trusts it.
#ifndef OVALIN_DB_SHARE_QB7_SHARE_LOCK_H_
#define OVALIN_DB_SHARE_QB7_SHARE_LOCK_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/kernel_objects.h"
#include "qb7db/qb7db_export.h"
#include "share/abortable_wait.h"

// Called with the cookie while a message wait waits, so that a thread with windows can pump them.
using QB7WaitPump = void (*)(int32_t cookie);

// The lock table: one shared region that every caller names the same, a 4-byte slot count and then
// the slots. Little-endian.
//   slot i at 4 + 272 * i:  +0 open count (int32, 0 = free), +4 lock name (NUL-terminated, at most
//   250 bytes, in a 264-byte field), +268 reader count (int32).
inline constexpr char kQB7ShareLockTableName[] = "QB7 ShareLock Name";
inline constexpr uint32_t kQB7ShareLockSlotCount = 240;
inline constexpr size_t kQB7ShareLockSlotSize = 272;
inline constexpr size_t kQB7ShareLockHeaderSize = 4;
inline constexpr size_t kQB7ShareLockOpenCountOffset = 0;
inline constexpr size_t kQB7ShareLockNameOffset = 4;
inline constexpr size_t kQB7ShareLockNameField = 264;
inline constexpr size_t kQB7ShareLockReaderCountOffset = 268;
inline constexpr size_t kQB7ShareLockMaxName = 250;
// Bytes of a table of `slots` slots (65,284 for 240).
constexpr uint64_t QB7ShareLockTableSize(uint32_t slots) {
  return kQB7ShareLockHeaderSize + uint64_t{slots} * kQB7ShareLockSlotSize;
}

// Suffixes of the kernel objects of a named lock.
inline constexpr char kQB7DBLockSuffix[] = " DB Lock";  // write semaphore (1 of 1)
inline constexpr char kQB7RSLockSuffix[] = " RS Lock";  // reader-state mutex
inline constexpr char kQB7WRLockSuffix[] = " WR Lock";  // writer gate mutex
// Region of the read-lock holders, guarded by the reader-state mutex: per process the read locks
// it holds, so that what a dead process held can be given back. Little-endian:
//   +0 take serial of the write semaphore's unit that the readers hold (0: none)
//   +8 + 16 * i: record i: pid (int32, 0 = free), read locks held (int32), start time (uint64).
inline constexpr char kQB7RHLockSuffix[] = " RH Lock";
inline constexpr uint32_t kQB7ReadHolderRecords = 128;
inline constexpr size_t kQB7ReadHoldersHeader = 8;
inline constexpr size_t kQB7ReadHolderRecordSize = 16;
inline constexpr size_t kQB7ReadHoldersSize =
    kQB7ReadHoldersHeader + size_t{kQB7ReadHolderRecords} * kQB7ReadHolderRecordSize;

// Every operation that may block takes the same trailing wait arguments:
//   abort_count    number of abort handles, at most 63 (else 0xFFFFFFFF with error 151)
//   abort_handles  waitable handles that cancel the wait when one is signalled
//   timeout_ms     platform::kInfinite waits for ever
//   wake_mask      message kinds that end the wait early, 0 for none
//   pump, cookie   with a non-zero wake_mask and a pump the wait is a message wait: the pump is
//                  called with the cookie before the first wait and each time messages arrived,
//                  and the wait then starts again with the full time-out
// and answers
//   0              the lock's object was obtained
//   1..abort_count the abort handle at this 1-based position came first; nothing is held
//   258            time-out; nothing is held
//   128 + i        object i of the wait (the lock's own object last, at abort_count) was abandoned;
//                  failure, nothing is held
//   0xFFFFFFFF     failure, with the thread's last error (platform::GetLastError)

class QB7DB_EXPORT CQB7ShareRWLock {
 public:
  CQB7ShareRWLock();
  // Uninit with no abort handles and an infinite time-out.
  virtual ~CQB7ShareRWLock();

  // Handles are not duplicated, so a copy would give them up twice.
  CQB7ShareRWLock(const CQB7ShareRWLock&) = delete;
  CQB7ShareRWLock& operator=(const CQB7ShareRWLock&) = delete;

  // Named (shared between processes) with a table name, a non-zero slot count and a non-empty lock
  // name of at most 250 bytes (else error 111); otherwise all three are ignored and the lock is
  // private to this process. A table that exists keeps its own slot count. 0xFFFFFFFF when the lock
  // was initialised already (error 1247) or the table is full (error 151).
  virtual uint32_t Init(const char* table_name, uint32_t slot_count, const char* lock_name,
                        uint32_t abort_count = 0, const platform::Handle* abort_handles = nullptr,
                        uint32_t timeout_ms = platform::kInfinite, uint32_t wake_mask = 0,
                        QB7WaitPump pump = nullptr, int32_t cookie = 0);
  // Gives up this object's share: its slot is cleared once no object of any process has the name.
  // Does not release read or write locks still held; the holders release them first. A
  // reader-state mutex abandoned by a dead process is mended and Uninit goes on (answers 0).
  virtual uint32_t Uninit(uint32_t abort_count = 0, const platform::Handle* abort_handles = nullptr,
                          uint32_t timeout_ms = platform::kInfinite, uint32_t wake_mask = 0,
                          QB7WaitPump pump = nullptr, int32_t cookie = 0);
  virtual uint32_t AcquireReadLock(uint32_t abort_count = 0,
                                   const platform::Handle* abort_handles = nullptr,
                                   uint32_t timeout_ms = platform::kInfinite,
                                   uint32_t wake_mask = 0, QB7WaitPump pump = nullptr,
                                   int32_t cookie = 0);
  // 0xFFFFFFFF with error 288 when this object holds no read lock.
  virtual uint32_t ReleaseReadLock(uint32_t abort_count = 0,
                                   const platform::Handle* abort_handles = nullptr,
                                   uint32_t timeout_ms = platform::kInfinite,
                                   uint32_t wake_mask = 0, QB7WaitPump pump = nullptr,
                                   int32_t cookie = 0);
  virtual uint32_t AcquireWriteLock(uint32_t abort_count = 0,
                                    const platform::Handle* abort_handles = nullptr,
                                    uint32_t timeout_ms = platform::kInfinite,
                                    uint32_t wake_mask = 0, QB7WaitPump pump = nullptr,
                                    int32_t cookie = 0);
  // 0, or 0xFFFFFFFF when this object holds no write lock (error 288) or the semaphore could not
  // be given back.
  virtual uint32_t ReleaseWriteLock();

  // True while this object holds at least one read lock.
  bool ReadOK() const;
  // True while the write semaphore is taken, by a writer or by the readers as a group. Only looks.
  bool WriteOK() const;

  // The lock name of the file at `path` (system text): its canonical absolute path with every
  // '\' and '/' replaced by '|'. The file need not exist; its folder must. False, with nothing
  // written past `buffer_size` bytes, when the name is empty or does not fit.
  static bool CreateQB7DBShareName(const char* path, char* buffer, uint32_t buffer_size);

 private:
  // base + suffix in a new buffer; null when memory is short.
  static std::unique_ptr<char[]> CreateShareName(const char* base, const char* suffix);

  uint32_t InitNamed(const char* table_name, uint32_t slot_count, const char* lock_name,
                     uint32_t abort_count, const platform::Handle* abort_handles,
                     uint32_t timeout_ms, uint32_t wake_mask, QB7WaitPump pump, int32_t cookie);
  // The reader count of all processes: the slot's for a named lock, our own otherwise.
  int32_t ReaderCount() const;
  void SetReaderCount(int32_t count);
  // Named locks, under the reader-state mutex: this process's record in the read-holders
  // region (null when the region is full even of live processes), and the repair that gives
  // back what dead processes hold. `pending`: a first reader of ours waits for the semaphore.
  uint8_t* OwnReadRecord();
  uint8_t* FindOwnReadRecord();
  void RepairHolders(int32_t pending);
  // Between the slices of a wait for the semaphore: a writer repairs when the reader-state
  // mutex is free; a first reader holds that mutex already.
  static void WriterRecheck(void* lock);
  static void FirstReaderRecheck(void* lock);

  platform::ScopedHandle write_semaphore_;
  platform::ScopedHandle reader_state_mutex_;
  platform::ScopedHandle writer_gate_;
  platform::ScopedHandle table_mapping_;
  platform::RegionView table_view_;
  int32_t unnamed_reader_count_ = 0;  // the reader count of an unnamed lock
  uint8_t* slot_ = nullptr;
  std::atomic<int32_t> local_read_count_{0};
  std::atomic<int32_t> writer_thread_{-1};
  platform::ScopedHandle holders_mapping_;
  platform::RegionView holders_view_;
  platform::ProcessIdentity self_;
  uint8_t* own_record_ = nullptr;  // where our record was last found
};

// A scoped holder of a lock: takes it in the constructor when asked, gives it back in the
// destructor. The lock is not owned and must outlive the holder.
class QB7DB_EXPORT CQB7BaseLock {
 public:
  explicit CQB7BaseLock(CQB7ShareRWLock* lock) : lock_(lock) {}
  virtual ~CQB7BaseLock() = default;

  // A copy would give the lock back twice.
  CQB7BaseLock(const CQB7BaseLock&) = delete;
  CQB7BaseLock& operator=(const CQB7BaseLock&) = delete;

  // 1 when the lock was taken (or this holder holds it already), 0 otherwise.
  virtual int32_t Lock(uint32_t abort_count, const platform::Handle* abort_handles,
                       uint32_t timeout_ms, uint32_t wake_mask, QB7WaitPump pump,
                       int32_t cookie) = 0;
  // 1 when this holder no longer holds the lock, 0 when giving it back failed.
  virtual int32_t Unlock() = 0;

  bool IsHeld() const { return held_ != 0; }

 protected:
  CQB7ShareRWLock* lock_;
  int32_t held_ = 0;
};

class QB7DB_EXPORT CQB7ReadLock : public CQB7BaseLock {
 public:
  // With `lock_now` non-zero waits for the read lock without limit.
  CQB7ReadLock(CQB7ShareRWLock* lock, int32_t lock_now);
  ~CQB7ReadLock() override;

  int32_t Lock(uint32_t abort_count = 0, const platform::Handle* abort_handles = nullptr,
               uint32_t timeout_ms = platform::kInfinite, uint32_t wake_mask = 0,
               QB7WaitPump pump = nullptr, int32_t cookie = 0) override;
  int32_t Unlock() override;
  virtual int32_t Unlock(uint32_t abort_count, const platform::Handle* abort_handles,
                         uint32_t timeout_ms, uint32_t wake_mask, QB7WaitPump pump, int32_t cookie);
};

class QB7DB_EXPORT CQB7WriteLock : public CQB7BaseLock {
 public:
  // With `lock_now` non-zero waits for the write lock without limit.
  CQB7WriteLock(CQB7ShareRWLock* lock, int32_t lock_now);
  ~CQB7WriteLock() override;

  int32_t Lock(uint32_t abort_count = 0, const platform::Handle* abort_handles = nullptr,
               uint32_t timeout_ms = platform::kInfinite, uint32_t wake_mask = 0,
               QB7WaitPump pump = nullptr, int32_t cookie = 0) override;
  int32_t Unlock() override;
};

#endif  // OVALIN_DB_SHARE_QB7_SHARE_LOCK_H_
