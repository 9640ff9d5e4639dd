// The shared lock under load and when its holders die: many threads and processes on one lock,
// holders and waiters killed with SIGKILL.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel_objects.h"
#include "share/qb7_share_lock.h"
#include "share_test_support.h"

namespace {

using platform::kWaitAbandoned0;
using platform::kWaitTimeout;
using share_test::Child;

uint32_t InitNamed(CQB7ShareRWLock& lock, const std::string& name) {
  return lock.Init(kQB7ShareLockTableName, kQB7ShareLockSlotCount, name.c_str());
}

// A field of the lock table's slot for `name`; -1 when the name has no slot.
int32_t TableField(const std::string& name, size_t offset) {
  platform::ScopedHandle region(platform::OpenRegion(kQB7ShareLockTableName));
  if (!region) return -1;
  platform::RegionView view = platform::MapRegion(region.get());
  if (!view.valid()) return -1;
  const auto* base = static_cast<const uint8_t*>(view.data());
  for (uint32_t i = 0; i < kQB7ShareLockSlotCount; ++i) {
    const uint8_t* slot = base + kQB7ShareLockHeaderSize + size_t{i} * kQB7ShareLockSlotSize;
    int32_t open_count;
    std::memcpy(&open_count, slot + kQB7ShareLockOpenCountOffset, sizeof open_count);
    if (open_count != 0 &&
        name == reinterpret_cast<const char*>(slot + kQB7ShareLockNameOffset)) {
      int32_t value;
      std::memcpy(&value, slot + offset, sizeof value);
      return value;
    }
  }
  return -1;
}

int32_t TableReaderCount(const std::string& name) {
  return TableField(name, kQB7ShareLockReaderCountOffset);
}

// The answer line of the helper for a result with any last error: "<result> ...".
std::string ResultOf(const std::string& line) { return line.substr(0, line.find(' ')); }

// Who is inside the lock, for the hammering helpers (lock-hammer, lock-stress) to check: a
// region that they all map; they count what they see wrong in its first word.
class ExclusionRecord {
 public:
  explicit ExclusionRecord(std::string name) : name_(std::move(name)) {
    region_.Reset(platform::CreateRegion(name_.c_str(), 64 + 64 * 16));
    if (region_) view_ = platform::MapRegion(region_.get());
  }
  bool valid() const { return view_.valid(); }
  const std::string& name() const { return name_; }
  int32_t violations() const {
    return std::atomic_ref<int32_t>(static_cast<int32_t*>(view_.data())[0]).load();
  }

