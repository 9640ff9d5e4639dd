// Arbitrary bytes as the registry file. Reads must not crash, and a write is the reader's
// verdict: a file it cannot read is refused and left exactly as it was (a damaged registry is
// never overwritten); a file it can read takes the new value, reads it back, and a second write
// of the same value changes nothing. The registry lives in a temporary $XDG_CONFIG_HOME (a
// folder in memory, such as TMPDIR=/dev/shm, keeps a fuzzing run fast).
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/registry.h"
#include "test_support/files.h"

namespace {

using platform::RegistryType;
using platform::RegistryValue;

void Check(bool condition) {
  if (!condition) std::abort();
}

// A private configuration folder for the run, removed at the end.
class ConfigHome {
 public:
  ConfigHome() : folder_("registry-fuzz") {
    Check(!folder_.path().empty());
    std::filesystem::create_directories(folder_.Child("ovalin"));
    setenv("XDG_CONFIG_HOME", folder_.path().c_str(), 1);
    path_ = platform::RegistryFilePath();
    Check(path_ == folder_.Child("ovalin/registry"));
  }
  const std::string& path() const { return path_; }

 private:
  test_support::TempFolder folder_;
  std::string path_;
};

constexpr std::string_view kProbeKey = "HKEY_CURRENT_USER\\Software\\Fuzz";
constexpr std::string_view kProbeName = "probe";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const ConfigHome home;
  const std::string input(reinterpret_cast<const char*>(data), size);
  Check(test_support::WriteTextFile(home.path(), input));

  RegistryValue value;
  platform::RegistryGetValue("HKEY_LOCAL_MACHINE\\Software\\Ovalin", "user", &value);
  platform::RegistryKeyExists("HKEY_CURRENT_USER");

  const RegistryValue probe{RegistryType::kBinary, std::string("\x00\x7F\xFF%\\", 5)};
  if (!platform::RegistrySetValue(kProbeKey, kProbeName, probe)) {
    Check(test_support::ReadTextFile(home.path()) == input);
    Check(!platform::RegistryGetValue(kProbeKey, kProbeName, &value));
    return 0;
  }
  Check(platform::RegistryGetValue(kProbeKey, kProbeName, &value));
  Check(value.type == probe.type && value.data == probe.data);
  Check(platform::RegistryKeyExists("HKEY_CURRENT_USER/Software"));
  const std::string written = test_support::ReadTextFile(home.path());
  Check(platform::RegistrySetValue(kProbeKey, kProbeName, probe));
  Check(test_support::ReadTextFile(home.path()) == written);
  return 0;
}
