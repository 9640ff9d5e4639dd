// Support for the sharing tests: a kernel-object namespace of this test run, a temporary folder,
// and the child process (share_test_helper) driven line by line through pipes.
#ifndef OVALIN_DB_SHARE_TESTS_SHARE_TEST_SUPPORT_H_
#define OVALIN_DB_SHARE_TESTS_SHARE_TEST_SUPPORT_H_

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "test_support/child_process.h"
#include "test_support/files.h"

namespace share_test {

// Every test process (and the children it starts, which inherit the environment) uses its own
// namespace, so that runs never meet. Set before any kernel object is made.
inline bool UseOwnNamespace() {
  return ::setenv("OVALIN_KOBJ_NAMESPACE", ("share-test-" + std::to_string(::getpid())).c_str(),
                  1) == 0;
}
inline const bool kOwnNamespace = UseOwnNamespace();

// Upper bound for a child's answer, so that a broken lock fails the test instead of hanging it.
inline constexpr int kAnswerLimitMs = test_support::kAnswerLimitMs;

class TempFolder : public test_support::TempFolder {
 public:
  TempFolder() : test_support::TempFolder("ovalin-share") {}
};

using test_support::ReadTextFile;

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
class Child : public test_support::ChildProcess {
 public:
  bool Start(const std::vector<std::string>& args) {
    return ChildProcess::Start(SHARE_TEST_HELPER, args);
  }
};

}  // namespace share_test

#endif  // OVALIN_DB_SHARE_TESTS_SHARE_TEST_SUPPORT_H_
