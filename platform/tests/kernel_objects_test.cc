/*
 * Exercises the kernel-object layer: events, semaphores, mutexes, named shared-memory regions and
 * per-thread message signals, used from one thread, from several threads, from helper child
 * processes and from forked children. SetUp gives each test its own namespace through
 * OVALIN_KOBJ_NAMESPACE, and TearDown checks that no file of that namespace remains in /dev/shm,
 * so each test must let go of every handle and view before it returns. The suite first unlinks
 * namespaces whose test process no longer exists. Allocated blocks of the segment file, read with
 * stat, show whether region storage is reserved and given back. A few tests reach into the
 * runtime's internal region bitmap and its bit-run helpers.
 */
#include "platform/kernel_objects.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../src/kobj/runtime.h"
#include "test_support/child_process.h"
#include "test_support/files.h"

namespace platform {
namespace {

// The files of the current namespace in /dev/shm: the segment, and anything named after it.
std::vector<std::string> NamespaceFiles() {
  // The name depends on the namespace variable, so this lists the files of whichever namespace
  // SetUp last set.
  const std::string segment = KernelObjectNamespaceFileName();
  std::vector<std::string> files;
  DIR* dir = opendir("/dev/shm");
  // If /dev/shm cannot be opened the list is empty, and TearDown then reads that as nothing left
  // behind.
  if (dir == nullptr) return files;
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    // rfind(x, 0) == 0 is a prefix test. With a segment named "seg", both "seg" and "seg.1" are
    // matched, but "seg2" is not.
    if (name == segment || name.rfind(segment + ".", 0) == 0) files.push_back(name);
  }
  closedir(dir);
  return files;
}

// The segment file of the current namespace (st_size 0 when there is none).
struct stat SegmentStat() {
  struct stat st = {};
  // stat fails when the segment does not exist. The struct was zero-initialised, so st_blocks
  // stays 0 as well, and SegmentBytesInUse then answers 0.
  if (stat(("/dev/shm/" + KernelObjectNamespaceFileName()).c_str(), &st) != 0) st.st_size = 0;
  return st;
}

// Memory that the segment file holds: its tables and the reserved pages of its regions.
uint64_t SegmentBytesInUse() { return static_cast<uint64_t>(SegmentStat().st_blocks) * 512; }

// A helper process running the "kobj" script interpreter (helper/kobj_helper.cc). One that a
// test leaves running may be blocked in a wait, so it is killed rather than waited for.
class Child : public test_support::ChildProcess {
 public:
  // The first argument picks the helper's command. The default "kobj" runs the script interpreter,
  // while the exclusion test passes "kobj-exclusion" and its own arguments.
  explicit Child(const std::vector<std::string>& args = {"kobj"}) {
    Start(PLATFORM_TEST_HELPER, args);
  }
  ~Child() { Kill(); }
  Child(const Child&) = delete;
  // Copying is deleted so that two objects never both kill the same child.
  Child& operator=(const Child&) = delete;
};

// Test namespaces are named after the test process. A test process that crashed leaves its
// namespaces to nobody: the next run removes them.
void RemoveNamespacesOfDeadTestProcesses() {
  // With the variable unset, the prefix is built from the namespace-free file name. SetUp's
  // namespaces start with "kt-", and their files are taken to carry that after a dash.
  unsetenv("OVALIN_KOBJ_NAMESPACE");
  const std::string prefix = KernelObjectNamespaceFileName() + "-kt-";
  DIR* dir = opendir("/dev/shm");
  if (dir == nullptr) return;
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.rfind(prefix, 0) != 0) continue;
    // atoi stops at the first non-digit, so a name ending in "-kt-4321-7" gives pid 4321.
    const pid_t pid = static_cast<pid_t>(std::atoi(name.c_str() + prefix.size()));
    // Signal 0 only probes whether the process exists. Only ESRCH counts as dead, so an EPERM
    // answer for someone else's live process keeps the file. A pid of 0 or below, from a malformed
    // name, is skipped.
    if (pid > 0 && kill(pid, 0) != 0 && errno == ESRCH) unlink(("/dev/shm/" + name).c_str());
  }
  closedir(dir);
}

// Every test runs in a namespace of its own, and leaves nothing of it behind.
class KernelObjectsTest : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite, while no namespace is set yet.
  static void SetUpTestSuite() { RemoveNamespacesOfDeadTestProcesses(); }

  void SetUp() override {
    // The counter is static to the function, so successive tests get "kt-4321-1", "kt-4321-2" and
    // so on, and no test reuses the namespace of an earlier one.
    static int counter = 0;
    namespace_ = "kt-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
    // Set with overwrite before the test body makes any kernel-object call. Children started later
    // inherit it.
    setenv("OVALIN_KOBJ_NAMESPACE", namespace_.c_str(), 1);
  }
  void TearDown() override {
    // Runs after the test body's locals, including its ScopedHandles and RegionViews, are
    // destroyed. The streamed message is only evaluated when the check fails.
    EXPECT_TRUE(NamespaceFiles().empty()) << "left in /dev/shm: " << NamespaceFiles()[0];
    unsetenv("OVALIN_KOBJ_NAMESPACE");
  }

  // Kept so that a test can derive a sibling namespace and then switch back to its own.
  std::string namespace_;
};

// The same steps run for a manual-reset and an auto-reset event, and only the second wait differs.
// A manual event stays set, while the first successful wait clears an auto event.
TEST_F(KernelObjectsTest, ManualEventStaysSetAutoEventLetsOneWaitThrough) {
  struct Case {
    bool manual;
    uint32_t second_wait;
  };
  for (const Case& c : {Case{true, kWaitObject0}, Case{false, kWaitTimeout}}) {
    SCOPED_TRACE(c.manual ? "manual" : "auto");
    ScopedHandle event(CreateEvent(nullptr, c.manual, false));
    ASSERT_TRUE(event);
    // Creating an unnamed object leaves kErrorSuccess as the last error.
    EXPECT_EQ(GetLastError(), kErrorSuccess);
    EXPECT_EQ(WaitForSingleObject(event.get(), 0), kWaitTimeout);
    ASSERT_TRUE(SetEvent(event.get()));
    EXPECT_EQ(WaitForSingleObject(event.get(), 0), kWaitObject0);
    EXPECT_EQ(WaitForSingleObject(event.get(), 0), c.second_wait);
    ASSERT_TRUE(ResetEvent(event.get()));
    EXPECT_EQ(WaitForSingleObject(event.get(), 0), kWaitTimeout);
  }
  // The third argument makes the event start set, so the first zero-timeout wait succeeds at once.
  ScopedHandle initially_set(CreateEvent(nullptr, false, true));
  EXPECT_EQ(WaitForSingleObject(initially_set.get(), 0), kWaitObject0);
}

