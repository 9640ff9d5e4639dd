// Create-new-only opens: a file that must be new is never one that someone put there first.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/file.h"
#include "test_support/files.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using test_support::ReadTextFile;
using test_support::WriteTextFile;

enum class Before { kNothing, kFile, kLinkToMissing, kLinkToFile, kFolder, kNoParent };

TEST(CreateNewTest, CreatesOnlyWhereNothingIs) {
  const struct {
    Before before;
    uint32_t mode;
    FileError error;
  } cases[] = {
      {Before::kNothing, kModeReadWrite | kShareExclusive, FileError::kNone},
      {Before::kNothing, kModeRead | kShareDenyNone, FileError::kNone},
      // The create bits of the system's modes change nothing.
      {Before::kNothing, kModeWrite | kShareDenyWrite | kModeCreate | kModeNoTruncate,
       FileError::kNone},
      {Before::kFile, kModeReadWrite | kShareExclusive, FileError::kAlreadyExists},
      {Before::kFile, kModeWrite | kShareDenyNone | kModeCreate, FileError::kAlreadyExists},
      // A planted link is not followed, whether its target exists or not.
      {Before::kLinkToMissing, kModeReadWrite | kShareExclusive, FileError::kAlreadyExists},
      {Before::kLinkToFile, kModeReadWrite | kShareExclusive, FileError::kAlreadyExists},
      {Before::kFolder, kModeReadWrite | kShareExclusive, FileError::kAlreadyExists},
      {Before::kNoParent, kModeReadWrite | kShareExclusive, FileError::kBadPath},
  };
  int row = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(row++);
    test_support::TempFolder folder("create-new");
    ASSERT_FALSE(folder.path().empty());
    const std::string path = folder.Child("new.qbf");
    const std::string target = folder.Child("target");
    switch (c.before) {
      case Before::kNothing:
        break;
      case Before::kFile:
        ASSERT_TRUE(WriteTextFile(path, "old"));
        break;
      case Before::kLinkToMissing:
        fs::create_symlink(target, path);
        break;
      case Before::kLinkToFile:
        ASSERT_TRUE(WriteTextFile(target, "old"));
        fs::create_symlink(target, path);
        break;
      case Before::kFolder:
        fs::create_directory(path);
        break;
      case Before::kNoParent:
        break;
    }
    const std::string open_path =
        c.before == Before::kNoParent ? folder.Child("missing/new.qbf") : path;
    File file;
    EXPECT_EQ(file.Open(open_path, c.mode | kModeCreateNew), c.error == FileError::kNone);
    EXPECT_EQ(file.LastError(), c.error);
    if (c.error == FileError::kNone) {
      EXPECT_EQ(file.Length(), 0);
      if ((c.mode & 3) != kModeRead) {
        EXPECT_TRUE(file.Write("new", 3));
      }
      file.Close();
      EXPECT_EQ(ReadTextFile(path), (c.mode & 3) != kModeRead ? "new" : "");
    }
    // Whatever was there is untouched.
    if (c.before == Before::kFile || c.before == Before::kLinkToFile) {
      EXPECT_EQ(ReadTextFile(path), "old");
    }
    if (c.before == Before::kLinkToMissing) {
      EXPECT_FALSE(fs::exists(target));
    }
  }
}

// A new file still takes part in sharing: a second open is refused while it is held
// exclusively, and the file it made stays after the refused open.
TEST(CreateNewTest, NewFileIsSharedAsAsked) {
  test_support::TempFolder folder("create-new");
  const std::string path = folder.Child("body");
  File first;
  ASSERT_TRUE(first.Open(path, kModeReadWrite | kShareExclusive | kModeCreateNew));
  File second;
  EXPECT_FALSE(second.Open(path, kModeRead | kShareDenyNone));
  EXPECT_EQ(second.LastError(), FileError::kSharingViolation);
  EXPECT_FALSE(second.Open(path, kModeReadWrite | kShareDenyNone | kModeCreateNew));
  EXPECT_EQ(second.LastError(), FileError::kAlreadyExists);
  first.Close();
  EXPECT_TRUE(fs::exists(path));
}

}  // namespace
}  // namespace platform
