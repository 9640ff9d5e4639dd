/*
 * Tests InstallDefaultSkin against packages built in a temporary folder: a full install and a
 * repeat, then packages that must leave no skin, no staging folder and no file outside the user
 * folder.
 */
#include "startup/default_skin.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "skinpack/skin_package.h"
#include "test_support/files.h"

namespace ovalin {
namespace {

namespace fs = std::filesystem;

// Gives the sorted names in a folder, or none when it does not exist, so a Skin folder that was
// never made compares as empty.
std::vector<std::string> Entries(const std::string& folder) {
  std::vector<std::string> names;
  if (!fs::exists(folder)) return names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(DefaultSkinTest, InstallsThePackageIntoTheNamedFolder) {
  test_support::TempFolder temp("default-skin");
  std::string package;
  // The ini entry is spelled "Default.INI" and has CRLF lines, so reading the skin name and
  // removing the ini from the skin must work with both.
  ASSERT_TRUE(BuildSkinPackage({{"skin.qbs", "[Version]\nSkinVersion=1\n"},
                                {"Default.INI", "[DEFAULTSKIN]\r\nDefSkinName=Blue\r\n"},
                                {"skin.bmp", "BM"}},
                               &package));
  ASSERT_TRUE(test_support::WriteTextFile(temp.Child("default.dll"), package));
  const std::string user = temp.Child("users/Default") + "/";
  std::string name;
  ASSERT_EQ(InstallDefaultSkin(temp.Child("default.dll"), user, &name), DefaultSkinResult::kInstalled);
  EXPECT_EQ(name, "Blue");
  // Both ipf and Skin are made even though the package only fills Skin.
  EXPECT_EQ(Entries(user), (std::vector<std::string>{"Skin", "ipf"}));
  EXPECT_EQ(Entries(user + "Skin"), (std::vector<std::string>{"Blue"}));
  // The ini entry is gone from the installed skin; only the other entries remain.
  EXPECT_EQ(Entries(user + "Skin/Blue"), (std::vector<std::string>{"skin.bmp", "skin.qbs"}));
  EXPECT_EQ(test_support::ReadTextFile(user + "Skin/Blue/skin.bmp"), "BM");

  // A second install does not overwrite the skin that is there.
  EXPECT_EQ(InstallDefaultSkin(temp.Child("default.dll"), user, &name),
            DefaultSkinResult::kAlreadyThere);
  // The out name is cleared on every result other than kInstalled.
  EXPECT_EQ(name, "");
  EXPECT_EQ(Entries(user + "Skin"), (std::vector<std::string>{"Blue"}));
}

TEST(DefaultSkinTest, UnusablePackagesInstallNothing) {
  struct Case {
    const char* what;
    std::vector<SkinPackageEntry> entries;  // empty: no package file at all
    std::string raw;                         // when set, written instead
    DefaultSkinResult result;
  };
  const Case kCases[] = {
      {"no package", {}, "", DefaultSkinResult::kNoPackage},
      {"wrong magic", {}, std::string(140, '\0'), DefaultSkinResult::kNoPackage},
      {"no default.ini", {{"skin.bmp", "BM"}}, "", DefaultSkinResult::kNoPackage},
      {"no skin name", {{"default.ini", "[DEFAULTSKIN]\n"}}, "", DefaultSkinResult::kBadSkinName},
      {"climbing skin name", {{"default.ini", "[DEFAULTSKIN]\nDefSkinName=../../evil\n"}}, "",
       DefaultSkinResult::kBadSkinName},
      {"dot skin name", {{"default.ini", "[DEFAULTSKIN]\nDefSkinName=..\n"}}, "",
       DefaultSkinResult::kBadSkinName},
  };
  for (const Case& c : kCases) {
    test_support::TempFolder temp("default-skin");
    std::string package = c.raw;
    // With no entries and no raw bytes, no package file is written at all, which is the "no
    // package" case.
    if (!c.entries.empty()) {
      ASSERT_TRUE(BuildSkinPackage(c.entries, &package));
    }
    if (!package.empty()) {
      ASSERT_TRUE(test_support::WriteTextFile(temp.Child("default.dll"), package));
    }
    const std::string user = temp.Child("users/Default") + "/";
    // Starts as "stale" to show that each failure clears it.
    std::string name = "stale";
    EXPECT_EQ(InstallDefaultSkin(temp.Child("default.dll"), user, &name), c.result) << c.what;
    EXPECT_EQ(name, "") << c.what;
    EXPECT_TRUE(Entries(user + "Skin").empty()) << c.what;  // no staging folder left behind
    // A name with ".." parts must not have written anything outside the Skin folder.
    EXPECT_FALSE(fs::exists(temp.Child("evil"))) << c.what;
  }
}

}  // namespace
}  // namespace ovalin