TEST_F(KernelObjectsTest, SemaphoreCountsUnitsUpToItsMaximum) {
  ScopedHandle semaphore(CreateSemaphore(nullptr, 1, 3));
  ASSERT_TRUE(semaphore);
  // Initial count 1, maximum 3: the first wait takes the only unit, and the second finds none.
  EXPECT_EQ(WaitForSingleObject(semaphore.get(), 0), kWaitObject0);
  EXPECT_EQ(WaitForSingleObject(semaphore.get(), 0), kWaitTimeout);
  int32_t previous = -1;
  // The count goes from 0 to 0 + 2 = 2, which is within the maximum of 3, and previous reports the
  // old count of 0.
  ASSERT_TRUE(ReleaseSemaphore(semaphore.get(), 2, &previous));
  EXPECT_EQ(previous, 0);
  // 2 + 2 > 3: refused, nothing changes.
  EXPECT_FALSE(ReleaseSemaphore(semaphore.get(), 2, &previous));
  EXPECT_EQ(GetLastError(), kErrorTooManyPosts);
  int32_t count = -1;
  ASSERT_TRUE(QuerySemaphore(semaphore.get(), &count));
  EXPECT_EQ(count, 2);
  // Releasing zero units is a parameter error, not a no-op.
  EXPECT_FALSE(ReleaseSemaphore(semaphore.get(), 0, nullptr));
  EXPECT_EQ(GetLastError(), kErrorInvalidParameter);

  struct Bad {
    int32_t initial;
    int32_t maximum;
  };
  // The three bad cases are a negative initial count, an initial count above the maximum, and a
  // maximum of zero.
  for (const Bad& bad : {Bad{-1, 1}, Bad{2, 1}, Bad{0, 0}}) {
    EXPECT_EQ(CreateSemaphore(nullptr, bad.initial, bad.maximum), nullptr);
    EXPECT_EQ(GetLastError(), kErrorInvalidParameter);
  }
}

TEST_F(KernelObjectsTest, MutexIsRecursiveForItsOwnerAndRefusesOthers) {
  // Passing true creates the mutex owned by this thread at level 1. The wait on the next line
  // raises the level to 2.
  ScopedHandle mutex(CreateMutex(nullptr, true));
  ASSERT_TRUE(mutex);
  EXPECT_EQ(WaitForSingleObject(mutex.get(), 0), kWaitObject0);  // second level
  bool owned = false;
  ASSERT_TRUE(QueryMutexOwned(mutex.get(), &owned));
  EXPECT_TRUE(owned);

  // A thread that does not own the mutex can neither take it nor release it.
  std::thread other([&] {
    EXPECT_EQ(WaitForSingleObject(mutex.get(), 0), kWaitTimeout);
    EXPECT_FALSE(ReleaseMutex(mutex.get()));
    EXPECT_EQ(GetLastError(), kErrorNotOwner);
  });
  other.join();

  // The two releases undo the two levels. A third release fails because the mutex has no owner any
  // more.
  EXPECT_TRUE(ReleaseMutex(mutex.get()));
  EXPECT_TRUE(ReleaseMutex(mutex.get()));
  EXPECT_FALSE(ReleaseMutex(mutex.get()));
  EXPECT_EQ(GetLastError(), kErrorNotOwner);
  ASSERT_TRUE(QueryMutexOwned(mutex.get(), &owned));
  EXPECT_FALSE(owned);

  // Once the mutex is free, any thread can take it with a zero-timeout wait.
  std::thread taker([&] {
    EXPECT_EQ(WaitForSingleObject(mutex.get(), 0), kWaitObject0);
    EXPECT_TRUE(ReleaseMutex(mutex.get()));
  });
  taker.join();
}

TEST_F(KernelObjectsTest, ThreadThatEndsOwningAMutexAbandonsIt) {
  ScopedHandle mutex(CreateMutex("abandoned by a thread", false));
  ASSERT_TRUE(mutex);
  // The thread takes the mutex and returns without releasing it.
  std::thread owner([&] { EXPECT_EQ(WaitForSingleObject(mutex.get(), 0), kWaitObject0); });
  owner.join();
  ScopedHandle other(CreateEvent(nullptr, true, false));
  const Handle handles[] = {other.get(), mutex.get()};
  // The event at index 0 is never set, so the answer is kWaitAbandoned0 plus the mutex's index, 1.
  EXPECT_EQ(WaitForMultipleObjects(2, handles, 1000), kWaitAbandoned0 + 1);
  // The waiter owns it now, and only once it is abandoned.
  EXPECT_TRUE(ReleaseMutex(mutex.get()));
  // After that release, a plain wait takes the mutex normally: the abandoned answer comes only
  // once.
  EXPECT_EQ(WaitForSingleObject(mutex.get(), 0), kWaitObject0);
  EXPECT_TRUE(ReleaseMutex(mutex.get()));
}

TEST_F(KernelObjectsTest, WaitForAnyTakesTheFirstSignalledObjectInArgumentOrder) {
  ScopedHandle first(CreateEvent(nullptr, false, false));
  ScopedHandle second(CreateEvent(nullptr, false, false));
  ScopedHandle semaphore(CreateSemaphore(nullptr, 0, 5));
  ScopedHandle mutex(CreateMutex(nullptr, false));
  const Handle handles[] = {first.get(), second.get(), semaphore.get()};

  // The objects are signalled out of argument order.
  ASSERT_TRUE(SetEvent(second.get()));
  ASSERT_TRUE(ReleaseSemaphore(semaphore.get(), 1, nullptr));
  ASSERT_TRUE(SetEvent(first.get()));
  // Each zero-timeout wait answers the lowest signalled index and consumes only that object. First
  // is set last but answered first, then second, then the semaphore, and then nothing is left.
  EXPECT_EQ(WaitForMultipleObjects(3, handles, 0), 0u);
  EXPECT_EQ(WaitForMultipleObjects(3, handles, 0), 1u);
  EXPECT_EQ(WaitForMultipleObjects(3, handles, 0), 2u);
  EXPECT_EQ(WaitForMultipleObjects(3, handles, 0), kWaitTimeout);
  // Only the answered object was taken in each step.
  int32_t count = -1;
  ASSERT_TRUE(QuerySemaphore(semaphore.get(), &count));
  EXPECT_EQ(count, 0);

  // A free mutex is taken by the wait: owned afterwards.
  const Handle with_mutex[] = {first.get(), mutex.get()};
  // The event first was already consumed at the first step, so index 1, the free mutex, is
  // answered.
  EXPECT_EQ(WaitForMultipleObjects(2, with_mutex, 0), 1u);
  EXPECT_TRUE(ReleaseMutex(mutex.get()));
}

