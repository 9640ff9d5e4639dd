/*
 * Checks how SettingsFilePath turns a settings file name into a full path. Bare and relative names
 * resolve under the folder given by OVALIN_HOME, never under the current folder, and backslashes
 * become slashes. Absolute paths are kept as they are, and an empty name stays empty. The test
 * sets the variable and moves the current folder, then puts both back.
 */
#include "platform/settings_file.h"

#include <stdlib.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/path.h"
#include "test_support/files.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// The program folder is $OVALIN_HOME for the test; the current folder is elsewhere, so that a
// name resolved against it would show.
TEST(SettingsFileTest, BareNamesLiveInTheProgramFolder) {
  test_support::TempFolder home("settings-home");
  test_support::TempFolder elsewhere("settings-cwd");
  // The expected paths are built from the canonical form of the temporary folder, so a symlinked
  // temporary root does not cause a mismatch.
  const std::string home_path = fs::canonical(home.path()).string();
  const char* old_home = getenv("OVALIN_HOME");
  const std::string saved = old_home != nullptr ? old_home : "";
  setenv("OVALIN_HOME", home_path.c_str(), 1);
  const fs::path old_cwd = fs::current_path();
  fs::current_path(elsewhere.path());

  const struct {
    const char* name;
    std::string expected;
  } cases[] = {
      {"qb7win.ini", home_path + "/qb7win.ini"},
      {"./qb7win.ini", home_path + "/qb7win.ini"},
      {".\\qb7win.ini", home_path + "/qb7win.ini"},
      {"sys\\x.ini", home_path + "/sys/x.ini"},
      {"/etc/ovalin/qb7win.ini", "/etc/ovalin/qb7win.ini"},
      {"//server/share/qb7win.ini", "//server/share/qb7win.ini"},
      {"", ""},
  };
  // "./" and ".\" prefixes are dropped, "sys\x.ini" becomes a subfolder path, and both "/" and
  // "//" absolute forms pass through unchanged.
  for (const auto& c : cases) EXPECT_EQ(SettingsFilePath(c.name), c.expected) << c.name;

  fs::current_path(old_cwd);
  if (old_home != nullptr) {
    setenv("OVALIN_HOME", saved.c_str(), 1);
  } else {
    unsetenv("OVALIN_HOME");
  }
}

}  // namespace
}  // namespace platform
