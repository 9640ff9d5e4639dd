// The child process of the sharing tests: `share_test_helper <command> <args...>`. It reads
// commands from its standard input and answers each with one line on its standard output.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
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
  std::fprintf(stderr, "unknown command %s\n", argv[1]);
  return 2;
}
