// The shared lock and the shared-memory channel against the plain POSIX tools in the same run:
//   lock:    named read / write lock acquire+release  vs  a process-shared robust pthread mutex
//   channel: Write to answer between two processes     vs  a Unix-domain-socket ping-pong
//   build/bench/share_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "share/qb7_share_lock.h"
#include "share/share_mem.h"

// Handed to posix_spawn so the server process gets this process's environment, including the
// namespace variable that main sets before any benchmark runs.
extern char** environ;

namespace {

// main compares argv[1] against this flag before the benchmark library parses arguments, so a
// spawned copy runs ServeChannel instead of the benchmarks.
constexpr char kServeFlag[] = "--serve-channel";
// The capacity the serving side passes to Open; the writer side passes 0 for it.
constexpr uint32_t kCapacity = 40960;

// ---- Locks ----------------------------------------------------------------------------------

void BM_PthreadRobustSharedMutex(benchmark::State& state) {
  // The mutex lives in shared anonymous memory, as PTHREAD_PROCESS_SHARED requires; no other
  // process is forked here, so each iteration measures an uncontended lock and unlock.
  void* memory = mmap(nullptr, sizeof(pthread_mutex_t), PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) {
    state.SkipWithError("mmap failed");
    return;
  }
  auto* mutex = static_cast<pthread_mutex_t*>(memory);
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  // With a robust mutex, pthread_mutex_lock returns EOWNERDEAD when the previous owner died
  // holding it; the nonzero check below treats that as a failure.
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  pthread_mutex_init(mutex, &attr);
  pthread_mutexattr_destroy(&attr);
  for (auto _ : state) {
    if (pthread_mutex_lock(mutex) != 0) state.SkipWithError("lock failed");
    pthread_mutex_unlock(mutex);
  }
  pthread_mutex_destroy(mutex);
  munmap(memory, sizeof(pthread_mutex_t));
}
BENCHMARK(BM_PthreadRobustSharedMutex);

// kWrite is fixed for each instantiation, so each registered benchmark measures only one kind of
// lock.
template <bool kWrite>
void BM_NamedLock(benchmark::State& state) {
  CQB7ShareRWLock lock;
  if (lock.Init(kQB7ShareLockTableName, kQB7ShareLockSlotCount, "share bench lock") != 0) {
    state.SkipWithError("Init failed");
    return;
  }
  // The loop breaks after SkipWithError because the state loop would otherwise keep iterating on a
  // failed lock.
  for (auto _ : state) {
    if (kWrite) {
      if (lock.AcquireWriteLock() != 0 || lock.ReleaseWriteLock() != 0) {
        state.SkipWithError("write lock failed");
        break;
      }
    } else {
      if (lock.AcquireReadLock() != 0 || lock.ReleaseReadLock() != 0) {
        state.SkipWithError("read lock failed");
        break;
      }
    }
  }
}
BENCHMARK_TEMPLATE(BM_NamedLock, false)->Name("BM_NamedReadLock");
BENCHMARK_TEMPLATE(BM_NamedLock, true)->Name("BM_NamedWriteLock");

// ---- Channel ----------------------------------------------------------------------------------

class AnswerChannel : public CShareMem {
 public:
  ~AnswerChannel() override { Close(); }
  // The answer is the number of bytes received; BM_ShareMemRoundTrip checks it against its payload
  // length, so each round trip confirms that the whole payload arrived.
  void OnRead(const void*, uint32_t length, int32_t* value, uint32_t) override {
    *value = static_cast<int32_t>(length);
  }
};

// The server side: this executable started again with kServeFlag NAME. Answers "0" (or Open's
// code) on its standard output and serves until its standard input closes.
int ServeChannel(const char* name) {
  AnswerChannel channel;
  const int32_t code = channel.Open(name, 1, kCapacity, 5000);
  std::printf("%d\n", code);
  std::fflush(stdout);
  char buffer[16];
  // read blocks until ~Server closes the write end of the pipe or the parent exits; until then the
  // channel stays open.
  while (read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
  }
  return code;
}

// This executable started as a channel server, with pipes on its standard input and output.
class Server {
 public:
  bool Start(const std::string& name) {
    int in[2], out[2];
    // O_CLOEXEC keeps the parent's pipe ends out of the child; the dup2 copies onto 0 and 1 do not
    // carry the flag, so they survive the exec.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // On Linux, /proc/self/exe names this same executable, so the server runs this binary's
    // ServeChannel.
    std::string self = "/proc/self/exe", flag = kServeFlag, arg = name;
    char* argv[] = {self.data(), flag.data(), arg.data(), nullptr};
    const int rc = posix_spawn(&pid_, self.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent keeps only the write end of the server's input; closing it later is what tells
    // the server to exit.
    close(in[0]);
    close(out[1]);
    input_ = in[1];
    char answer[16] = {};
    // This blocks until the server has printed Open's code. Only the first character is checked,
    // so only a leading '0' counts as success.
    const ssize_t got = rc == 0 ? read(out[0], answer, sizeof answer - 1) : -1;
    close(out[0]);
    // Resetting pid_ after a failed spawn stops the destructor from waiting on a process that was
    // never started.
    if (rc != 0) pid_ = -1;
    return got > 0 && answer[0] == '0';
  }
  // The order matters: closing the input first makes the server's read loop end; waiting first
  // would block forever.
  ~Server() {
    if (input_ >= 0) close(input_);
    if (pid_ > 0) {
      int status;
      while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
};

void BM_ShareMemRoundTrip(benchmark::State& state) {
  // The payload size is part of the name, so each Arg gets its own channel.
  const std::string name = "share bench channel " + std::to_string(state.range(0));
  Server server;
  CShareMem writer;
  // Start returns only after the server's Open has reported, so the channel exists before the
  // writer opens it.
  if (!server.Start(name) || writer.Open(name.c_str(), 0, 0, 5000) != 0) {
    state.SkipWithError("no channel server");
    return;
  }
  const std::vector<char> payload(static_cast<size_t>(state.range(0)), 'p');
  const auto length = static_cast<uint32_t>(payload.size());
  for (auto _ : state) {
    int32_t value = 0;
    if (writer.Write(payload.data(), length, &value, 5000, 5000) != 0 ||
        value != static_cast<int32_t>(length)) {
      state.SkipWithError("Write failed");
      break;
    }
  }
  // Only the payload direction is counted; the 4-byte answer is not.
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ShareMemRoundTrip)->Arg(64)->Arg(4096);

// Partial writes are resumed and EINTR is retried; an error or a zero-byte write returns false.
bool WriteAll(int fd, const void* data, size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t done = write(fd, bytes, size);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return false;
    bytes += done;
    size -= static_cast<size_t>(done);
  }
  return true;
}

// End of file reads as 0 and returns false, which is how the child's loop learns that the parent
// has closed its end.
bool ReadAll(int fd, void* data, size_t size) {
  auto* bytes = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t done = read(fd, bytes, size);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return false;
    bytes += done;
    size -= static_cast<size_t>(done);
  }
  return true;
}

// The same exchange over a Unix-domain stream socket: the payload one way, 4 bytes back.
void BM_UnixSocketPingPong(benchmark::State& state) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    state.SkipWithError("socketpair failed");
    return;
  }
  const auto length = static_cast<size_t>(state.range(0));
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    std::vector<char> buffer(length);
    while (ReadAll(fds[1], buffer.data(), length)) {
      const int32_t answer = static_cast<int32_t>(length);
      if (!WriteAll(fds[1], &answer, sizeof answer)) break;
    }
    // _exit leaves the forked copy without running exit handlers or touching the benchmark
    // library's state.
    _exit(0);
  }
  close(fds[1]);
  const std::vector<char> payload(length, 'p');
  for (auto _ : state) {
    int32_t answer = 0;
    if (!WriteAll(fds[0], payload.data(), length) || !ReadAll(fds[0], &answer, sizeof answer) ||
        answer != static_cast<int32_t>(length)) {
      state.SkipWithError("ping-pong failed");
      break;
    }
  }
  // Closing this end gives the child end of file, so it exits and waitpid returns.
  close(fds[0]);
  int status;
  while (child > 0 && waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_UnixSocketPingPong)->Arg(64)->Arg(4096);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], kServeFlag) == 0) return ServeChannel(argv[2]);
  // A namespace of our own, inherited by the server processes.
  setenv("OVALIN_KOBJ_NAMESPACE", ("share-bench-" + std::to_string(getpid())).c_str(), 1);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
