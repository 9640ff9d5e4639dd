/*
 * Checks the shared reader-writer lock within one process and against helper child processes. Init
 * registers a lock name in a shared table whose slots each hold an open count, a reader count and
 * the name; readers hold the semaphore as a group, and a writer waits for it inside a gate mutex.
 * TableCopy takes snapshots of that table so tests can check slot fields after each step, and
 * Child runs the lock-shell helper, whose answer lines begin with the result code. Further tests
 * cover abort handles, abandoned mutexes, message pumping during a wait, the scoped holders and
 * the builder that turns a file path into a share name.
 */
#include "share/qb7_share_lock.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel_objects.h"
#include "share_test_support.h"

namespace {

using platform::Handle;
using platform::kInfinite;
using platform::kWaitFailed;
using platform::kWaitTimeout;
using share_test::Child;

constexpr uint32_t kSlots = kQB7ShareLockSlotCount;

// Registers `name` in the standard table with kSlots slots; the tests expect 0 on success and
// kWaitFailed on refusal.
uint32_t InitNamed(CQB7ShareRWLock& lock, const std::string& name) {
  return lock.Init(kQB7ShareLockTableName, kSlots, name.c_str());
}

// A copy of the lock table as every process sees it; empty when no table exists.
struct TableCopy {
  // The whole region as bytes, refreshed only by Load, so each check after a lock change must call
  // Load again.
  std::vector<uint8_t> bytes;

  // Copies the mapped region and then drops both the mapping and the handle; answers false without
  // touching `bytes` when no such region exists, which tests use to show that no table was made.
  bool Load(const char* table_name = kQB7ShareLockTableName) {
    platform::ScopedHandle region(platform::OpenRegion(table_name));
    if (!region) return false;
    platform::RegionView view = platform::MapRegion(region.get());
    if (!view.valid()) return false;
    const auto* data = static_cast<const uint8_t*>(view.data());
    bytes.assign(data, data + view.size());
    return true;
  }
  // The first four bytes of the table hold its slot count, so this needs a successful Load first.
  uint32_t SlotCount() const {
    uint32_t count;
    std::memcpy(&count, bytes.data(), sizeof count);
    return count;
  }
  // Slots follow the header at a fixed stride: with the 4-byte count and 272-byte slots, slot 2
  // starts at 4 + 2 × 272 = 548.
  const uint8_t* Slot(uint32_t i) const {
    return bytes.data() + kQB7ShareLockHeaderSize + size_t{i} * kQB7ShareLockSlotSize;
  }
  int32_t OpenCount(uint32_t i) const { return Int(Slot(i) + kQB7ShareLockOpenCountOffset); }
  int32_t ReaderCount(uint32_t i) const { return Int(Slot(i) + kQB7ShareLockReaderCountOffset); }
  std::string Name(uint32_t i) const {
    return reinterpret_cast<const char*>(Slot(i) + kQB7ShareLockNameOffset);
  }
  // The slot that holds `name`, or -1.
  int Find(const std::string& name) const {
    for (uint32_t i = 0; i < SlotCount(); ++i) {
      if (OpenCount(i) != 0 && Name(i) == name) return static_cast<int>(i);
    }
    return -1;
  }
  // Checks every byte of the slot, so any leftover name, open count or reader count makes it
  // false.
  bool SlotIsZero(uint32_t i) const {
    for (size_t b = 0; b < kQB7ShareLockSlotSize; ++b) {
      if (Slot(i)[b] != 0) return false;
    }
    return true;
  }