// Four threads wait on {stop, semaphore}. Index 1 means one unit was taken. Any other answer must
// be 0, the stop event, and ends that thread.
TEST_F(KernelObjectsTest, ConcurrentWaitersTakeEachUnitExactlyOnce) {
  // The maximum is far above 400, so releases never fail however slowly the waiters drain the
  // count.
  ScopedHandle semaphore(CreateSemaphore("units", 0, 100000));
  ScopedHandle stop(CreateEvent(nullptr, true, false));
  ASSERT_TRUE(semaphore && stop);
  constexpr int kUnits = 400;
  std::atomic<int> taken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] {
      const Handle handles[] = {stop.get(), semaphore.get()};
      for (;;) {
        const uint32_t result = WaitForMultipleObjects(2, handles, kInfinite);
        if (result != 1u) {
          EXPECT_EQ(result, 0u);
          return;
        }
        taken++;
      }
    });
  }
  for (int i = 0; i < kUnits; ++i) ASSERT_TRUE(ReleaseSemaphore(semaphore.get(), 1, nullptr));
  int32_t count = -1;
  while (QuerySemaphore(semaphore.get(), &count) && count > 0) std::this_thread::yield();
  ASSERT_TRUE(SetEvent(stop.get()));
  for (std::thread& waiter : waiters) waiter.join();
  // Every success was counted and none remained, so 400 taken means no unit was lost or taken
  // twice.
  EXPECT_EQ(taken.load(), kUnits);
  EXPECT_EQ(count, 0);
}

TEST_F(KernelObjectsTest, TimeOutAnswers258AfterWaiting) {
  ScopedHandle event(CreateEvent(nullptr, true, false));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitForSingleObject(event.get(), 50), kWaitTimeout);
  // 45 ms rather than 50 allows some clock granularity below the requested timeout.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(45));
  // A timeout is not an error, so the last error stays at success.
  EXPECT_EQ(GetLastError(), kErrorSuccess);
}

TEST_F(KernelObjectsTest, SetFromAnotherThreadEndsAnInfiniteWait) {
  ScopedHandle event(CreateEvent(nullptr, false, false));
  std::thread setter([&] {
    // The sleep makes it likely that the main thread is already blocked in its infinite wait when
    // the event is set.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    SetEvent(event.get());
  });
  EXPECT_EQ(WaitForSingleObject(event.get(), kInfinite), kWaitObject0);
  setter.join();
}

TEST_F(KernelObjectsTest, CreateOfAnExistingNameOpensItAndSaysSo) {
  ScopedHandle created(CreateEvent("shared name", true, false));
  ASSERT_TRUE(created);
  EXPECT_EQ(GetLastError(), kErrorSuccess);
  // This second create opens the existing object: its manual flag and initial state are not
  // applied.
  ScopedHandle again(CreateEvent("shared name", false, true));  // arguments ignored
  ASSERT_TRUE(again);
  EXPECT_EQ(GetLastError(), kErrorAlreadyExists);
  ScopedHandle opened(OpenEvent("shared name"));
  ASSERT_TRUE(opened);
  EXPECT_EQ(GetLastError(), kErrorSuccess);

  EXPECT_EQ(WaitForSingleObject(opened.get(), 0), kWaitTimeout);  // not set by the second create
  ASSERT_TRUE(SetEvent(again.get()));
  EXPECT_EQ(WaitForSingleObject(created.get(), 0), kWaitObject0);
  // The wait on created would have reset an auto event. Opened still sees the event set, which
  // shows it is manual.
  EXPECT_EQ(WaitForSingleObject(opened.get(), 0), kWaitObject0);  // manual, as first created

  // Names compare byte for byte: CP932 text and case count.
  ScopedHandle japanese(CreateEvent("\x93\xFA\x96\x7B", true, false));
  // These name bytes match no earlier name, so a new object is made.
  EXPECT_EQ(GetLastError(), kErrorSuccess);
  // Only the letter case differs from the earlier name, yet a new object is made.
  ScopedHandle upper(CreateEvent("SHARED NAME", true, false));
  EXPECT_EQ(GetLastError(), kErrorSuccess);
}

TEST_F(KernelObjectsTest, OpenFailsForMissingNamesAndOtherKinds) {
  ScopedHandle event(CreateEvent("an event", false, false));
  ASSERT_TRUE(event);
  struct Case {
    const char* what;
    Handle (*open)(const char*);
    const char* name;
    uint32_t error;
  };
  // A missing name gives kErrorFileNotFound, a name held by another kind of object gives
  // kErrorInvalidHandle, and an empty name gives kErrorInvalidParameter.
  const Case cases[] = {
      {"missing event", OpenEvent, "no such name", kErrorFileNotFound},
      {"missing mutex", OpenMutex, "no such name", kErrorFileNotFound},
      {"missing region", OpenRegion, "no such name", kErrorFileNotFound},
      {"event as mutex", OpenMutex, "an event", kErrorInvalidHandle},
      {"event as semaphore", OpenSemaphore, "an event", kErrorInvalidHandle},
      {"event as region", OpenRegion, "an event", kErrorInvalidHandle},
      {"empty name", OpenEvent, "", kErrorInvalidParameter},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.open(c.name), nullptr);
    EXPECT_EQ(GetLastError(), c.error);
  }
  // Create with a name already held by an object of another kind fails too, rather than opening
  // it.
  EXPECT_EQ(CreateMutex("an event", false), nullptr);
  EXPECT_EQ(GetLastError(), kErrorInvalidHandle);
  EXPECT_EQ(CreateRegion("an event", 16), nullptr);
  EXPECT_EQ(GetLastError(), kErrorInvalidHandle);
}

TEST_F(KernelObjectsTest, NamesUpToTheLimitWorkLongerOnesFail) {
  // A name exactly kMaxObjectNameLength long is accepted. One byte more gives kErrorBufferOverflow
  // for create and for open alike.
  const std::string longest(kMaxObjectNameLength, 'n');
  ScopedHandle event(CreateEvent(longest.c_str(), false, false));
  EXPECT_TRUE(event);
  const std::string too_long(kMaxObjectNameLength + 1, 'n');
  EXPECT_EQ(CreateEvent(too_long.c_str(), false, false), nullptr);
  EXPECT_EQ(GetLastError(), kErrorBufferOverflow);
  EXPECT_EQ(OpenEvent(too_long.c_str()), nullptr);
  EXPECT_EQ(GetLastError(), kErrorBufferOverflow);
}

TEST_F(KernelObjectsTest, ClosedForeignAndGarbageHandlesAreErrors) {
  // A raw Handle is used because the test closes it itself and then reuses the stale value.
  Handle event = CreateEvent(nullptr, true, false);
  ASSERT_NE(event, nullptr);
  Handle duplicate = DuplicateHandle(event);
  ASSERT_NE(duplicate, nullptr);
  // The duplicate is a distinct handle value that reaches the same object.
  EXPECT_NE(duplicate, event);
  ASSERT_TRUE(CloseHandle(event));

  int local = 0;
  // The bad values are a closed handle, null, a small integer, an arbitrary address and a pointer
  // to a local. None of them came from a create, and each must be refused with
  // kErrorInvalidHandle.
  const Handle bad_handles[] = {event, nullptr, reinterpret_cast<Handle>(1),
                                reinterpret_cast<Handle>(0x12345678ABCDEF00), &local};
  for (Handle bad : bad_handles) {
    EXPECT_FALSE(CloseHandle(bad));
    EXPECT_EQ(GetLastError(), kErrorInvalidHandle);
    EXPECT_FALSE(SetEvent(bad));
    EXPECT_EQ(GetLastError(), kErrorInvalidHandle);
    EXPECT_EQ(WaitForSingleObject(bad, 0), kWaitFailed);
    EXPECT_EQ(GetLastError(), kErrorInvalidHandle);
    EXPECT_EQ(DuplicateHandle(bad), nullptr);
  }
  // A handle of another kind is no mutex, and a region cannot be waited for.
  EXPECT_FALSE(ReleaseMutex(duplicate));
  EXPECT_EQ(GetLastError(), kErrorInvalidHandle);
  // A region handle is valid, but it cannot be waited on.
  ScopedHandle region(CreateRegion(nullptr, 64));
  EXPECT_EQ(WaitForSingleObject(region.get(), 0), kWaitFailed);
  EXPECT_EQ(GetLastError(), kErrorInvalidHandle);

  // The duplicate still reaches the object.
  EXPECT_TRUE(SetEvent(duplicate));
  EXPECT_EQ(WaitForSingleObject(duplicate, 0), kWaitObject0);
  // The duplicate is a raw handle, so it is closed by hand to leave nothing behind.
  EXPECT_TRUE(CloseHandle(duplicate));
}