 private:
  std::string name_;
  platform::ScopedHandle region_;
  platform::RegionView view_;
};

// ---- Several threads on one lock object --------------------------------------------------------

struct ThreadCase {
  const char* name;  // lock name; empty for an unnamed lock
  int threads;
};

void PrintTo(const ThreadCase& c, std::ostream* out) {
  *out << (*c.name != '\0' ? "named" : "unnamed") << ", " << c.threads << " threads";
}

class QB7ShareLockThreads : public testing::TestWithParam<ThreadCase> {};

TEST_P(QB7ShareLockThreads, EveryReleaseSucceedsAndTheLockEndsFree) {
  const ThreadCase& c = GetParam();
  CQB7ShareRWLock lock;
  ASSERT_EQ(*c.name != '\0' ? InitNamed(lock, c.name) : lock.Init(nullptr, 0, nullptr), 0u);
  constexpr int kRounds = 3000;
  std::atomic<int> writers{0}, readers{0};
  std::atomic<int> failures{0}, overlaps{0};
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < c.threads; ++t) {
    threads.emplace_back([&, t] {
      // All start together, so that they meet at the lock.
      ready.fetch_add(1);
      while (ready.load() < c.threads) std::this_thread::yield();
      for (int round = 0; round < kRounds && failures.load() == 0; ++round) {
        const bool write = (round + t) % 4 != 0;
        if ((write ? lock.AcquireWriteLock(0, nullptr, 5000)
                   : lock.AcquireReadLock(0, nullptr, 5000)) != 0) {
          failures.fetch_add(1);
          return;
        }
        if (write) {
          if (writers.fetch_add(1) != 0 || readers.load() != 0) overlaps.fetch_add(1);
          std::this_thread::yield();
          writers.fetch_sub(1);
        } else {
          readers.fetch_add(1);
          if (writers.load() != 0) overlaps.fetch_add(1);
          std::this_thread::yield();
          readers.fetch_sub(1);
        }
        if ((write ? lock.ReleaseWriteLock() : lock.ReleaseReadLock()) != 0) {
          failures.fetch_add(1);
          return;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_FALSE(lock.WriteOK());
  EXPECT_FALSE(lock.ReadOK());
  if (*c.name != '\0') {
    EXPECT_EQ(TableReaderCount(c.name), 0);
  }
  EXPECT_EQ(lock.AcquireWriteLock(0, nullptr, 0), 0u);
  EXPECT_EQ(lock.ReleaseWriteLock(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, QB7ShareLockThreads,
                         testing::Values(ThreadCase{"threads", 4}, ThreadCase{"threads", 6},
                                         ThreadCase{"", 4}));

TEST(QB7ShareLockHolders, AWriteHolderWhoseLockWasGivenBackByAnotherThreadLetsGo) {
  CQB7ShareRWLock lock;
  ASSERT_EQ(InitNamed(lock, "stale holder"), 0u);
  CQB7WriteLock stale(&lock, 1);
  ASSERT_TRUE(stale.IsHeld());
  ASSERT_EQ(lock.ReleaseWriteLock(), 0u);  // given back behind the holder's back
  EXPECT_EQ(stale.Unlock(), 0);            // the release fails (288)...
  EXPECT_FALSE(stale.IsHeld());            // ...and the holder no longer claims the lock
  // Another thread takes the lock; the stale holder must not give it back for it.
  CQB7WriteLock other(&lock, 1);
  ASSERT_TRUE(other.IsHeld());
  EXPECT_EQ(stale.Unlock(), 1);
  EXPECT_TRUE(lock.WriteOK());
  EXPECT_EQ(stale.Lock(0, nullptr, 20), 0);  // not "held already": it waits, and times out
}

// ---- Several processes on one lock -------------------------------------------------------------

TEST(QB7ShareLockProcesses, ThreadsOfSeveralProcessesHammerOneLock) {
  ExclusionRecord record("share test hammer check");
  ASSERT_TRUE(record.valid());
  CQB7ShareRWLock lock;
  ASSERT_EQ(InitNamed(lock, "hammer"), 0u);
  constexpr int kProcesses = 3;
  std::vector<std::unique_ptr<Child>> children;
  for (int i = 0; i < kProcesses; ++i) {
    children.push_back(std::make_unique<Child>());
    ASSERT_TRUE(children.back()->Start(
        {"lock-hammer", "hammer", record.name(), std::to_string(i), "3", "400"}));
  }
  for (auto& child : children) EXPECT_EQ(child->ReadLine(), "0 1200");
  EXPECT_EQ(record.violations(), 0);
  EXPECT_FALSE(lock.WriteOK());
  EXPECT_EQ(TableReaderCount("hammer"), 0);
}

// ---- Holders killed ----------------------------------------------------------------------------

struct KillCase {
  const char* what;
  const char* victim_takes;        // what the killed child holds
  const char* survivor_takes;      // what a second child keeps holding, or null
};

void PrintTo(const KillCase& c, std::ostream* out) { *out << c.what; }

class QB7ShareLockKilledHolder : public testing::TestWithParam<KillCase> {};

TEST_P(QB7ShareLockKilledHolder, AnotherProcessGetsTheWriteLockWithinASecond) {
  const KillCase& c = GetParam();
  share_test::TempFolder folder;
  const std::string name = std::string("killed ") + c.what;
  CQB7ShareRWLock lock;
  ASSERT_EQ(InitNamed(lock, name), 0u);
  Child victim, survivor;
  ASSERT_TRUE(victim.Start({"lock-shell", "victim", folder.Child("log")}));
  ASSERT_EQ(ResultOf(victim.Ask("init " + name)), "0");
  if (c.survivor_takes != nullptr) {
    ASSERT_TRUE(survivor.Start({"lock-shell", "survivor", folder.Child("log")}));
    ASSERT_EQ(ResultOf(survivor.Ask("init " + name)), "0");
    ASSERT_EQ(ResultOf(survivor.Ask(c.survivor_takes)), "0");
  }
  ASSERT_EQ(ResultOf(victim.Ask(c.victim_takes)), "0");
  victim.Kill();

  if (c.survivor_takes != nullptr) {
    // A live holder keeps what it holds.
    EXPECT_EQ(lock.AcquireWriteLock(0, nullptr, 300), kWaitTimeout);
    EXPECT_EQ(survivor.Ask("writeok"), "1");
    EXPECT_EQ(ResultOf(survivor.Ask("unread")), "0");
  }
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(lock.AcquireWriteLock(0, nullptr, 1000), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ(lock.ReleaseWriteLock(), 0u);
  // What the dead held is forgotten: readers come and go as usual.
  ASSERT_EQ(lock.AcquireReadLock(0, nullptr, 1000), 0u);
  EXPECT_EQ(TableReaderCount(name), 1);
  EXPECT_EQ(lock.ReleaseReadLock(), 0u);
  EXPECT_EQ(TableReaderCount(name), 0);
  EXPECT_FALSE(lock.WriteOK());
}

INSTANTIATE_TEST_SUITE_P(Cases, QB7ShareLockKilledHolder,
                         testing::Values(KillCase{"writer", "write 1000", nullptr},
                                         KillCase{"reader", "read 1000", nullptr},
                                         KillCase{"one of two readers", "read 1000",
                                                  "read 1000"}));

TEST(QB7ShareLockKilledWaiter, AReaderKilledWhileWaitingLeavesNoReaderCountBehind) {
  share_test::TempFolder folder;
  CQB7ShareRWLock writer;
  ASSERT_EQ(InitNamed(writer, "killed waiter"), 0u);
  ASSERT_EQ(writer.AcquireWriteLock(), 0u);

  Child victim, reader;
  ASSERT_TRUE(victim.Start({"lock-shell", "victim", folder.Child("log")}));
  ASSERT_TRUE(reader.Start({"lock-shell", "reader", folder.Child("log")}));
  ASSERT_EQ(ResultOf(victim.Ask("init killed waiter")), "0");
  ASSERT_EQ(ResultOf(reader.Ask("init killed waiter")), "0");
  // The victim counts itself in and waits for the semaphore, holding the reader-state mutex.
  ASSERT_TRUE(victim.Send("read 20000"));
  ASSERT_TRUE(share_test::WaitUntil([&] { return TableReaderCount("killed waiter") == 1; }));
  victim.Kill();

  // The next owner of the abandoned mutex is told so once, then waits like any reader.
  std::string answer = ResultOf(reader.Ask("read 300"));
  if (answer == std::to_string(kWaitAbandoned0)) answer = ResultOf(reader.Ask("read 300"));
  EXPECT_EQ(answer, std::to_string(kWaitTimeout));  // not let in during the write
  EXPECT_EQ(reader.Ask("readok"), "0");
  EXPECT_EQ(TableReaderCount("killed waiter"), 0);

  ASSERT_EQ(writer.ReleaseWriteLock(), 0u);
  EXPECT_EQ(ResultOf(reader.Ask("read 1000")), "0");
  EXPECT_EQ(TableReaderCount("killed waiter"), 1);
  EXPECT_EQ(writer.AcquireWriteLock(0, nullptr, 100), kWaitTimeout);
  EXPECT_EQ(ResultOf(reader.Ask("unread")), "0");
  EXPECT_EQ(TableReaderCount("killed waiter"), 0);
  EXPECT_EQ(writer.AcquireWriteLock(0, nullptr, 1000), 0u);
  EXPECT_EQ(writer.ReleaseWriteLock(), 0u);
}

TEST(QB7ShareLockKilledWaiter, UninitMendsAnAbandonedReaderStateMutexAndGivesUpItsShare) {
  CQB7ShareRWLock lock, other;
  ASSERT_EQ(InitNamed(lock, "abandoned uninit"), 0u);
  ASSERT_EQ(InitNamed(other, "abandoned uninit"), 0u);
  {
    Child child;
    ASSERT_TRUE(child.Start({"mutex-hold", "abandoned uninit RS Lock"}));
    ASSERT_EQ(child.ReadLine(), "held");
    child.CloseInput();
    ASSERT_EQ(child.Wait(), 0);
  }
  EXPECT_EQ(lock.Uninit(), 0u);
  EXPECT_EQ(TableField("abandoned uninit", kQB7ShareLockOpenCountOffset), 1);
  // The abandonment was dealt with once: the other object takes the mutex as usual.
  EXPECT_EQ(other.AcquireReadLock(0, nullptr, 1000), 0u);
  EXPECT_EQ(other.ReleaseReadLock(), 0u);
}

TEST(QB7ShareLockKilledWaiter, ProcessesKilledAtRandomNeverBreakMutualExclusion) {
  ExclusionRecord record("share test stress check");
  ASSERT_TRUE(record.valid());
  CQB7ShareRWLock lock;
  ASSERT_EQ(InitNamed(lock, "stress"), 0u);
  constexpr int kRunning = 4;
  constexpr auto kDuration = std::chrono::milliseconds(3000);
  int next_index = 0;
  auto start_child = [&](std::unique_ptr<Child>& child) {
    child = std::make_unique<Child>();
    return child->Start({"lock-stress", "stress", record.name(), std::to_string(next_index++)}) &&
           child->ReadLine() == "ready";
  };
  std::vector<std::unique_ptr<Child>> children(kRunning);
  for (auto& child : children) ASSERT_TRUE(start_child(child));

  std::minstd_rand random(7);
  int kills = 0;
  const auto end = std::chrono::steady_clock::now() + kDuration;
  while (std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(60 + random() % 120));
    std::unique_ptr<Child>& victim = children[random() % kRunning];
    victim->Kill();
    ++kills;
    ASSERT_TRUE(start_child(victim));
  }

  int taken = 0;
  for (auto& child : children) {
    child->CloseInput();
    const std::string line = child->ReadLine(5000);
    ASSERT_EQ(ResultOf(line), "0") << line;  // no failed release
    taken += std::stoi(line.substr(line.find(' ') + 1));
  }
  EXPECT_EQ(record.violations(), 0) << "after " << kills << " kills";
  EXPECT_GT(taken, 0);

  // Nothing the dead held is left behind.
  uint32_t result = lock.AcquireWriteLock(0, nullptr, 1000);
  if (result == kWaitAbandoned0) result = lock.AcquireWriteLock(0, nullptr, 1000);
  ASSERT_EQ(result, 0u);
  EXPECT_EQ(lock.ReleaseWriteLock(), 0u);
  result = lock.AcquireReadLock(0, nullptr, 1000);
  if (result == kWaitAbandoned0) result = lock.AcquireReadLock(0, nullptr, 1000);
  ASSERT_EQ(result, 0u);
  EXPECT_EQ(TableReaderCount("stress"), 1);
  EXPECT_EQ(lock.ReleaseReadLock(), 0u);
}

}  // namespace
