// A child process with pipes on its standard input and (optionally) output, for tests that drive
// a helper executable line by line.
#ifndef OVALIN_TESTING_TEST_SUPPORT_CHILD_PROCESS_H_
#define OVALIN_TESTING_TEST_SUPPORT_CHILD_PROCESS_H_

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace test_support {

// Upper bound for a child's answer, so that a broken child fails the test instead of hanging it.
inline constexpr int kAnswerLimitMs = 20000;
// What ReadLine answers when no line came in time.
inline constexpr std::string_view kNoAnswer = "<no answer>";

class ChildProcess {
 public:
  enum class Output { kPipe, kInherit };

  ChildProcess() = default;
  // Lets it end by closing its input, and waits for it.
  ~ChildProcess() {
    CloseInput();
    Wait();
    if (output_ >= 0) ::close(output_);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts `program <args...>` with the environment of this process. With Output::kInherit its
  // standard output stays this process's own.
  bool Start(const char* program, const std::vector<std::string>& args,
             Output output = Output::kPipe) {
    int in[2];
    int out[2] = {-1, -1};
    if (::pipe2(in, O_CLOEXEC) != 0) return false;
    if (output == Output::kPipe && ::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    if (out[1] >= 0) posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<std::string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : all) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const int rc = ::posix_spawn(&pid_, program, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    if (out[1] >= 0) ::close(out[1]);
    if (rc != 0) {
      pid_ = -1;
      ::close(in[1]);
      if (out[0] >= 0) ::close(out[0]);
      return false;
    }
    input_ = in[1];
    output_ = out[0];
    return true;
  }

  // Started and not yet waited for.
  bool running() const { return pid_ > 0; }

  // Writes `bytes` as they are to its input.
  bool Write(std::string_view bytes) {
    return input_ >= 0 &&
           ::write(input_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  }
  // Writes `line` and a newline.
  bool Send(std::string_view line) { return Write(std::string(line) + '\n'); }

  // The next line of its output without the newline; kNoAnswer when none came in time or the
  // output ended first.
  std::string ReadLine(int limit_ms = kAnswerLimitMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    for (;;) {
      const size_t newline = buffer_.find('\n');
      if (newline != std::string::npos) {
        std::string line = buffer_.substr(0, newline);
        buffer_.erase(0, newline + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            end - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0 || output_ < 0) return std::string(kNoAnswer);
      pollfd fd{output_, POLLIN, 0};
      const int ready = ::poll(&fd, 1, static_cast<int>(left));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return std::string(kNoAnswer);
      char chunk[256];
      const ssize_t got = ::read(output_, chunk, sizeof chunk);
      if (got <= 0) return std::string(kNoAnswer);
      buffer_.append(chunk, static_cast<size_t>(got));
    }
  }

  // Sends a command and answers its reply line.
  std::string Ask(std::string_view line) {
    if (!Send(line)) return "<not sent>";
    return ReadLine();
  }

  void CloseInput() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
  }

  // Closes its input, so that it ends normally, and waits for its exit code.
  int Finish() {
    CloseInput();
    return Wait();
  }

  void Kill() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
    Wait();
  }

  // The exit code, or -1 when it did not exit normally.
  int Wait() {
    if (pid_ < 0) return exit_code_;
    int status = 0;
    pid_t done;
    do {
      done = ::waitpid(pid_, &status, 0);
    } while (done < 0 && errno == EINTR);
    pid_ = -1;
    exit_code_ = (done >= 0 && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
    return exit_code_;
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string buffer_;
  int exit_code_ = -1;
};

}  // namespace test_support

#endif  // OVALIN_TESTING_TEST_SUPPORT_CHILD_PROCESS_H_
