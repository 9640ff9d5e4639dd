// The child process of the sharing tests: `share_test_helper <command> <args...>`. It reads
// commands from its standard input and answers each with one line on its standard output.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel_objects.h"
#include "share/qb7_share_lock.h"
#include "share/share_mem.h"

namespace {

void Answer(const std::string& line) {
  std::cout << line << std::endl;  // flushes: the test waits for the line
}

std::string Code(uint32_t result) {
  return std::to_string(result) + " " + std::to_string(platform::GetLastError());
}

// lock-shell TAG LOG: one named lock driven by lines
//   init NAME | read MS | unread | write MS | unwrite | writeok | readok | uninit
// each answered "<result> <last error>" (writeok/readok: 1 or 0). A read or write lock obtained
// appends "TAG <r|w>" to the file LOG, so that the test sees the order in which processes got in.
int LockShell(const std::vector<std::string>& args) {
  if (args.size() != 2) return 2;
  const std::string& tag = args[0];
  const std::string& log = args[1];
  auto note = [&](const char* what) {
    std::ofstream out(log, std::ios::app);
    out << tag << ' ' << what << '\n';
  };
  CQB7ShareRWLock lock;
  std::string line;
  while (std::getline(std::cin, line)) {
    const size_t blank = line.find(' ');
    const std::string command = line.substr(0, blank);
    const std::string arg = blank == std::string::npos ? std::string() : line.substr(blank + 1);
    const uint32_t ms = arg.empty() ? platform::kInfinite
                                    : static_cast<uint32_t>(std::strtoul(arg.c_str(), nullptr, 10));
    if (command == "init") {
      Answer(Code(lock.Init(kQB7ShareLockTableName, kQB7ShareLockSlotCount, arg.c_str())));
    } else if (command == "read") {
      const uint32_t result = lock.AcquireReadLock(0, nullptr, ms);
      if (result == 0) note("r");
      Answer(Code(result));
    } else if (command == "unread") {
      Answer(Code(lock.ReleaseReadLock()));
    } else if (command == "write") {
      const uint32_t result = lock.AcquireWriteLock(0, nullptr, ms);
      if (result == 0) note("w");
      Answer(Code(result));
    } else if (command == "unwrite") {
      Answer(Code(lock.ReleaseWriteLock()));
    } else if (command == "writeok") {
      Answer(lock.WriteOK() ? "1" : "0");
    } else if (command == "readok") {
      Answer(lock.ReadOK() ? "1" : "0");
    } else if (command == "uninit") {
      Answer(Code(lock.Uninit()));
    } else {
      Answer("unknown");
    }
  }
  return 0;
}

// The shared record of who is inside a lock, by process index, that every hammering process
// checks on entry (the test makes it: see ExclusionRecord in the tests).
//   +0 violations (int32); +64 + 16 * index: pid, readers inside, writers inside (int32 each).
class Exclusion {
 public:
  static constexpr uint32_t kEntries = 64;

  bool Open(const std::string& name, uint32_t index) {
    if (index >= kEntries) return false;
    region_.Reset(platform::OpenRegion(name.c_str()));
    if (!region_) return false;
    view_ = platform::MapRegion(region_.get());
    if (!view_.valid()) return false;
    index_ = index;
    Field(index_, 0).store(static_cast<int32_t>(platform::CurrentProcessIdentity().pid));
    return true;
  }

  // Notes us inside and checks that no one else who lives is inside against us.
  void Enter(bool write) {
    std::atomic_ref<int32_t> mine = Field(index_, write ? 2 : 1);
    const int32_t before = mine.fetch_add(1);
    bool bad = write && (before != 0 || Field(index_, 1).load() != 0);
    if (!write && Field(index_, 2).load() != 0) bad = true;
    for (uint32_t other = 0; other < kEntries && !bad; ++other) {
      if (other == index_) continue;
      const int32_t pid = Field(other, 0).load();
      const bool inside =
          Field(other, 2).load() > 0 || (write && Field(other, 1).load() > 0);
      // What a killed process left counts no more.
      if (inside && pid != 0 && platform::ProcessAlive(platform::ProcessIdentity{pid, 0})) {
        bad = true;
      }
    }
    if (bad) Violations().fetch_add(1);
  }

  void Leave(bool write) { Field(index_, write ? 2 : 1).fetch_sub(1); }

 private:
  std::atomic_ref<int32_t> Field(uint32_t index, uint32_t field) {
    auto* base = static_cast<int32_t*>(view_.data());
    return std::atomic_ref<int32_t>(base[16 + index * 4 + field]);
  }
  std::atomic_ref<int32_t> Violations() {
    return std::atomic_ref<int32_t>(static_cast<int32_t*>(view_.data())[0]);
  }