TEST_F(KernelObjectsTest, WaitRefusesNoHandlesAndMoreThan64) {
  std::vector<ScopedHandle> events;
  std::vector<Handle> handles;
  // The <= makes kMaximumWaitObjects + 1 events, so the wait below can also be tried with one
  // handle too many.
  for (uint32_t i = 0; i <= kMaximumWaitObjects; ++i) {
    events.emplace_back(CreateEvent(nullptr, true, false));
    handles.push_back(events.back().get());
  }
  ASSERT_TRUE(SetEvent(handles[63]));
  // Index 63, the last of 64 handles, is accepted and answered.
  EXPECT_EQ(WaitForMultipleObjects(64, handles.data(), 0), 63u);
  EXPECT_EQ(WaitForMultipleObjects(65, handles.data(), 0), kWaitFailed);
  EXPECT_EQ(GetLastError(), kErrorInvalidParameter);
  EXPECT_EQ(WaitForMultipleObjects(0, handles.data(), 0), kWaitFailed);
  EXPECT_EQ(GetLastError(), kErrorInvalidParameter);
}

TEST_F(KernelObjectsTest, UnnamedObjectsMixWithNamedOnesInOneWait) {
  ScopedHandle named(CreateSemaphore("named", 0, 1));
  ScopedHandle unnamed(CreateEvent(nullptr, false, false));
  // An empty name behaves like nullptr.
  ScopedHandle also_unnamed(CreateEvent("", false, false));
  EXPECT_EQ(GetLastError(), kErrorSuccess);  // "" is unnamed too: a new object
  const Handle handles[] = {named.get(), unnamed.get()};
  ASSERT_TRUE(SetEvent(unnamed.get()));
  EXPECT_EQ(WaitForMultipleObjects(2, handles, 0), 1u);
  ASSERT_TRUE(ReleaseSemaphore(named.get(), 1, nullptr));
  EXPECT_EQ(WaitForMultipleObjects(2, handles, 0), 0u);
}

