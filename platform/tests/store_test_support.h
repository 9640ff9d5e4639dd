// Test support for the profile and registry tests: a temporary folder, whole-file access and
// the child-process helper started with a pipe on its standard input.
#ifndef OVALIN_PLATFORM_TESTS_STORE_TEST_SUPPORT_H_
#define OVALIN_PLATFORM_TESTS_STORE_TEST_SUPPORT_H_

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "test_support/child_process.h"

namespace platform_test {

class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ovalin-store-XXXXXX").string();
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

inline void WriteTextFile(const std::string& path, std::string_view contents) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
}

inline std::string ReadTextFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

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