  platform::ScopedHandle region_;
  platform::RegionView view_;
  uint32_t index_ = 0;
};

// Takes the lock `rounds` times per thread (writes and reads in turn), checking exclusion
// inside, with `threads` threads on one lock object. Answers "<failures> <rounds done>": a
// failure is any acquire (5 s limit) or release that did not answer 0; the first one stops all.
// lock-hammer NAME CHECK INDEX THREADS ROUNDS
int LockHammer(const std::vector<std::string>& args) {
  if (args.size() != 5) return 2;
  Exclusion exclusion;
  CQB7ShareRWLock lock;
  if (!exclusion.Open(args[1], static_cast<uint32_t>(std::stoul(args[2]))) ||
      lock.Init(kQB7ShareLockTableName, kQB7ShareLockSlotCount, args[0].c_str()) != 0) {
    Answer("setup failed");
    return 1;
  }
  const int threads = std::stoi(args[3]);
  const int rounds = std::stoi(args[4]);
  std::atomic<int> failures{0};
  std::atomic<int> done{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int round = 0; round < rounds && failures.load() == 0; ++round) {
        const bool write = (round + t) % 3 != 0;
        const uint32_t got =
            write ? lock.AcquireWriteLock(0, nullptr, 5000) : lock.AcquireReadLock(0, nullptr, 5000);
        if (got != 0) {
          failures.fetch_add(1);
          break;
        }
        exclusion.Enter(write);
        std::this_thread::yield();
        exclusion.Leave(write);
        if ((write ? lock.ReleaseWriteLock() : lock.ReleaseReadLock()) != 0) {
          failures.fetch_add(1);
          break;
        }
        done.fetch_add(1);
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  Answer(std::to_string(failures.load()) + " " + std::to_string(done.load()));
  return 0;
}

// Two threads take read and write locks at random (200 ms limit, tried again) and hold them a
// moment, checking exclusion inside, until the standard input closes; then answers
// "<failed releases> <locks taken>". Meant to be killed at any point.
// lock-stress NAME CHECK INDEX
int LockStress(const std::vector<std::string>& args) {
  if (args.size() != 3) return 2;
  Exclusion exclusion;
  CQB7ShareRWLock lock;
  const uint32_t index = static_cast<uint32_t>(std::stoul(args[2]));
  uint32_t init = platform::kWaitFailed;
  for (int attempt = 0; attempt < 10 && init != 0; ++attempt) {
    init = lock.Init(kQB7ShareLockTableName, kQB7ShareLockSlotCount, args[0].c_str());
  }
  if (!exclusion.Open(args[1], index) || init != 0) {
    Answer("setup failed");
    return 1;
  }
  Answer("ready");
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::atomic<int> taken{0};
  std::vector<std::thread> workers;
  for (uint32_t t = 0; t < 2; ++t) {
    workers.emplace_back([&, t] {
      std::minstd_rand random(index * 2 + t + 1);
      while (!stop.load()) {
        const bool write = random() % 3 == 0;
        const uint32_t got =
            write ? lock.AcquireWriteLock(0, nullptr, 200) : lock.AcquireReadLock(0, nullptr, 200);
        if (got != 0) continue;  // time-out, or a mutex a killed process left: try again
        taken.fetch_add(1);
        exclusion.Enter(write);
        std::this_thread::sleep_for(std::chrono::microseconds(300 + random() % 700));
        exclusion.Leave(write);
        uint32_t released;
        do {
          // A reader-state mutex that a killed process left fails the release once; ask again.
          released = write ? lock.ReleaseWriteLock() : lock.ReleaseReadLock();
        } while (released == platform::kWaitAbandoned0);
        if (released != 0) failures.fetch_add(1);
      }
    });
  }
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  stop.store(true);
  for (std::thread& worker : workers) worker.join();
  Answer(std::to_string(failures.load()) + " " + std::to_string(taken.load()));
  return 0;
}

// Answers each message with its value plus the sum of its bytes.
class SumChannel : public CShareMem {
 public:
  ~SumChannel() override { Close(); }
  void OnRead(const void* data, uint32_t length, int32_t* value, uint32_t) override {
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (uint32_t i = 0; i < length; ++i) *value += bytes[i];
  }
};

// chan-serve NAME CAPACITY: creates the channel, answers Open's code and serves until its
// standard input closes.
int ChannelServe(const std::vector<std::string>& args) {
  if (args.size() != 2) return 2;
  SumChannel channel;
  const int32_t code =
      channel.Open(args[0].c_str(), 1, static_cast<uint32_t>(std::stoul(args[1])), 5000);
  Answer(std::to_string(code));
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return code == 0 && channel.Close() == 1 ? 0 : 1;
}

// mutex-hold NAME: takes the named mutex, answers "held" and ends without giving it back once its
// standard input closes, so that the mutex is left abandoned.
int MutexHold(const std::vector<std::string>& args) {
  if (args.size() != 1) return 2;
  platform::Handle mutex = platform::OpenMutex(args[0].c_str());
  if (mutex == nullptr || platform::WaitForSingleObject(mutex, 5000) != platform::kWaitObject0) {
    Answer("failed");
    return 1;
  }
  Answer("held");
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s command [args...]\n", argv[0]);
    return 2;
  }
  const std::string command = argv[1];
  const std::vector<std::string> args(argv + 2, argv + argc);
  if (command == "lock-shell") return LockShell(args);
  if (command == "chan-serve") return ChannelServe(args);
  if (command == "mutex-hold") return MutexHold(args);
  if (command == "lock-hammer") return LockHammer(args);
  if (command == "lock-stress") return LockStress(args);
  std::fprintf(stderr, "unknown command %s\n", argv[1]);
  return 2;
}