TEST_F(KernelObjectsTest, ClosingAHandleDuringAWaitKeepsTheObjectForTheWaiter) {
  // A raw handle is used so that the main thread can close it while another thread is still
  // waiting through it.
  Handle event = CreateEvent(nullptr, false, false);
  ScopedHandle other(DuplicateHandle(event));
  std::atomic<uint32_t> result{kWaitFailed};
  // The 5000 ms bound keeps a failing test from hanging forever.
  std::thread waiter([&] { result = WaitForSingleObject(event, 5000); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Closing this handle does not end the wait. The object lives on through other, and setting it
  // through the duplicate wakes the waiter.
  ASSERT_TRUE(CloseHandle(event));
  ASSERT_TRUE(SetEvent(other.get()));
  waiter.join();
  EXPECT_EQ(result.load(), kWaitObject0);
}

TEST_F(KernelObjectsTest, TablesFailCleanlyWhenFull) {
  std::vector<ScopedHandle> events;
  // Unnamed events are created until a create fails. The 100000 cap stops the loop if the tables
  // never fill up.
  for (;;) {
    Handle event = CreateEvent(nullptr, false, false);
    if (event == nullptr) break;
    events.emplace_back(event);
    ASSERT_LT(events.size(), 100000u);
  }
  EXPECT_EQ(GetLastError(), kErrorNotEnoughMemory);
  // The failure reason must be kErrorNotEnoughMemory, and at least 1024 events must fit before it.
  EXPECT_GE(events.size(), 1024u);
  // Closing one handle frees a slot, which the next create reuses.
  events.pop_back();
  ScopedHandle again(CreateEvent(nullptr, false, false));
  EXPECT_TRUE(again);
}

// ---- Regions -------------------------------------------------------------------------------

TEST_F(KernelObjectsTest, RegionsAreSharedByNameAndLiveWhileMapped) {
  // 5000 is not a multiple of any page size. The whole size is still mapped, and the last byte is
  // zero.
  ScopedHandle created(CreateRegion("table", 5000));
  ASSERT_TRUE(created);
  RegionView writer = MapRegion(created.get());
  ASSERT_TRUE(writer.valid());
  EXPECT_EQ(writer.size(), 5000u);
  EXPECT_EQ(static_cast<unsigned char*>(writer.data())[4999], 0);  // zero-filled
  std::memcpy(writer.data(), "slot count", 10);

  ScopedHandle opened(OpenRegion("table"));
  ASSERT_TRUE(opened);
  uint64_t size = 0;
  ASSERT_TRUE(QueryRegionSize(opened.get(), &size));
  EXPECT_EQ(size, 5000u);
  // The second argument maps only the first 10 bytes. Asking for 5001, beyond the region, fails
  // with kErrorInvalidParameter.
  RegionView part = MapRegion(opened.get(), 10);
  ASSERT_TRUE(part.valid());
  EXPECT_EQ(std::string(static_cast<char*>(part.data()), 10), "slot count");

  EXPECT_FALSE(MapRegion(opened.get(), 5001).valid());
  EXPECT_EQ(GetLastError(), kErrorInvalidParameter);
  EXPECT_EQ(CreateRegion("empty", 0), nullptr);
  EXPECT_EQ(GetLastError(), kErrorInvalidParameter);

  // Views keep the region after its handles are closed, as they keep its bytes.
  created.Reset();
  opened.Reset();
  ScopedHandle reopened(OpenRegion("table"));
  ASSERT_TRUE(reopened);
  // After the last handle and then the last view are gone, the name no longer opens anything.
  reopened.Reset();
  writer.Reset();
  part.Reset();
  EXPECT_EQ(OpenRegion("table"), nullptr);
  EXPECT_EQ(GetLastError(), kErrorFileNotFound);
}

TEST_F(KernelObjectsTest, RegionStorageIsReservedInTheSegmentFileAndGivenBackWhenFreed) {
  // 64 << 20 = 67108864 bytes, which is 64 MiB.
  constexpr uint64_t kBig = uint64_t{64} << 20;
  // Regions of the sizes the system uses keep their bytes while a big one comes and goes.
  ScopedHandle lock_table(CreateRegion("lock table", 65284));
  ScopedHandle channel(CreateRegion("channel", 40960 + 20));
  ASSERT_TRUE(lock_table && channel);
  RegionView table_view = MapRegion(lock_table.get());
  RegionView channel_view = MapRegion(channel.get());
  ASSERT_TRUE(table_view.valid() && channel_view.valid());
  // The fill patterns are checked at the end, to show that the big region neither overlapped these
  // two nor disturbed them.
  std::memset(table_view.data(), 0x5A, table_view.size());
  std::memset(channel_view.data(), 0xA5, channel_view.size());

  // st_blocks * 512 counts the blocks really allocated in the file, not its length, so freed holes
  // lower it.
  const uint64_t before = SegmentBytesInUse();
  ScopedHandle big(CreateRegion("big", kBig));
  ASSERT_TRUE(big);
  // Region storage lives inside the segment file. No separate file appears for the region.
  EXPECT_EQ(NamespaceFiles().size(), 1u);  // nothing beside the segment
  EXPECT_GE(SegmentBytesInUse(), before + kBig);  // its pages are reserved when it is made
  {
    RegionView view = MapRegion(big.get());
    ASSERT_TRUE(view.valid());
    auto* bytes = static_cast<unsigned char*>(view.data());
    EXPECT_EQ(bytes[0], 0);
    EXPECT_EQ(bytes[kBig - 1], 0);
    // Every byte is written, so that all 64 MiB of pages are touched and would show if they were
    // not given back.
    std::memset(bytes, 0xFF, kBig);
  }
  // The file length is recorded here, to show later that reusing the storage does not grow the
  // file.
  const off_t file_size = SegmentStat().st_size;
  big.Reset();
  EXPECT_LE(SegmentBytesInUse(), before);  // given back

  // The same storage serves the next region, zero-filled again.
  ScopedHandle again(CreateRegion("again", kBig));
  ASSERT_TRUE(again);
  RegionView view = MapRegion(again.get());
  ASSERT_TRUE(view.valid());
  const auto* bytes = static_cast<const unsigned char*>(view.data());
  // The region is sampled at its start, middle and end byte, and every sample must read 0, even
  // though the previous region left 0xFF there.
  for (uint64_t at : {uint64_t{0}, kBig / 2, kBig - 1}) EXPECT_EQ(bytes[at], 0) << at;
  EXPECT_EQ(SegmentStat().st_size, file_size);

  auto all = [](const RegionView& v, unsigned char value) {
    const auto* p = static_cast<const unsigned char*>(v.data());
    for (size_t i = 0; i < v.size(); ++i) {
      if (p[i] != value) return false;
    }
    return true;
  };
  EXPECT_TRUE(all(table_view, 0x5A));
  EXPECT_TRUE(all(channel_view, 0xA5));
}

TEST_F(KernelObjectsTest, RegionFailsCleanlyWhenItsStorageCannotBeFound) {
  using internal::kobj::Runtime;
  ScopedHandle first(CreateRegion("first", 100));
  ASSERT_TRUE(first);
  RegionView first_view = MapRegion(first.get());
  ASSERT_TRUE(first_view.valid());
  std::memcpy(first_view.data(), "kept", 4);

  // Larger than all the storage there is.
  EXPECT_EQ(CreateRegion("huge", internal::kobj::kRegionSpace + 1), nullptr);
  EXPECT_EQ(GetLastError(), kErrorNotEnoughMemory);

  // Every unit taken. Filling the space for real would reserve gigabytes: the map says so.
  constexpr size_t kWords = internal::kobj::kRegionUnits / 64;
  // The map holds one bit per unit, 64 bits per word. The saved copy lets the real map be restored
  // afterwards.
  std::vector<uint64_t> saved(kWords);
  // fn runs on the shared map while both the runtime's mutex and the namespace lock are held. An
  // ASSERT inside the lambda returns from the lambda only.
  auto with_map = [](auto fn) {
    Runtime& rt = Runtime::Get();
    std::lock_guard<std::mutex> lock(rt.mu);
    ASSERT_TRUE(rt.ns != nullptr && rt.ns->Lock());
    fn(rt.ns->segment()->region_map);
    rt.ns->Unlock();
  };
  with_map([&](uint64_t* map) {
    std::copy(map, map + kWords, saved.begin());
    // Setting every bit marks all units as used without reserving gigabytes of storage.
    std::fill(map, map + kWords, ~uint64_t{0});
  });
  EXPECT_EQ(CreateRegion("late", 1), nullptr);
  EXPECT_EQ(GetLastError(), kErrorNotEnoughMemory);
  // The failed create leaves no named entry behind.
  EXPECT_EQ(OpenRegion("late"), nullptr);  // nothing half-made stays
  EXPECT_EQ(GetLastError(), kErrorFileNotFound);
  with_map([&](uint64_t* map) { std::copy(saved.begin(), saved.end(), map); });

  ScopedHandle late(CreateRegion("late", 1));
  EXPECT_TRUE(late);
  EXPECT_EQ(GetLastError(), kErrorSuccess);
  // The first region's bytes survive the whole exercise.
  EXPECT_EQ(std::string(static_cast<char*>(first_view.data()), 4), "kept");
}

// FindClearRun looks for want consecutive clear bits among the first total bits and reports the
// lowest start.
TEST(KernelObjectRegionMapTest, FindsTheLowestFreeRunOrNone) {
  using internal::kobj::FindClearRun;
  using internal::kobj::SetBitRun;
  struct Case {
    const char* what;
    uint32_t total;
    std::vector<std::pair<uint32_t, uint32_t>> used;  // first, count
    uint32_t want;
    bool found;
    uint32_t first;
  };
  // In "a gap too small", units 10 to 13 give only 4 clear bits, so the search goes on to 64. In
  // "across a word boundary", 60 to 69 spans bits 60 to 63 of word 0 and bits 0 to 5 of word 1. In
  // "bits past the end", 190 to 199 give only 10 clear bits, and bits 200 to 255 lie beyond total.
  const Case cases[] = {
      {"empty", 256, {}, 1, true, 0},
      {"the whole map", 256, {}, 256, true, 0},
      {"more than the map", 256, {}, 257, false, 0},
      {"none wanted", 256, {}, 0, false, 0},
      {"after a used run", 256, {{0, 10}}, 5, true, 10},
      {"a gap that fits exactly", 256, {{0, 10}, {15, 50}}, 5, true, 10},
      {"a gap too small is passed over", 256, {{0, 10}, {14, 50}}, 5, true, 64},
      {"across a word boundary", 256, {{0, 60}, {70, 186}}, 10, true, 60},
      {"full", 256, {{0, 256}}, 1, false, 0},
      {"only the last unit", 256, {{0, 255}}, 1, true, 255},
      {"the last unit, two wanted", 256, {{0, 255}}, 2, false, 0},
      {"bits past the end do not count", 200, {{0, 190}}, 20, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint64_t map[4] = {};
    for (const auto& [first, count] : c.used) SetBitRun(map, first, count, true);
    // 12345 is a sentinel. The reported start is checked only when a run was found.
    uint32_t first = 12345;
    EXPECT_EQ(FindClearRun(map, c.total, c.want, &first), c.found);
    if (c.found) {
      EXPECT_EQ(first, c.first);
    }
  }
  // SetBitRun clears exactly its run.
  uint64_t map[2] = {~uint64_t{0}, ~uint64_t{0}};
  // This clears bits 60 to 67: the top 4 bits of word 0 and the low 4 bits of word 1.
  SetBitRun(map, 60, 8, false);
  EXPECT_EQ(map[0], ~uint64_t{0} >> 4);
  EXPECT_EQ(map[1], ~uint64_t{0} << 4);
}

// ---- Message wait ------------------------------------------------------------------------

TEST_F(KernelObjectsTest, MessageWaitAnswersCountWhenTheThreadsSignalIsRaised) {
  ScopedHandle event(CreateEvent(nullptr, false, false));
  const Handle handles[] = {event.get()};
  // The token names the calling thread and is the same on every call from that thread.
  const MessageToken token = CurrentThreadMessageToken();
  EXPECT_EQ(CurrentThreadMessageToken(), token);

  // Raised before the wait: answered at once, then lowered.
  ASSERT_TRUE(RaiseMessageSignal(token));
  // With one handle, the raised signal is answered as index 1, the handle count. The answer lowers
  // the signal, so the next wait times out.
  EXPECT_EQ(MsgWaitForMultipleObjects(1, handles, 0, 0xFF), 1u);
  EXPECT_EQ(MsgWaitForMultipleObjects(1, handles, 0, 0xFF), kWaitTimeout);

  // Objects come first.
  ASSERT_TRUE(RaiseMessageSignal(token));
  ASSERT_TRUE(SetEvent(event.get()));
  // The set event at index 0 wins. The signal stays raised and is answered by the next wait.
  EXPECT_EQ(MsgWaitForMultipleObjects(1, handles, 0, 0xFF), 0u);
  EXPECT_EQ(MsgWaitForMultipleObjects(1, handles, 0, 0xFF), 1u);

  // Raised by another thread while this one sleeps, with and without objects.
  for (uint32_t count : {1u, 0u}) {
    std::thread raiser([token] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      RaiseMessageSignal(token);
    });
    // With a count of 0 the wait is for the signal alone. In both cases the answer equals the
    // count.
    EXPECT_EQ(MsgWaitForMultipleObjects(count, handles, kInfinite, 0xFF), count);
    raiser.join();
  }

  // Without a wake mask the signal does not end the wait.
  ASSERT_TRUE(RaiseMessageSignal(token));
  // A wake mask of 0 lets the full 30 ms pass while the signal is raised. The signal is still
  // pending afterwards.
  EXPECT_EQ(MsgWaitForMultipleObjects(1, handles, 30, 0), kWaitTimeout);
  EXPECT_EQ(MsgWaitForMultipleObjects(1, handles, 0, 0xFF), 1u);

  // The token of a thread that has ended is refused.
  MessageToken ended = 0;
  std::thread short_lived([&] { ended = CurrentThreadMessageToken(); });
  short_lived.join();
  EXPECT_NE(ended, token);
  // The token of a finished thread is refused with kErrorInvalidHandle.
  EXPECT_FALSE(RaiseMessageSignal(ended));
  EXPECT_EQ(GetLastError(), kErrorInvalidHandle);
}

// ---- Across processes ----------------------------------------------------------------------

TEST_F(KernelObjectsTest, EventSetInOneProcessWakesAWaiterInAnother) {
  Child child;
  ASSERT_TRUE(child.running());
  // Ask sends one command line and returns the child's reply line.
  EXPECT_EQ(child.Ask("event go 0 0"), "0 0");
  ScopedHandle event(OpenEvent("go"));
  ASSERT_TRUE(event);
  // Send does not read a reply. The reply arrives only when the child's wait ends.
  EXPECT_TRUE(child.Send("wait 4294967295 0"));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(SetEvent(event.get()));
  EXPECT_EQ(child.ReadLine(), "0 0");
  // And back: the child sets, this process wakes.
  EXPECT_TRUE(child.Send("set 0"));
  EXPECT_EQ(WaitForSingleObject(event.get(), 5000), kWaitObject0);
  EXPECT_EQ(child.ReadLine(), "1 0");
  EXPECT_EQ(child.Finish(), 0);
}

TEST_F(KernelObjectsTest, SemaphoreIsSharedBetweenProcesses) {
  // Created here with 0 of 10 units. The child's create with the same name opens this object, so
  // its 5 and 5 are not applied.
  ScopedHandle semaphore(CreateSemaphore("pool", 0, 10));
  Child child;
  EXPECT_EQ(child.Ask("semaphore pool 5 5"), "0 183");
  // 0 + 3 fits within 10, but 8 more would exceed the maximum, so that release fails.
  EXPECT_EQ(child.Ask("release-semaphore 0 3"), "1 0");
  EXPECT_EQ(child.Ask("release-semaphore 0 8"), "0 298");
  // Exactly the 3 released units can be taken here.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(WaitForSingleObject(semaphore.get(), 0), kWaitObject0);
  EXPECT_EQ(WaitForSingleObject(semaphore.get(), 0), kWaitTimeout);
  EXPECT_EQ(child.Finish(), 0);
}

TEST_F(KernelObjectsTest, ABinarySemaphoreKnowsItsTakeAndGivesBackADeadTakersUnit) {
  ScopedHandle semaphore(CreateSemaphore("unit", 1, 1));
  uint32_t serial = 1;
  EXPECT_TRUE(QuerySemaphoreTake(semaphore.get(), &serial));
  // A take serial of 0 means nobody holds the unit.
  EXPECT_EQ(serial, 0u);  // free
  ASSERT_EQ(WaitForSingleObject(semaphore.get(), 0), kWaitObject0);
  // Gives the serial of this thread's last take, which is nonzero.
  const uint32_t mine = LastSemaphoreTakeSerial();
  EXPECT_NE(mine, 0u);
  EXPECT_TRUE(QuerySemaphoreTake(semaphore.get(), &serial));
  EXPECT_EQ(serial, mine);
  // Neither another take's serial nor a live taker gives the unit back; its own serial does.
  bool released = true;
  // A serial other than the holder's releases nothing. So does 0 while the holder, this process,
  // is alive. The matching serial gives the unit back.
  EXPECT_TRUE(ReclaimSemaphore(semaphore.get(), mine + 1, &released));
  EXPECT_FALSE(released);
  EXPECT_TRUE(ReclaimSemaphore(semaphore.get(), 0, &released));
  EXPECT_FALSE(released);
  EXPECT_TRUE(ReclaimSemaphore(semaphore.get(), mine, &released));
  EXPECT_TRUE(released);
  // The unit was already returned, so the count is at the maximum of 1 and a release fails.
  EXPECT_FALSE(ReleaseSemaphore(semaphore.get(), 1, nullptr));  // it was free again

  Child child;
  EXPECT_EQ(child.Ask("open-semaphore unit"), "0 0");
  EXPECT_EQ(child.Ask("wait 0 0"), "0 0");
  const std::string pid = child.Ask("pid");
  // Built from the child's pid only, with start_time 0.
  const ProcessIdentity taker{std::atoi(pid.c_str()), 0};
  EXPECT_TRUE(ProcessAlive(taker));
  EXPECT_TRUE(QuerySemaphoreTake(semaphore.get(), &serial));
  EXPECT_NE(serial, mine);
  EXPECT_TRUE(ReclaimSemaphore(semaphore.get(), 0, &released));
  EXPECT_FALSE(released);
  child.Kill();
  EXPECT_FALSE(ProcessAlive(taker));
  // Killing the taker does not restore the unit by itself. Reclaim with 0 does, once the taker is
  // dead.
  EXPECT_EQ(WaitForSingleObject(semaphore.get(), 0), kWaitTimeout);  // nothing comes back by itself
  EXPECT_TRUE(ReclaimSemaphore(semaphore.get(), 0, &released));
  EXPECT_TRUE(released);
  EXPECT_EQ(WaitForSingleObject(semaphore.get(), 0), kWaitObject0);
  EXPECT_TRUE(ReleaseSemaphore(semaphore.get(), 1, nullptr));

  ScopedHandle pool(CreateSemaphore(nullptr, 0, 2));
  // The pool's maximum of 2 makes it not binary, so reclaim is refused with
  // kErrorInvalidParameter.
  EXPECT_FALSE(ReclaimSemaphore(pool.get(), 0, &released));
  EXPECT_EQ(GetLastError(), kErrorInvalidParameter);
  ASSERT_EQ(WaitForSingleObject(pool.get(), 0), kWaitTimeout);
  // After this timed-out wait, the thread's last take serial reads 0.
  EXPECT_EQ(LastSemaphoreTakeSerial(), 0u);

  const ProcessIdentity me = CurrentProcessIdentity();
  EXPECT_EQ(me.pid, getpid());
  EXPECT_TRUE(ProcessAlive(me));
  // The same pid with a different start time counts as a different process that is not alive.
  EXPECT_FALSE(ProcessAlive(ProcessIdentity{me.pid, me.start_time + 1}));  // an earlier process
}

TEST_F(KernelObjectsTest, RegionWrittenByOneProcessIsReadByAnother) {
  Child writer;
  EXPECT_EQ(writer.Ask("region block 4096"), "0 0");
  EXPECT_EQ(writer.Ask("map 0"), "1 0");
  // "from-the-writer" is 15 bytes, written at offset 100. The first number of the reply is that
  // count.
  EXPECT_EQ(writer.Ask("write 0 100 from-the-writer"), "15 0");
  Child reader;
  EXPECT_EQ(reader.Ask("open-region block"), "0 0");
  EXPECT_EQ(reader.Ask("map 0"), "1 0");
  // The read command answers with the bytes as text.
  EXPECT_EQ(reader.Ask("read 0 100 15"), "from-the-writer");
  // Both directions work, which shows the two children's views share one storage.
  EXPECT_EQ(reader.Ask("write 0 0 reply"), "5 0");
  EXPECT_EQ(writer.Ask("read 0 0 5"), "reply");
  EXPECT_EQ(writer.Finish(), 0);
  EXPECT_EQ(reader.Finish(), 0);
}

TEST_F(KernelObjectsTest, KilledProcessAbandonsItsMutexAndGivesUpItsHandles) {
  Child child;
  // The child creates the mutex "lock" already owned, then an event and a mapped region. It never
  // closes any of them, because it is killed.
  EXPECT_EQ(child.Ask("mutex lock 1"), "0 0");
  EXPECT_EQ(child.Ask("event private-to-child 1 1"), "1 0");
  EXPECT_EQ(child.Ask("region block 8192"), "2 0");
  EXPECT_EQ(child.Ask("map 2"), "1 0");
  ScopedHandle mutex(OpenMutex("lock"));
  ScopedHandle event(CreateEvent(nullptr, true, false));
  ASSERT_TRUE(mutex);
  EXPECT_EQ(WaitForSingleObject(mutex.get(), 0), kWaitTimeout);
  child.Kill();

  const Handle handles[] = {event.get(), mutex.get()};
  // The kill is noticed as abandonment of the mutex at index 1, and this thread becomes its owner.
  EXPECT_EQ(WaitForMultipleObjects(2, handles, 5000), kWaitAbandoned0 + 1);
  EXPECT_TRUE(ReleaseMutex(mutex.get()));  // the survivor owned it
  // Nothing that only the dead process held is found again, and its region file is gone.
  EXPECT_EQ(OpenEvent("private-to-child"), nullptr);
  EXPECT_EQ(GetLastError(), kErrorFileNotFound);
  EXPECT_EQ(OpenRegion("block"), nullptr);
  // The name is free again, and the new event starts unset.
  ScopedHandle fresh(CreateEvent("private-to-child", true, false));
  EXPECT_EQ(GetLastError(), kErrorSuccess);
  EXPECT_EQ(WaitForSingleObject(fresh.get(), 0), kWaitTimeout);
  EXPECT_EQ(NamespaceFiles().size(), 1u);  // the segment only
}

TEST_F(KernelObjectsTest, WaiterSleepingOnAMutexNoticesItsOwnerDie) {
  Child child;
  EXPECT_EQ(child.Ask("mutex lock 1"), "0 0");
  ScopedHandle mutex(OpenMutex("lock"));
  std::atomic<uint32_t> result{0};
  // The waiter is already asleep when the owner dies. It must wake with kWaitAbandoned0 well
  // before the 5000 ms timeout.
  std::thread waiter([&] { result = WaitForSingleObject(mutex.get(), 5000); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  child.Kill();
  waiter.join();
  EXPECT_EQ(result.load(), kWaitAbandoned0);
}

TEST_F(KernelObjectsTest, ProcessThatEndsWithoutClosingLeavesNothing) {
  {
    Child child;
    EXPECT_EQ(child.Ask("event e 1 0"), "0 0");
    EXPECT_EQ(child.Ask("region r 100"), "1 0");
    EXPECT_EQ(child.Ask("map 1"), "1 0");
    EXPECT_EQ(child.Ask("mutex m 1"), "2 0");
    EXPECT_FALSE(NamespaceFiles().empty());
    // The child exits normally without closing its handles. Exit alone must reclaim everything, so
    // no file remains.
    EXPECT_EQ(child.Finish(), 0);
  }
  EXPECT_TRUE(NamespaceFiles().empty());

  // With a second holder the objects stay until it lets go.
  Child child;
  EXPECT_EQ(child.Ask("event e 1 1"), "0 0");
  ScopedHandle event(OpenEvent("e"));
  EXPECT_EQ(child.Finish(), 0);
  // The event outlives the child, still set, because this process holds a handle to it.
  EXPECT_EQ(WaitForSingleObject(event.get(), 0), kWaitObject0);
}

TEST_F(KernelObjectsTest, WhatAKilledLastProcessLeftIsReclaimedByTheNext) {
  // 8 << 20 bytes, which is 8 MiB.
  constexpr uint64_t kRegionSize = uint64_t{8} << 20;
  {
    Child child;
    EXPECT_EQ(child.Ask("region r " + std::to_string(kRegionSize)), "0 0");
    EXPECT_EQ(child.Ask("map 0"), "1 0");
    EXPECT_EQ(child.Ask("write 0 1000 left-by-the-dead"), "16 0");
    EXPECT_EQ(child.Ask("mutex m 1"), "1 0");
    // The child is killed, so nothing is cleaned up at its exit.
    child.Kill();
  }
  // The segment alone, still holding the dead process's storage.
  EXPECT_EQ(NamespaceFiles(), std::vector<std::string>{KernelObjectNamespaceFileName()});
  // The dead child's region storage is still counted in the segment.
  EXPECT_GE(SegmentBytesInUse(), kRegionSize);
  {
    // Joining is enough to clear what the dead process left.
    Child next;
    // Opening the dead child's region fails, and its storage is freed once another process joins.
    EXPECT_EQ(next.Ask("open-region r"), "-1 2");
    EXPECT_LT(SegmentBytesInUse(), kRegionSize);
    EXPECT_EQ(next.Ask("mutex m 0"), "0 0");  // a new mutex, not the dead one's
    EXPECT_EQ(next.Ask("wait 0 0"), "0 0");
    EXPECT_EQ(next.Ask("region r " + std::to_string(kRegionSize)), "1 0");
    EXPECT_EQ(next.Ask("map 1"), "1 0");
    // The empty reply shows no leftover text at offset 1000 of the reused storage.
    EXPECT_EQ(next.Ask("read 1 1000 16"), "");  // zeros
    EXPECT_EQ(next.Finish(), 0);
  }
  EXPECT_TRUE(NamespaceFiles().empty());
}

TEST_F(KernelObjectsTest, ProcessKilledInsideTheNamespaceLockLeavesItUsable) {
  constexpr uint64_t kRegionSize = uint64_t{4} << 20;
  {
    Child child;
    // The child is killed while it holds the namespace lock.
    EXPECT_EQ(child.Ask("hold-namespace-lock " + std::to_string(kRegionSize)), "1 0");
    child.Kill();
  }
  // The dead child had reserved at least 2 × 4 MiB = 8 MiB when it was killed.
  EXPECT_GE(SegmentBytesInUse(), 2 * kRegionSize);
  // The half-made objects of the dead process are gone, and so is every page of storage it
  // reserved, recorded or not; the lock works on and on.
  ScopedHandle region(CreateRegion("half-region", kRegionSize));
  ASSERT_TRUE(region);
  EXPECT_EQ(GetLastError(), kErrorSuccess);
  EXPECT_LT(SegmentBytesInUse(), 2 * kRegionSize);
  // Each pass makes the name anew: the half-made object is gone, and each handle closes at the end
  // of its pass.
  for (int i = 0; i < 3; ++i) {
    ScopedHandle event(CreateEvent("half-made", true, false));
    ASSERT_TRUE(event);
    EXPECT_EQ(GetLastError(), kErrorSuccess);
    EXPECT_TRUE(SetEvent(event.get()));
    EXPECT_EQ(WaitForSingleObject(event.get(), 0), kWaitObject0);
  }
}

TEST_F(KernelObjectsTest, ProcessesJoiningAndLeavingKeepMutualExclusion) {
  // The three children share this folder and are all passed 150.
  test_support::TempFolder folder("kobj-exclusion");
  ASSERT_FALSE(folder.path().empty());
  std::vector<std::unique_ptr<Child>> children;
  for (int i = 0; i < 3; ++i) {
    children.push_back(std::make_unique<Child>(
        std::vector<std::string>{"kobj-exclusion", folder.path(), "150"}));
  }
  for (auto& child : children) {
    // Each child reports "ok" and exits with 0, so any failure shows up as a different line or
    // exit code.
    EXPECT_EQ(child->ReadLine(), "ok");
    EXPECT_EQ(child->Finish(), 0);
  }
}

TEST_F(KernelObjectsTest, ForkedChildStartsWithoutTheParentsHandles) {
  ScopedHandle event(CreateEvent("parent's", true, false));
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The parent's handle values mean nothing here; the child is a process of its own.
    int code = 0;
    // Bit 1 is set if the parent's handle value works in the child, and bit 2 if opening the event
    // by name fails.
    if (SetEvent(event.get()) || GetLastError() != kErrorInvalidHandle) code |= 1;
    Handle opened = OpenEvent("parent's");
    if (opened == nullptr || !SetEvent(opened)) code |= 2;
    _exit(code);  // without closing: reclaimed as a dead process
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The child's set, made through its own handle, reached the object shared with the parent.
  EXPECT_EQ(WaitForSingleObject(event.get(), 0), kWaitObject0);
}

TEST_F(KernelObjectsTest, ForkedChildsCopiesOfViewsAreItsOwn) {
  ScopedHandle region(CreateRegion("forked", 4096));
  RegionView view = MapRegion(region.get());
  ASSERT_TRUE(view.valid());
  std::memcpy(view.data(), "parent", 6);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child holds no region: it reads what was there, and what it writes stays its own.
    char* bytes = static_cast<char*>(view.data());
    // Exit code 0 means the child saw the parent's bytes.
    const int code = std::memcmp(bytes, "parent", 6) == 0 ? 0 : 1;
    std::memcpy(bytes, "child!", 6);
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The child's write did not reach the parent's view.
  EXPECT_EQ(std::string(static_cast<char*>(view.data()), 6), "parent");
}

TEST_F(KernelObjectsTest, NamespacesAreSeparateAndPrivate) {
  ScopedHandle event(CreateEvent("visible?", true, false));
  const std::string segment = "/dev/shm/" + KernelObjectNamespaceFileName();
  struct stat st;
  ASSERT_EQ(stat(segment.c_str(), &st), 0);
  // The segment file has mode 0600, is owned by the effective user, and has that uid in its path.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, geteuid());
  EXPECT_NE(segment.find(std::to_string(geteuid())), std::string::npos);

  Child same;
  EXPECT_EQ(same.Ask("open-event visible?"), "0 0");
  EXPECT_EQ(same.Finish(), 0);
  const std::string other = namespace_ + "-other";
  // The other namespace is set only while this child is constructed, so that it inherits it. It is
  // restored before any further call here, so TearDown checks this test's own namespace.
  setenv("OVALIN_KOBJ_NAMESPACE", other.c_str(), 1);
  Child elsewhere;
  setenv("OVALIN_KOBJ_NAMESPACE", namespace_.c_str(), 1);
  // The event name is not found in the other namespace.
  EXPECT_EQ(elsewhere.Ask("open-event visible?"), "-1 2");
  EXPECT_EQ(elsewhere.Finish(), 0);
}

}  // namespace
}  // namespace platform
