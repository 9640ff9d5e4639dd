/*
 * Tests the private work-folder helpers against a real file system inside a fresh temporary folder
 * per case. MakePrivateFolder must end with a 0700 folder, or refuse links, files and missing
 * parents. PrivateWorkFolder, steered through XDG_RUNTIME_DIR and XDG_CACHE_HOME, must pick the
 * runtime folder only when it is absolute and private. CreateWorkFile must give uniquely named
 * 0600 files, or fail leaving nothing behind.
 */
#include "platform/work_folder.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "platform/file.h"
#include "test_support/files.h"
#include "test_support/scoped_env.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

using test_support::ScopedEnv;

// lstat reports a link's own mode, not its target's; the mask keeps the permission, setuid and
// sticky bits, and a missing path gives 0, so an expected 0700 fails for it.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// What stands at the work path before MakePrivateFolder is called.
enum class Before { kNothing, kOpenFolder, kPrivateFolder, kLinkToFolder, kFile, kNoParent };

TEST(WorkFolderTest, MakePrivateFolderTakesOnlyAFolderOfItsOwn) {
  const struct {
    Before before;
    bool ok;
  } cases[] = {
      {Before::kNothing, true},
      {Before::kOpenFolder, true},  // ours, but others could enter: closed
      {Before::kPrivateFolder, true},
      {Before::kLinkToFolder, false},  // a link could point anywhere
      {Before::kFile, false},
      {Before::kNoParent, false},
  };
  int row = 0;
  for (const auto& c : cases) {
    // The row number names the failing case in the test output.
    SCOPED_TRACE(row++);
    // A new root per case, so no case sees another's leftovers.
    test_support::TempFolder root("work-folder");
    ASSERT_FALSE(root.path().empty());
    std::string path = root.Child("work");
    switch (c.before) {
      case Before::kNothing:
        break;
      case Before::kOpenFolder:
        fs::create_directory(path);
        // perms::all makes the folder 0777; success then also requires it to be narrowed to 0700.
        fs::permissions(path, fs::perms::all);
        break;
      case Before::kPrivateFolder:
        fs::create_directory(path);
        fs::permissions(path, fs::perms::owner_all);
        break;
      // The link's target is left 0777, so the later check shows nothing was changed through the
      // link.
      case Before::kLinkToFolder:
        fs::create_directory(root.Child("elsewhere"));
        fs::permissions(root.Child("elsewhere"), fs::perms::all);
        fs::create_directory_symlink(root.Child("elsewhere"), path);
        break;
      case Before::kFile:
        ASSERT_TRUE(test_support::WriteTextFile(path, "x"));
        break;
      case Before::kNoParent:
        // The parent "missing" is never made, so success here would mean parents were created.
        path = root.Child("missing/work");
        break;
    }
    EXPECT_EQ(MakePrivateFolder(path), c.ok);
    if (c.ok) {
      EXPECT_EQ(ModeOf(path), 0700u);
    }
    if (c.before == Before::kLinkToFolder) {
      EXPECT_EQ(ModeOf(root.Child("elsewhere")), 0777u);
    }
  }
}

// The runtime folder is used only when nobody else may enter it; otherwise the cache folder.
TEST(WorkFolderTest, PrivateWorkFolderAvoidsSharedFolders) {
  const struct {
    const char* runtime;  // "private", "shared", "relative" or null
    const char* expected;  // under the root
  } cases[] = {
      {"private", "/runtime/ovalin/"},
      {"shared", "/cache/ovalin/tmp/"},
      {"relative", "/cache/ovalin/tmp/"},
      {nullptr, "/cache/ovalin/tmp/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.runtime != nullptr ? c.runtime : "unset");
    test_support::TempFolder folder("work-folder");
    // The answer is compared as text, so the root is resolved first in case the temporary path
    // passes through a link.
    const std::string root = fs::canonical(folder.path()).string();
    const std::string runtime = root + "/runtime";
    fs::create_directory(runtime);
    const std::string_view kind = c.runtime != nullptr ? c.runtime : "";
    fs::permissions(runtime, kind == "shared" ? fs::perms::all : fs::perms::owner_all);
    // "runtime" is not an absolute path, and the expected answer is the cache folder.
    const std::string runtime_value = kind == "relative" ? "runtime" : runtime;
    ScopedEnv runtime_env("XDG_RUNTIME_DIR",
                          c.runtime != nullptr ? runtime_value.c_str() : nullptr);
    ScopedEnv cache_env("XDG_CACHE_HOME", (root + "/cache").c_str());
    const std::string work = PrivateWorkFolder();
    EXPECT_EQ(work, root + c.expected);
    // The answer ends in '/'; it is cut off to stat the folder itself, e.g. root +
    // "/cache/ovalin/tmp/" becomes root + "/cache/ovalin/tmp".
    EXPECT_EQ(ModeOf(work.substr(0, work.size() - 1)), 0700u);
    // Nothing was made in the shared folder.
    if (kind == "shared") {
      EXPECT_TRUE(fs::is_empty(runtime));
    }
  }
}

TEST(WorkFolderTest, WorkFilesAreNewPrivateAndRandomlyNamed) {
  test_support::TempFolder folder("work-folder");
  const struct {
    const char* extension;
    const char* suffix;
  } cases[] = {{"", ".tmp"}, {"exe", ".exe"}, {"jpg", ".jpg"}};
  std::set<std::string> names;
  for (const auto& c : cases) {
    for (int i = 0; i < 4; ++i) {
      File file;
      std::string path;
      ASSERT_TRUE(CreateWorkFile(folder.path(), c.extension,
                                 kModeReadWrite | kShareExclusive | kModeCreate, &file, &path));
      ASSERT_TRUE(file.IsOpen());
      EXPECT_TRUE(file.Write("abc", 3));
      const std::string name = fs::path(path).filename().string();
      EXPECT_EQ(fs::path(path).parent_path(), fs::path(folder.path()));
      // "qb7", eight digits, then the suffix: e.g. "qb7" + "0a1b2c3d" + ".jpg" is 15 characters;
      // an empty extension gets ".tmp".
      EXPECT_EQ(name.size(), 3 + 8 + std::string(c.suffix).size()) << name;
      EXPECT_EQ(name.substr(0, 3), "qb7") << name;
      EXPECT_EQ(name.substr(11), c.suffix) << name;
      // The suffix's '.' is the first non-hex character, so positions 3 to 10 must all be
      // lowercase hex digits.
      EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 3), 11u) << name;
      EXPECT_EQ(ModeOf(path), 0600u) << name;
      names.insert(name);
    }
  }
  // Twelve files made and twelve distinct names: no name was repeated.
  EXPECT_EQ(names.size(), 12u);
}

TEST(WorkFolderTest, WorkFileFailsAtOnceWhereNoneCanBeMade) {
  test_support::TempFolder folder("work-folder");
  const struct {
    std::string folder;
    const char* extension;
  } cases[] = {
      {folder.Child("missing"), "tmp"},
      {folder.path(), "a/b"},
  };
  for (const auto& c : cases) {
    File file;
    std::string path = "stale";
    EXPECT_FALSE(CreateWorkFile(c.folder, c.extension, kModeReadWrite, &file, &path)) << c.folder;
    EXPECT_FALSE(file.IsOpen());
    EXPECT_TRUE(path.empty());
  }
  // The failed calls left no file behind.
  EXPECT_TRUE(fs::is_empty(folder.path()));
}

}  // namespace
}  // namespace platform
