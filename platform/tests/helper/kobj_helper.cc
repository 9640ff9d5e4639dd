// Helper commands of the kernel-object tests.
//
// kobj: reads one command per line on standard input and answers one line per command,
// "<value> <last error>". Handles are numbered 0, 1, ... in the order they were made; a failed
// create answers -1. At the end of input it returns from main without closing anything, as a
// process that simply ends.
//
// kobj-exclusion DIR ROUNDS: ROUNDS times: create the named mutex "exclusion", wait for it, make
// DIR/inside with O_EXCL (which fails if another process is inside too), remove it, release and
// close the mutex. Closing the only handle leaves the namespace, so processes keep leaving and
// joining it. Prints "ok" or what went wrong.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "../../src/kobj/runtime.h"
#include "helper.h"
#include "platform/kernel_objects.h"

namespace {

using platform::Handle;

struct State {
  std::vector<Handle> handles;
  std::vector<platform::RegionView> views;  // by handle number; invalid until mapped
};

void Reply(long long value) {
  std::printf("%lld %u\n", value, platform::GetLastError());
  std::fflush(stdout);
}

long long AddHandle(State& state, Handle handle) {
  if (handle == nullptr) return -1;
  state.handles.push_back(handle);
  state.views.emplace_back();
  return static_cast<long long>(state.handles.size() - 1);
}

Handle HandleArg(State& state, std::istringstream& in) {
  size_t index = 0;
  in >> index;
  return index < state.handles.size() ? state.handles[index] : nullptr;
}

// Takes the namespace lock and never gives it back: the test kills this process inside it.
// Leaves half-made changes: a named event and a named region (with storage of `region_size`
// bytes) that only this process holds, and as much storage again reserved but recorded in no
// object slot, as when a process dies between reserving pages and recording them.
[[noreturn]] void HoldNamespaceLock(uint64_t region_size) {
  using platform::internal::kobj::Kind;
  using platform::internal::kobj::Runtime;
  Runtime& rt = Runtime::Get();
  rt.mu.lock();
  platform::internal::kobj::Namespace* ns = rt.EnsureAttached(true);
  if (ns == nullptr || !ns->Lock()) {
    Reply(-1);
    std::_Exit(1);
  }
  ns->AllocateObject(Kind::kEvent, "half-made");
  bool ok = true;
  if (region_size > 0) {
    uint32_t index = 0;
    for (const char* name : {"half-region", ""}) {
      index = ns->AllocateObject(Kind::kRegion, name);
      ok = ok && index < platform::internal::kobj::kMaxObjects;
      if (!ok) break;
      ns->object(index).size = region_size;
      ok = ns->AllocateRegionStorage(index) == platform::kErrorSuccess;
    }
    // The unnamed one: its storage is reserved, but its slot does not say where.
    if (ok) ns->object(index).region_units = 0;
  }
  Reply(ok ? 1 : -1);
  for (;;) pause();
}

int RunScript(const std::vector<std::string>&) {
  State state;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    std::string name;
    if (command == "event") {
      int manual = 0, initial = 0;
      in >> name >> manual >> initial;
      Reply(AddHandle(state, platform::CreateEvent(name.c_str(), manual, initial)));
    } else if (command == "open-event") {
      in >> name;
      Reply(AddHandle(state, platform::OpenEvent(name.c_str())));
    } else if (command == "mutex") {
      int owned = 0;
      in >> name >> owned;
      Reply(AddHandle(state, platform::CreateMutex(name.c_str(), owned)));
    } else if (command == "open-mutex") {
      in >> name;
      Reply(AddHandle(state, platform::OpenMutex(name.c_str())));
    } else if (command == "semaphore") {
      int initial = 0, maximum = 0;
      in >> name >> initial >> maximum;
      Reply(AddHandle(state, platform::CreateSemaphore(name.c_str(), initial, maximum)));
    } else if (command == "open-semaphore") {
      in >> name;
      Reply(AddHandle(state, platform::OpenSemaphore(name.c_str())));
    } else if (command == "region") {
      unsigned long long size = 0;
      in >> name >> size;
      Reply(AddHandle(state, platform::CreateRegion(name.c_str(), size)));
    } else if (command == "open-region") {
      in >> name;
      Reply(AddHandle(state, platform::OpenRegion(name.c_str())));
    } else if (command == "set") {
      Reply(platform::SetEvent(HandleArg(state, in)));
    } else if (command == "release-mutex") {
      Reply(platform::ReleaseMutex(HandleArg(state, in)));
    } else if (command == "release-semaphore") {
      Handle handle = HandleArg(state, in);
      int count = 0;
      in >> count;
      Reply(platform::ReleaseSemaphore(handle, count, nullptr));
    } else if (command == "wait") {
      unsigned long timeout = 0;
      in >> timeout;
      std::vector<Handle> handles;
      size_t index = 0;
      while (in >> index) handles.push_back(index < state.handles.size() ? state.handles[index]
                                                                         : nullptr);
      Reply(platform::WaitForMultipleObjects(static_cast<uint32_t>(handles.size()),
                                             handles.data(), static_cast<uint32_t>(timeout)));
    } else if (command == "map") {
      size_t index = 0;
      in >> index;
      if (index < state.handles.size()) {
        state.views[index] = platform::MapRegion(state.handles[index]);
      }
      Reply(index < state.views.size() && state.views[index].valid());
    } else if (command == "write" || command == "read") {
      size_t index = 0, offset = 0;
      in >> index >> offset;
      if (index >= state.views.size() || !state.views[index].valid()) {
        std::printf("-1 6\n");
        std::fflush(stdout);
        continue;
      }
      char* bytes = static_cast<char*>(state.views[index].data());
      if (command == "write") {
        std::string text;
        in >> text;
        std::memcpy(bytes + offset, text.data(), text.size());
        Reply(static_cast<long long>(text.size()));
      } else {
        size_t length = 0;
        in >> length;
        std::printf("%.*s\n", static_cast<int>(length), bytes + offset);
        std::fflush(stdout);
      }
    } else if (command == "close") {
      size_t index = 0;
      in >> index;
      if (index < state.views.size()) state.views[index].Reset();
      Reply(index < state.handles.size() && platform::CloseHandle(state.handles[index]));
    } else if (command == "pid") {
      Reply(getpid());
    } else if (command == "hold-namespace-lock") {
      unsigned long long region_size = 0;
      in >> region_size;
      HoldNamespaceLock(region_size);
    } else {
      std::printf("unknown %s\n", command.c_str());
      std::fflush(stdout);
    }
  }
  // Views must not outlive main's locals in a way that matters: ending normally is the point.
  std::exit(0);
}