 private:
  // Goes through memcpy so the field needs no int32_t alignment within the byte copy.
  static int32_t Int(const uint8_t* at) {
    int32_t value;
    std::memcpy(&value, at, sizeof value);
    return value;
  }
};

// The answer line of the helper for a result with any last error: "<result> ...".
std::string ResultOf(const std::string& line) { return line.substr(0, line.find(' ')); }

TEST(QB7ShareLockTable, LayoutIs240SlotsOf272BytesAfterTheCount) {
  // 65284 is the 4-byte count plus 240 slots of 272 bytes (65280).
  EXPECT_EQ(QB7ShareLockTableSize(kQB7ShareLockSlotCount), 65284u);
  CQB7ShareRWLock lock;
  ASSERT_EQ(InitNamed(lock, "layout"), 0u);
  TableCopy table;
  ASSERT_TRUE(table.Load());
  EXPECT_EQ(table.bytes.size(), 65284u);
  EXPECT_EQ(table.SlotCount(), 240u);
  // The first name in a fresh table lands in slot 0 with an open count of 1.
  EXPECT_EQ(table.OpenCount(0), 1);
  EXPECT_EQ(table.Name(0), "layout");
  EXPECT_EQ(table.ReaderCount(0), 0);
  ASSERT_EQ(lock.AcquireReadLock(), 0u);
  ASSERT_TRUE(table.Load());
  // A held read lock shows in the shared reader count, seen only after a fresh Load.
  EXPECT_EQ(table.ReaderCount(0), 1);
  EXPECT_EQ(lock.ReleaseReadLock(), 0u);
}

TEST(QB7ShareLock, TwoProcessesShareOneSlotAndAReaderHoldsOffTheOthersWriter) {
  share_test::TempFolder folder;
  CQB7ShareRWLock lock;
  ASSERT_EQ(InitNamed(lock, "two processes"), 0u);
  Child child;
  ASSERT_TRUE(child.Start({"lock-shell", "child", folder.Child("log")}));
  ASSERT_EQ(ResultOf(child.Ask("init two processes")), "0");

  TableCopy table;
  ASSERT_TRUE(table.Load());
  const int slot = table.Find("two processes");
  ASSERT_GE(slot, 0);
  // Both processes opened the same name, so they share one slot and its open count is 2.
  EXPECT_EQ(table.OpenCount(slot), 2);

  ASSERT_EQ(lock.AcquireReadLock(), 0u);
  EXPECT_TRUE(lock.ReadOK());
  // While our read lock is held, the child's 100 ms write attempt is refused.
  EXPECT_EQ(ResultOf(child.Ask("write 100")), "258");
  EXPECT_EQ(child.Ask("writeok"), "1");  // taken by the readers as a group
  EXPECT_EQ(child.Ask("readok"), "0");

  ASSERT_EQ(lock.ReleaseReadLock(), 0u);
  EXPECT_FALSE(lock.ReadOK());
  // Once our reader has left, the child's write succeeds and our 50 ms read must then time out.
  ASSERT_EQ(ResultOf(child.Ask("write 5000")), "0");
  EXPECT_TRUE(lock.WriteOK());
  EXPECT_EQ(lock.AcquireReadLock(0, nullptr, 50), kWaitTimeout);
  ASSERT_TRUE(table.Load());
  EXPECT_EQ(table.ReaderCount(slot), 0);  // the timed-out reader took its count back
  EXPECT_EQ(ResultOf(child.Ask("unwrite")), "0");
  EXPECT_FALSE(lock.WriteOK());
  EXPECT_EQ(ResultOf(child.Ask("uninit")), "0");

  ASSERT_TRUE(table.Load());
  // The child's uninit lowers the open count to 1; the slot stays because this process still has
  // it open.
  EXPECT_EQ(table.OpenCount(slot), 1);
}

TEST(QB7ShareLock, AWaitingWriterHoldsBackReadersThatArriveAfterIt) {
  share_test::TempFolder folder;
  const std::string log = folder.Child("log");
  CQB7ShareRWLock lock;
  ASSERT_EQ(InitNamed(lock, "preference"), 0u);
  ASSERT_EQ(lock.AcquireReadLock(), 0u);

  Child writer, late_reader, patient_reader;
  ASSERT_TRUE(writer.Start({"lock-shell", "writer", log}));
  ASSERT_TRUE(late_reader.Start({"lock-shell", "late", log}));
  ASSERT_TRUE(patient_reader.Start({"lock-shell", "patient", log}));
  ASSERT_EQ(ResultOf(writer.Ask("init preference")), "0");
  ASSERT_EQ(ResultOf(late_reader.Ask("init preference")), "0");
  ASSERT_EQ(ResultOf(patient_reader.Ask("init preference")), "0");

  // The writer waits for the semaphore inside the gate.
  ASSERT_TRUE(writer.Send("write 20000"));
  // The gate is the named "WR Lock" mutex; polling until some thread owns it shows that the writer
  // is already waiting inside before the late reader tries.
  platform::ScopedHandle gate(platform::OpenMutex("preference WR Lock"));
  ASSERT_TRUE(gate);
  ASSERT_TRUE(share_test::WaitUntil([&] {
    bool owned = false;
    return platform::QueryMutexOwned(gate.get(), &owned) && owned;
  }));

  // A reader is already inside, yet a new one cannot join it past the waiting writer.
  EXPECT_EQ(ResultOf(late_reader.Ask("read 100")), "258");
  // The patient reader queues for up to 20 s; its answer is read only after the writer is done.
  ASSERT_TRUE(patient_reader.Send("read 20000"));

  // Releasing the only reader lets the queued writer in first and the patient reader only after
  // unwrite, so the shared log lists the writer before the reader.
  ASSERT_EQ(lock.ReleaseReadLock(), 0u);
  EXPECT_EQ(ResultOf(writer.ReadLine()), "0");
  EXPECT_EQ(ResultOf(writer.Ask("unwrite")), "0");
  EXPECT_EQ(ResultOf(patient_reader.ReadLine()), "0");
  EXPECT_EQ(share_test::ReadTextFile(log), "writer w\npatient r\n");
  EXPECT_EQ(ResultOf(patient_reader.Ask("unread")), "0");
}

enum class Operation { kRead, kWrite };

struct AbortCase {
  Operation operation;
  int signalled;  // which of the three abort events is set
  // In every case below this is `signalled` plus one.
  uint32_t expected;
};

void PrintTo(const AbortCase& c, std::ostream* out) {
  *out << (c.operation == Operation::kRead ? "read" : "write") << " abort " << c.signalled;
}

class QB7ShareLockAbort : public testing::TestWithParam<AbortCase> {};

TEST_P(QB7ShareLockAbort, AnswersThePositionOfTheSignalledAbortHandle) {
  const AbortCase& c = GetParam();
  CQB7ShareRWLock holder, waiter;
  ASSERT_EQ(InitNamed(holder, "abort"), 0u);
  ASSERT_EQ(InitNamed(waiter, "abort"), 0u);
  ASSERT_EQ(holder.AcquireWriteLock(), 0u);

  // Manual-reset events start unsignalled; one is set before the wait, so the blocked acquire
  // returns at once with that abort's position.
  std::array<platform::ScopedHandle, 3> events;
  std::array<Handle, 3> handles{};
  for (size_t i = 0; i < events.size(); ++i) {
    events[i].Reset(platform::CreateEvent(nullptr, true, false));
    ASSERT_TRUE(events[i]);
    handles[i] = events[i].get();
  }
  ASSERT_TRUE(platform::SetEvent(handles[c.signalled]));

  // The holder owns the write lock and the timeout is infinite, so only the signalled abort can
  // end this wait.
  const uint32_t result = c.operation == Operation::kRead
                              ? waiter.AcquireReadLock(3, handles.data(), kInfinite)
                              : waiter.AcquireWriteLock(3, handles.data(), kInfinite);
  EXPECT_EQ(result, c.expected);
  EXPECT_FALSE(waiter.ReadOK());
  TableCopy table;
  ASSERT_TRUE(table.Load());
  // Even an aborted read must leave the shared reader count at 0.
  EXPECT_EQ(table.ReaderCount(static_cast<uint32_t>(table.Find("abort"))), 0);
  EXPECT_EQ(holder.ReleaseWriteLock(), 0u);
  // Nothing was left taken: the lock is free for the waiter now.
  EXPECT_EQ(waiter.AcquireWriteLock(0, nullptr, 0), 0u);
  EXPECT_EQ(waiter.ReleaseWriteLock(), 0u);
}

// For example, a write with event 2 set answers 3.
INSTANTIATE_TEST_SUITE_P(Cases, QB7ShareLockAbort,
                         testing::Values(AbortCase{Operation::kRead, 0, 1},
                                         AbortCase{Operation::kRead, 1, 2},
                                         AbortCase{Operation::kWrite, 1, 2},
                                         AbortCase{Operation::kWrite, 2, 3}));

TEST(QB7ShareLock, AnAbortWhileQueuedAtTheSemaphoreTakesTheReaderCountBack) {
  CQB7ShareRWLock holder, waiter;
  ASSERT_EQ(InitNamed(holder, "queued"), 0u);
  ASSERT_EQ(InitNamed(waiter, "queued"), 0u);
  ASSERT_EQ(holder.AcquireWriteLock(), 0u);
  std::array<platform::ScopedHandle, 3> events;
  std::array<Handle, 3> handles{};
  for (size_t i = 0; i < events.size(); ++i) {
    events[i].Reset(platform::CreateEvent(nullptr, true, false));
    handles[i] = events[i].get();
  }
  uint32_t result = 0;
  // The thread blocks because the holder keeps the write lock; `result` is read only after join.
  std::thread reader([&] { result = waiter.AcquireReadLock(3, handles.data(), kInfinite); });
  // The first reader counts itself in before it waits for the semaphore.
  TableCopy table;
  // Slot 0 is read directly, which relies on "queued" being the only name in the table; a count of
  // 1 shows the reader counted itself in and is now queued.
  ASSERT_TRUE(share_test::WaitUntil([&] { return table.Load() && table.ReaderCount(0) == 1; }));
  // Setting abort event 1 ends the queued wait with answer 2, which must also undo the reader
  // count.
  ASSERT_TRUE(platform::SetEvent(handles[1]));
  reader.join();
  EXPECT_EQ(result, 2u);
  ASSERT_TRUE(table.Load());
  EXPECT_EQ(table.ReaderCount(0), 0);
  EXPECT_FALSE(waiter.ReadOK());
  EXPECT_EQ(holder.ReleaseWriteLock(), 0u);
}

TEST(QB7ShareLock, AMutexAbandonedByADeadProcessFailsOneWaitAndIsFreeAfterwards) {
  CQB7ShareRWLock lock;
  ASSERT_EQ(InitNamed(lock, "abandoned"), 0u);
  {
    Child child;
    // The helper takes the mutex named "abandoned RS Lock" and exits still holding it, so the
    // mutex is left abandoned.
    ASSERT_TRUE(child.Start({"mutex-hold", "abandoned RS Lock"}));
    ASSERT_EQ(child.ReadLine(), "held");
    // Closing its input lets the helper exit, and Wait confirms that it ended normally.
    child.CloseInput();
    ASSERT_EQ(child.Wait(), 0);
  }
  platform::ScopedHandle event(platform::CreateEvent(nullptr, true, false));
  Handle abort = event.get();
  // The reader-state mutex comes after the one abort handle: position 1.
  EXPECT_EQ(lock.AcquireReadLock(1, &abort, 1000), platform::kWaitAbandoned0 + 1);
  EXPECT_FALSE(lock.ReadOK());
  // The failed wait kept nothing: another thread gets the lock.
  uint32_t other = 1;
  // Run on another thread, so the acquire would block if the abandoned wait had left the mutex
  // owned by this thread.
  std::thread([&] { other = lock.AcquireWriteLock(0, nullptr, 1000); }).join();
  EXPECT_EQ(other, 0u);
  EXPECT_EQ(lock.ReleaseWriteLock(), 0u);
  EXPECT_EQ(lock.AcquireReadLock(0, nullptr, 1000), 0u);
  EXPECT_EQ(lock.ReleaseReadLock(), 0u);
}

TEST(QB7ShareLock, MoreThan63AbortHandlesFailWithInvalidEventCount) {
  CQB7ShareRWLock lock;
  // An unnamed lock, so no table region is involved.
  ASSERT_EQ(lock.Init(nullptr, 0, nullptr), 0u);
  std::vector<platform::ScopedHandle> events(64);
  std::vector<Handle> handles;
  for (auto& event : events) {
    event.Reset(platform::CreateEvent(nullptr, true, false));
    ASSERT_TRUE(event);
    handles.push_back(event.get());
  }
  // With a 0 timeout on a free lock, 64 abort handles are refused outright while 63 still let the
  // write lock be taken.
  for (uint32_t count : {64u, 63u}) {
    // Cleared first so the error checked below can only come from this call.
    platform::SetLastError(0);
    const uint32_t result = lock.AcquireWriteLock(count, handles.data(), 0);
    if (count == 64) {
      EXPECT_EQ(result, kWaitFailed);
      EXPECT_EQ(platform::GetLastError(), platform::kErrorInvalidEventCount);
    } else {
      EXPECT_EQ(result, 0u);
      EXPECT_EQ(lock.ReleaseWriteLock(), 0u);
    }
  }
  CQB7ShareRWLock named;
  EXPECT_EQ(named.Init(kQB7ShareLockTableName, kSlots, "too many", 64, handles.data()),
            kWaitFailed);
  EXPECT_EQ(platform::GetLastError(), platform::kErrorInvalidEventCount);
  // Relies on no other named lock being open in this process, since any open lock keeps the table
  // region in existence.
  EXPECT_FALSE(TableCopy().Load());  // nothing was made
}

TEST(QB7ShareLock, WriteOKOnlyLooksAtTheSemaphore) {
  CQB7ShareRWLock lock, other;
  ASSERT_EQ(InitNamed(lock, "probe"), 0u);
  ASSERT_EQ(InitNamed(other, "probe"), 0u);
  // WriteOK is true while any reader or writer of the name holds the semaphore, whichever object
  // took it; ReadOK reports only this object's own read lock.
  EXPECT_FALSE(lock.WriteOK());
  // The probe left the semaphore free.
  ASSERT_EQ(other.AcquireWriteLock(0, nullptr, 0), 0u);
  EXPECT_TRUE(lock.WriteOK());
  EXPECT_TRUE(other.WriteOK());
  EXPECT_FALSE(lock.ReadOK());
  ASSERT_EQ(other.ReleaseWriteLock(), 0u);
  EXPECT_FALSE(lock.WriteOK());
  ASSERT_EQ(lock.AcquireReadLock(), 0u);
  EXPECT_TRUE(lock.WriteOK());
  EXPECT_TRUE(lock.ReadOK());
  EXPECT_FALSE(other.ReadOK());
  ASSERT_EQ(lock.ReleaseReadLock(), 0u);
  CQB7ShareRWLock empty;
  // An object that was never initialised reports false.
  EXPECT_FALSE(empty.WriteOK());
}

TEST(QB7ShareLock, TheLastUninitClearsTheSlotAndTheNextNameTakesTheFirstFreeSlot) {
  CQB7ShareRWLock a, b, b2, c, d;
  ASSERT_EQ(InitNamed(a, "slot a"), 0u);
  ASSERT_EQ(InitNamed(b, "slot b"), 0u);
  ASSERT_EQ(InitNamed(b2, "slot b"), 0u);
  ASSERT_EQ(InitNamed(c, "slot c"), 0u);
  TableCopy table;
  ASSERT_TRUE(table.Load());
  EXPECT_EQ(table.Find("slot a"), 0);
  EXPECT_EQ(table.Find("slot b"), 1);
  EXPECT_EQ(table.Find("slot c"), 2);
  EXPECT_EQ(table.OpenCount(1), 2);

  // Leave a reader count behind in the slot, as a process that ended holding a read lock would.
  ASSERT_EQ(b.AcquireReadLock(), 0u);
  // `b` still holds a read lock when it uninits, yet only the open count drops.
  EXPECT_EQ(b.Uninit(), 0u);
  ASSERT_TRUE(table.Load());
  EXPECT_EQ(table.OpenCount(1), 1);
  EXPECT_EQ(b2.Uninit(), 0u);
  ASSERT_TRUE(table.Load());
  // The last uninit zeroes the whole slot, including the leftover reader count.
  EXPECT_TRUE(table.SlotIsZero(1));
  EXPECT_EQ(table.OpenCount(2), 1);

  ASSERT_EQ(InitNamed(d, "slot d"), 0u);
  ASSERT_TRUE(table.Load());
  // "slot d" reuses slot 1, the first free one, and starts with a reader count of 0.
  EXPECT_EQ(table.Find("slot d"), 1);
  EXPECT_EQ(table.ReaderCount(1), 0);
  // Names compare byte for byte.
  CQB7ShareRWLock upper;
  ASSERT_EQ(InitNamed(upper, "SLOT A"), 0u);
  ASSERT_TRUE(table.Load());
  // "SLOT A" is a different name from "slot a" and takes slot 3, because slots 0 to 2 are in use.
  EXPECT_EQ(table.Find("SLOT A"), 3);
}

struct NameLengthCase {
  size_t length;
  uint32_t result;
  uint32_t error;
};

void PrintTo(const NameLengthCase& c, std::ostream* out) { *out << c.length << " bytes"; }

class QB7ShareLockNameLength : public testing::TestWithParam<NameLengthCase> {};

TEST_P(QB7ShareLockNameLength, NamesOver250BytesOverflow) {
  const NameLengthCase& c = GetParam();
  CQB7ShareRWLock lock;
  platform::SetLastError(0);
  EXPECT_EQ(InitNamed(lock, std::string(c.length, 'n')), c.result);
  EXPECT_EQ(platform::GetLastError(), c.error);
  if (c.result == 0) {
    TableCopy table;
    ASSERT_TRUE(table.Load());
    EXPECT_EQ(table.Find(std::string(c.length, 'n')), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, QB7ShareLockNameLength,
                         testing::Values(NameLengthCase{250, 0, 0},
                                         NameLengthCase{251, kWaitFailed,
                                                        platform::kErrorBufferOverflow}));

TEST(QB7ShareLock, AFullTableRefusesNewNamesButSharesExistingOnes) {
  std::vector<std::unique_ptr<CQB7ShareRWLock>> locks;
  // 240 distinct names fill every slot of the standard table.
  for (uint32_t i = 0; i < kSlots; ++i) {
    locks.push_back(std::make_unique<CQB7ShareRWLock>());
    ASSERT_EQ(InitNamed(*locks.back(), "full " + std::to_string(i)), 0u) << i;
  }
  CQB7ShareRWLock extra;
  platform::SetLastError(0);
  EXPECT_EQ(InitNamed(extra, "one too many"), kWaitFailed);
  // The next new name fails, and the last error is set to the invalid-event-count error.
  EXPECT_EQ(platform::GetLastError(), platform::kErrorInvalidEventCount);
  // The refused Init gave back the reader-state mutex: Init of a known name works.
  CQB7ShareRWLock again;
  EXPECT_EQ(InitNamed(again, "full 17"), 0u);
  TableCopy table;
  ASSERT_TRUE(table.Load());
  // Slot 17 holds "full 17" because names fill the slots in order.
  EXPECT_EQ(table.OpenCount(17), 2);
}

TEST(QB7ShareLock, ALaterOpenerTakesTheSlotCountFromTheTable) {
  const char* small_table = "share test small table";
  CQB7ShareRWLock first, second, third;
  // The first opener creates the table with 2 slots; the second asks for kSlots but gets the
  // table's 2, so the third name finds no free slot.
  ASSERT_EQ(first.Init(small_table, 2, "first"), 0u);
  ASSERT_EQ(second.Init(small_table, kSlots, "second"), 0u);
  EXPECT_EQ(third.Init(small_table, kSlots, "third"), kWaitFailed);
  EXPECT_EQ(platform::GetLastError(), platform::kErrorInvalidEventCount);
  TableCopy table;
  ASSERT_TRUE(table.Load(small_table));
  // The region is sized for 2 slots, not for the count the later openers passed.
  EXPECT_EQ(table.bytes.size(), QB7ShareLockTableSize(2));
  EXPECT_EQ(table.SlotCount(), 2u);
}

TEST(QB7ShareLock, AnUnnamedLockWorksWithinOneProcess) {
  CQB7ShareRWLock lock;
  ASSERT_EQ(lock.Init(nullptr, 0, nullptr), 0u);
  EXPECT_FALSE(TableCopy().Load());  // no shared table for an unnamed lock

  ASSERT_EQ(lock.AcquireReadLock(), 0u);
  uint32_t second_reader = 1, writer = 1;
  std::thread([&] {
    // Readers on different threads of one object share the lock.
    second_reader = lock.AcquireReadLock(0, nullptr, 1000);
    writer = lock.AcquireWriteLock(0, nullptr, 50);
  }).join();
  EXPECT_EQ(second_reader, 0u);  // readers share
  // While a reader is inside, the 50 ms write attempt times out.
  EXPECT_EQ(writer, kWaitTimeout);
  ASSERT_EQ(lock.ReleaseReadLock(), 0u);
  EXPECT_TRUE(lock.WriteOK());  // one reader is still inside
  ASSERT_EQ(lock.ReleaseReadLock(), 0u);
  EXPECT_FALSE(lock.WriteOK());

  std::thread([&] { writer = lock.AcquireWriteLock(0, nullptr, 1000); }).join();
  EXPECT_EQ(writer, 0u);
  // While the write lock is held, even the thread that took it cannot read.
  EXPECT_EQ(lock.AcquireReadLock(0, nullptr, 50), kWaitTimeout);
  // A writer asking again waits for itself.
  EXPECT_EQ(lock.AcquireWriteLock(0, nullptr, 20), kWaitTimeout);
  // The semaphore belongs to no thread: another thread gives the write lock back.
  EXPECT_EQ(lock.ReleaseWriteLock(), 0u);
  EXPECT_EQ(lock.AcquireReadLock(0, nullptr, 0), 0u);
  EXPECT_EQ(lock.ReleaseReadLock(), 0u);
}

TEST(QB7ShareLock, InitTwiceAndReleasingWhatIsNotHeldFail) {
  CQB7ShareRWLock lock;
  ASSERT_EQ(InitNamed(lock, "misuse"), 0u);
  // A second Init fails whether it is named or unnamed, and the first registration stays.
  EXPECT_EQ(InitNamed(lock, "misuse"), kWaitFailed);
  EXPECT_EQ(lock.Init(nullptr, 0, nullptr), kWaitFailed);
  EXPECT_EQ(lock.ReleaseReadLock(), kWaitFailed);
  EXPECT_EQ(platform::GetLastError(), platform::kErrorNotOwner);
  EXPECT_EQ(lock.ReleaseWriteLock(), kWaitFailed);
  EXPECT_EQ(platform::GetLastError(), platform::kErrorNotOwner);
  // The refused releases fail with the not-owner error and leave the semaphore untouched.
  EXPECT_FALSE(lock.WriteOK());  // the refused releases left the semaphore alone
  CQB7ShareRWLock empty;
  EXPECT_EQ(empty.AcquireReadLock(), kWaitFailed);
  EXPECT_EQ(empty.AcquireWriteLock(), kWaitFailed);
  // Uninit of an object that was never initialised still answers 0.
  EXPECT_EQ(empty.Uninit(), 0u);
  // After Uninit the object can be initialised again.
  EXPECT_EQ(lock.Uninit(), 0u);
  EXPECT_EQ(lock.Init(nullptr, 0, nullptr), 0u);
}

// The pump's record; a wait's pump has only its cookie.
std::atomic<int> pump_calls{0};
// Globals, because the pump gets only its cookie and no pointer to the test.
std::atomic<int32_t> pump_cookie{0};
CQB7ShareRWLock* pump_lock = nullptr;

// The first call raises this thread's message signal, so the wait wakes and pumps again; the
// second call frees the write lock, which this thread holds, so the pending acquire can then
// succeed.
void Pump(int32_t cookie) {
  pump_cookie = cookie;
  const int call = ++pump_calls;
  if (call == 1) {
    // Messages arrive while we wait.
    platform::RaiseMessageSignal(platform::CurrentThreadMessageToken());
  } else if (call == 2) {
    // Handling them gives the lock free.
    pump_lock->ReleaseWriteLock();
  }
}

TEST(QB7ShareLock, AMessageWaitPumpsBeforeWaitingAndWhenMessagesArrive) {
  CQB7ShareRWLock lock;
  ASSERT_EQ(lock.Init(nullptr, 0, nullptr), 0u);
  ASSERT_EQ(lock.AcquireWriteLock(), 0u);
  pump_lock = &lock;
  pump_calls = 0;
  // With a nonzero wake mask the wait pumps once before waiting and once when the raised signal
  // arrives, so there are exactly 2 calls and the cookie 42 is passed through.
  EXPECT_EQ(lock.AcquireWriteLock(0, nullptr, 10000, 0xFF, Pump, 42), 0u);
  EXPECT_EQ(pump_calls, 2);
  EXPECT_EQ(pump_cookie, 42);
  EXPECT_EQ(lock.ReleaseWriteLock(), 0u);

  // Without a wake mask the pump is not called.
  pump_calls = 0;
  ASSERT_EQ(lock.AcquireWriteLock(), 0u);
  // A zero mask never pumps, so the 20 ms wait on the held lock just times out.
  EXPECT_EQ(lock.AcquireWriteLock(0, nullptr, 20, 0, Pump, 7), kWaitTimeout);
  EXPECT_EQ(pump_calls, 0);
  EXPECT_EQ(lock.ReleaseWriteLock(), 0u);
}

TEST(QB7ShareLockHolders, ScopedHoldersTakeAndGiveBack) {
  CQB7ShareRWLock lock;
  ASSERT_EQ(InitNamed(lock, "holders"), 0u);
  {
    // A second argument of 1 takes the lock at construction; with 0, nothing is taken until Lock
    // is called.
    CQB7WriteLock write(&lock, 1);
    EXPECT_TRUE(write.IsHeld());
    EXPECT_TRUE(lock.WriteOK());
    CQB7ReadLock read(&lock, 0);
    // With the write lock held, the 0 ms read attempt answers 0 and the holder stays unheld.
    EXPECT_EQ(read.Lock(0, nullptr, 0), 0);
    EXPECT_FALSE(read.IsHeld());
    EXPECT_EQ(read.Unlock(), 1);  // holds nothing, so nothing to give back
    EXPECT_EQ(write.Lock(), 1);   // held already: not taken a second time
  }
  EXPECT_FALSE(lock.WriteOK());
  {
    CQB7ReadLock first(&lock, 1);
    CQB7ReadLock second(&lock, 1);
    EXPECT_TRUE(first.IsHeld());
    EXPECT_TRUE(second.IsHeld());
    // Unlock answers 1 after giving the lock back, just as it does when it held nothing.
    EXPECT_EQ(first.Unlock(0, nullptr, 1000, 0, nullptr, 0), 1);
    EXPECT_FALSE(first.IsHeld());
    EXPECT_TRUE(lock.ReadOK());
    CQB7WriteLock write(&lock, 0);
    // The write is refused because the second reader is still inside.
    EXPECT_EQ(write.Lock(0, nullptr, 20), 0);
  }
  // Leaving the scope gives back every lock that a holder still held.
  EXPECT_FALSE(lock.ReadOK());
  EXPECT_FALSE(lock.WriteOK());
  CQB7WriteLock none(nullptr, 1);
  EXPECT_FALSE(none.IsHeld());
}

class QB7DBShareName : public testing::Test {
 protected:
  share_test::TempFolder folder_;
  // Fills a buffer of size + 8 bytes with '#' and reports "<overrun>" if any byte from `size`
  // onward changed, or "<false>" when the builder refuses.
  std::string Name(const std::string& path, uint32_t size = 261) {
    std::vector<char> buffer(size + 8, '#');
    if (!CQB7ShareRWLock::CreateQB7DBShareName(path.c_str(), buffer.data(), size)) return "<false>";
    for (size_t i = size; i < buffer.size(); ++i) {
      if (buffer[i] != '#') return "<overrun>";
    }
    return buffer.data();
  }
};

TEST_F(QB7DBShareName, EverySpellingOfOneFileGivesOneName) {
  ASSERT_FALSE(folder_.path().empty());
  std::filesystem::create_directory(folder_.Child("sub"));
  std::filesystem::create_directory_symlink(folder_.Child("sub"), folder_.Child("link"));
  const std::string canonical =
      std::filesystem::canonical(folder_.path()).string() + "/sub/tab.qdb";
  // The expected name is the canonical path with each '/' turned into '|'.
  std::string expected = canonical;
  for (char& c : expected) {
    if (c == '/') c = '|';
  }
  // The file need not exist; none of these made it.
  for (const std::string& spelling :
       {folder_.Child("sub/tab.qdb"), folder_.Child("sub/./tab.qdb"), folder_.Child("sub//tab.qdb"),
        folder_.Child("link/../sub/tab.qdb"), folder_.Child("link/tab.qdb")}) {
    EXPECT_EQ(Name(spelling), expected) << spelling;
  }
  EXPECT_FALSE(std::filesystem::exists(canonical));
  // A path whose parent folder does not exist yields false.
  EXPECT_EQ(Name(folder_.Child("missing/tab.qdb")), "<false>");
}

TEST_F(QB7DBShareName, ABufferTooSmallAnswersFalseWithoutWritingPastIt) {
  const std::string path = folder_.Child("x.qdb");
  const std::string name = Name(path);
  ASSERT_NE(name, "<false>");
  // Exact room is the name plus its terminating zero; one byte less must fail.
  const auto exact = static_cast<uint32_t>(name.size() + 1);
  EXPECT_EQ(Name(path, exact), name);
  EXPECT_EQ(Name(path, exact - 1), "<false>");
  EXPECT_EQ(Name(path, 1), "<false>");
  char untouched = '#';
  // A zero-size buffer answers false and leaves even its first byte untouched.
  EXPECT_FALSE(CQB7ShareRWLock::CreateQB7DBShareName(path.c_str(), &untouched, 0));
  EXPECT_EQ(untouched, '#');
}

TEST_F(QB7DBShareName, TheSecondByteOfADoubleByteCharacterIsNoSeparator) {
  // U+30BD is 0x83 0x5C in the system's text; on disk the folder has its UTF-8 name.
  ASSERT_TRUE(std::filesystem::create_directory(folder_.Child("\xE3\x82\xBD")));
  const std::string name = Name(folder_.path() + "/\x83\x5C/a\\b.qdb");
  ASSERT_NE(name, "<false>");
  // The 0x5C after the lead byte 0x83 stays as it is, while the backslash in "a\\b" becomes '|'
  // like any other separator.
  EXPECT_NE(name.find("|\x83\x5C|a|b.qdb"), std::string::npos) << name;
}

}  // namespace
