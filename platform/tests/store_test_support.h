// Test support for the profile and registry tests: a temporary folder, whole-file access and
// the child-process helper started with a pipe on its standard input.
#ifndef OVALIN_PLATFORM_TESTS_STORE_TEST_SUPPORT_H_
#define OVALIN_PLATFORM_TESTS_STORE_TEST_SUPPORT_H_

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "test_support/child_process.h"
#include "test_support/files.h"

namespace platform_test {

class TempFolder : public test_support::TempFolder {
 public:
  TempFolder() : test_support::TempFolder("ovalin-store") {}
};

using test_support::ReadTextFile;
using test_support::WriteTextFile;

inline std::set<std::string> FolderEntries(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

inline unsigned PermissionBits(const std::string& path) {
  return static_cast<unsigned>(std::filesystem::status(path).permissions()) & 0777u;
}

// `platform_test_helper <args...>` with a pipe on its standard input; it inherits the
// environment and this process's standard output. The destructor waits for it.
class HelperProcess : public test_support::ChildProcess {
 public:
  bool Start(const std::vector<std::string>& args) {
    return ChildProcess::Start(PLATFORM_TEST_HELPER, args, Output::kInherit);
  }
};

}  // namespace platform_test

#endif  // OVALIN_PLATFORM_TESTS_STORE_TEST_SUPPORT_H_