int RunExclusion(const std::vector<std::string>& args) {
  if (args.size() != 2) {
    std::fprintf(stderr, "usage: kobj-exclusion DIR ROUNDS\n");
    return 2;
  }
  const std::string inside = args[0] + "/inside";
  const int rounds = std::atoi(args[1].c_str());
  for (int round = 0; round < rounds; ++round) {
    Handle mutex = platform::CreateMutex("exclusion", false);
    if (mutex == nullptr) {
      std::printf("create failed %u\n", platform::GetLastError());
      return 1;
    }
    const uint32_t result = platform::WaitForSingleObject(mutex, 10000);
    if (result != platform::kWaitObject0) {
      std::printf("wait answered %u\n", result);
      return 1;
    }
    const int fd = open(inside.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) {
      std::printf("two processes owned the mutex\n");
      return 1;
    }
    close(fd);
    unlink(inside.c_str());
    if (!platform::ReleaseMutex(mutex) || !platform::CloseHandle(mutex)) {
      std::printf("release failed %u\n", platform::GetLastError());
      return 1;
    }
  }
  std::printf("ok\n");
  return 0;
}

}  // namespace

PLATFORM_HELPER_COMMAND("kobj", RunScript);
PLATFORM_HELPER_COMMAND("kobj-exclusion", RunExclusion);
