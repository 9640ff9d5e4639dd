// Support for the sharing tests: a kernel-object namespace of this test run, a temporary folder,
// and the child process (share_test_helper) driven line by line through pipes.
#ifndef OVALIN_DB_SHARE_TESTS_SHARE_TEST_SUPPORT_H_
#define OVALIN_DB_SHARE_TESTS_SHARE_TEST_SUPPORT_H_

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace share_test {

// Every test process (and the children it starts, which inherit the environment) uses its own
// namespace, so that runs never meet. Set before any kernel object is made.
inline bool UseOwnNamespace() {
  return ::setenv("OVALIN_KOBJ_NAMESPACE", ("share-test-" + std::to_string(::getpid())).c_str(),
                  1) == 0;
}
inline const bool kOwnNamespace = UseOwnNamespace();

// Upper bound for a child's answer, so that a broken lock fails the test instead of hanging it.
inline constexpr int kAnswerLimitMs = 20000;

class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ovalin-share-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::string& path() const { return path_; }
  std::string Child(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

inline std::string ReadTextFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Waits (polling) until `condition` holds; false after `limit_ms`.
template <typename Condition>
bool WaitUntil(Condition condition, int limit_ms = kAnswerLimitMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// `share_test_helper <args...>` with pipes on its standard input and output.
class Child {
 public:
  Child() = default;
  ~Child() {
    CloseInput();
    Wait();
    if (output_ >= 0) ::close(output_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool Start(const std::vector<std::string>& args) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return false;
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> all{SHARE_TEST_HELPER};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : all) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const int rc = ::posix_spawn(&pid_, SHARE_TEST_HELPER, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    if (rc != 0) {
      pid_ = -1;
      ::close(in[1]);
      ::close(out[0]);
      return false;
    }
    input_ = in[1];
    output_ = out[0];
    return true;
  }

  bool Send(std::string_view line) {
    std::string text(line);
    text += '\n';
    return input_ >= 0 &&
           ::write(input_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }

  // The next line of its output without the newline; "<no answer>" when none came in time.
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
      if (left <= 0 || output_ < 0) return "<no answer>";
      pollfd fd{output_, POLLIN, 0};
      const int ready = ::poll(&fd, 1, static_cast<int>(left));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return "<no answer>";
      char chunk[256];
      const ssize_t got = ::read(output_, chunk, sizeof chunk);
      if (got <= 0) return "<no answer>";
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

}  // namespace share_test

#endif  // OVALIN_DB_SHARE_TESTS_SHARE_TEST_SUPPORT_H_
