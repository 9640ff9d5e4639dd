/*
 * Tests JoinModulePath, which joins a plug-in folder and a module name into one normalised path
 * written through its out parameter. The cases fix how separators are handled: backslashes become
 * slashes, one slash joins the parts, and two leading slashes make the name absolute. They also
 * cover dot segments, drive-letter names that ignore the folder, and a length limit of kMaxPath
 * counting the terminating zero. On failure the out string is emptied.
 */
#include "module_path.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/path.h"

namespace plugin {
namespace {

struct JoinCase {
  std::string folder;
  std::string name;
  std::string expected;
};

TEST(ModulePathTest, JoinsFolderAndName) {
  const JoinCase cases[] = {
      {"/mod/", "lib.so", "/mod/lib.so"},
      {"/mod/", "sub/lib.so", "/mod/sub/lib.so"},
      {"/mod/", "sub\\lib.so", "/mod/sub/lib.so"},
      {"/mod/", "/lib.so", "/mod/lib.so"},  // leading slash on both sides: one is dropped
      {"/mod/", "\\lib.so", "/mod/lib.so"},
      {"/mod", "lib.so", "/mod/lib.so"},   // a slash is put between
      {"/mod", "/lib.so", "/mod/lib.so"},  // one slash already there
      {"/mod\\", "lib.so", "/mod/lib.so"},
      {"", "lib.so", "/lib.so"},
      {"/mod/", "//abs/lib.so", "/abs/lib.so"},  // two leading slashes: absolute
      {"/mod/", "\\\\abs\\lib.so", "/abs/lib.so"},
      {"/mod/", "/\\abs/lib.so", "/abs/lib.so"},
      {"/mod/", "sub/../lib.so", "/mod/lib.so"},  // normalised
      {"/mod/sub/", "..\\lib.so", "/mod/lib.so"},
      {"/mod/", "./lib.so", "/mod/lib.so"},
  };
  for (const JoinCase& c : cases) {
    // Each case starts with a non-empty out, so it proves that the function replaces the string
    // rather than appending to it.
    std::string out = "stale";
    ASSERT_TRUE(JoinModulePath(c.folder, c.name, &out)) << c.folder << " + " << c.name;
    EXPECT_EQ(out, c.expected) << c.folder << " + " << c.name;
  }
}

TEST(ModulePathTest, DriveLetterNameIsTakenAsItIs) {
  for (const char* name : {"C:/lib.so", "c:\\dir\\lib.so", "x:"}) {
    std::string expected;
    // The expected value comes from the same platform helpers. The test therefore checks that a
    // drive-letter name skips the folder, not how the result is spelled.
    ASSERT_TRUE(platform::FullPath(platform::ToNativeSeparators(name), &expected));
    std::string out;
    ASSERT_TRUE(JoinModulePath("/mod/", name, &out)) << name;
    EXPECT_EQ(out, expected) << name;
    EXPECT_EQ(out.find("/mod/"), std::string::npos) << name;
  }
}

TEST(ModulePathTest, ResultMustFitThePathBuffer) {
  // 259 characters and the terminating zero fill the buffer exactly.
  const std::string folder = "/" + std::string(250, 'd') + "/";
  std::string out;
  // The folder is 1 + 250 + 1 = 252 characters; adding 7 gives 259, which is kMaxPath - 1.
  ASSERT_TRUE(JoinModulePath(folder, std::string(7, 'n'), &out));
  EXPECT_EQ(out.size(), kMaxPath - 1);
  out = "stale";
  // Here 252 + 8 = 260 leaves no room for the zero, so the join fails and the stale text is
  // cleared.
  EXPECT_FALSE(JoinModulePath(folder, std::string(8, 'n'), &out));
  EXPECT_EQ(out, "");
  // Only the normalised length counts.
  ASSERT_TRUE(JoinModulePath(folder, "x/../" + std::string(7, 'n'), &out));
  EXPECT_EQ(out.size(), kMaxPath - 1);
}

}  // namespace
}  // namespace plugin
