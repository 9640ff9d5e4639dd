/*
 * Tests the INI-style profile functions and the file helpers they build on. Reads use fixture
 * text: section and key names match without regard to ASCII case, after blanks are trimmed, and a
 * value loses its blanks and one pair of matching quotes. CP932 trail bytes are never folded or
 * taken for syntax. Each write rewrites the file through a temporary file, changes only the lines
 * it must, follows links, keeps permissions, leaves no extra entries and changes nothing when it
 * fails. Other processes, started through HelperProcess, and threads write the same file at once,
 * and no key may be lost.
 */
#include "platform/profile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <thread>

#include "platform/file.h"
#include "store_test_support.h"

namespace platform {
namespace {

using platform_test::FolderEntries;
using platform_test::HelperProcess;
using platform_test::PermissionBits;
using platform_test::ReadTextFile;
using platform_test::TempFolder;
using platform_test::WriteTextFile;

// CP932 names whose trail bytes look like ASCII: "ア" is 83 41 ('A'), 0x83 0x61 ('a') is another
// character; "‐" is 81 5D (']'); "ソ" is 83 5C ('\').
const std::string kKatakanaA = "\x83\x41";
// This name differs from kKatakanaA only in a trail byte that ASCII case folding would map to 'A'.
// Reads and writes use it to show that such bytes are not folded.
const std::string kOtherKana = "\x83\x61";
const std::string kSectionWithBracketTrail = "Sec\x81\x5D";
const std::string kKeyWithBackslashTrail = "\x83\x5C";

// CRLF line endings throughout, with no line break after the last line. The second "[ general ]"
// section repeats the first one by name.
const std::string kReadFixture =
    "; settings\r\n"
    "outside=before any section\r\n"
    "[General]\r\n"
    "Name=plain\r\n"
    "  Spaced  =   padded value   \r\n"
    "Tabbed\t=\ttab value\t\r\n"
    "Quoted=\"  quoted  \"\r\n"
    "Single='single'\r\n"
    "Mismatch=\"open\r\n"
    "Inner=a \"b\" c\r\n"
    "Empty=\r\n"
    "Dup=first\r\n"
    "dup=second\r\n"
    "No equals sign here\r\n"
    ";Commented=no\r\n"
    "\r\n"
    "[ general ]\r\n"
    "OnlyInSecond=hidden\r\n"
    "[" + kKatakanaA + "]\r\n"
    "k=katakana\r\n"
    "[" + kSectionWithBracketTrail + "]\r\n" +
    kKeyWithBackslashTrail + "=trail bytes\r\n"
    "[Last]\r\n"
    "end=no final line break";

class ProfileTest : public ::testing::Test {
 protected:
  // The default name is the file most tests work on; other names give siblings in the same
  // temporary folder.
  std::string Path(std::string_view name = "test.ini") const { return folder_.Child(name); }
  TempFolder folder_;
};

TEST_F(ProfileTest, ReadsValuesWithTheSystemRules) {
  WriteTextFile(Path(), kReadFixture);
  struct Case {
    std::string section, key, expected;
  } cases[] = {
      {"General", "Name", "plain"},
      {"GENERAL", "nAmE", "plain"},
      {" General ", " Name ", "plain"},
      {"General", "Spaced", "padded value"},
      {"General", "Tabbed", "tab value"},
      {"General", "Quoted", "  quoted  "},
      {"General", "Single", "single"},
      {"General", "Mismatch", "\"open"},
      {"General", "Inner", "a \"b\" c"},
      {"General", "Empty", ""},
      {"General", "Dup", "first"},
      {"General", "No equals sign here", "default"},
      {"General", ";Commented", "default"},
      {"General", "outside", "default"},
      {"General", "OnlyInSecond", "default"},  // the first of two same-named sections wins
      {"Missing", "Name", "default"},
      {"General", "Missing", "default"},
      {kKatakanaA, "K", "katakana"},
      {kOtherKana, "k", "default"},  // a trail byte is not folded
      {kSectionWithBracketTrail, kKeyWithBackslashTrail, "trail bytes"},
      {"SEC\x81\x5D", kKeyWithBackslashTrail, "trail bytes"},
      {"Last", "end", "no final line break"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GetProfileString(Path(), c.section, c.key, "default"), c.expected)
        << "[" << c.section << "] " << c.key;
  }
  EXPECT_EQ(GetProfileString(Path("missing.ini"), "General", "Name", "default"), "default");
}

TEST_F(ProfileTest, ListsSectionsAndKeysInFileOrder) {
  WriteTextFile(Path(), kReadFixture);
  // The second "[ general ]" is not listed again. The ASCII-looking trail bytes in names do not
  // end or split them.
  EXPECT_EQ(GetProfileSectionNames(Path()),
            (std::vector<std::string>{"General", kKatakanaA, kSectionWithBracketTrail, "Last"}));
  // Lines without '=' and comment lines are not keys. Dup and dup appear once, under the first
  // spelling.
  EXPECT_EQ(GetProfileKeys(Path(), "general"),
            (std::vector<std::string>{"Name", "Spaced", "Tabbed", "Quoted", "Single", "Mismatch", "Inner",
                                      "Empty", "Dup"}));
  EXPECT_EQ(GetProfileKeys(Path(), kSectionWithBracketTrail), std::vector<std::string>{kKeyWithBackslashTrail});
  EXPECT_TRUE(GetProfileKeys(Path(), "Missing").empty());
  EXPECT_TRUE(GetProfileSectionNames(Path("missing.ini")).empty());
}

TEST_F(ProfileTest, ReadsIntegers) {
  WriteTextFile(Path(),
                "[Int]\n"
                "dec=42\nneg=-17\nplus=+5\nhex=0x1F\nupper=0XfF\nneghex=-0x10\nlead=12abc\n"
                "text=abc\nsign=-\nhexonly=0x\nempty=\nzero=0\nquoted=\"7\"\nwrap=4294967295\n"
                "words=3 4\n");
  struct Case {
    std::string key;
    int32_t expected;
  } cases[] = {
      {"dec", 42},   {"neg", -17},    {"plus", 5},  {"hex", 31},   {"upper", 255},
      {"neghex", -16}, {"lead", 12},  {"text", 0},  {"sign", 0},   {"hexonly", 0},
      {"empty", 99}, {"zero", 0},     {"quoted", 7}, {"wrap", -1}, {"words", 3},
      {"missing", 99},
  };
  for (const Case& c : cases) EXPECT_EQ(GetProfileInt(Path(), "Int", c.key, 99), c.expected) << c.key;
  EXPECT_EQ(GetProfileInt(Path("missing.ini"), "Int", "dec", -3), -3);
}

// Each write changes what it must and keeps every other byte.
TEST_F(ProfileTest, WritesKeepEveryOtherLine) {
  struct Case {
    const char* what;
    std::string before;
    // Each change returns the write function's result, and every case expects true.
    std::function<bool(const std::string&)> change;
    std::string after;
  } cases[] = {
      {"replace keeps key spelling, layout and CRLF",
       "; c\r\n[A]\r\n  Key = old\r\nother line\r\n\r\n[B]\r\nx=1\r\n",
       [](const std::string& p) { return WriteProfileString(p, "a", "KEY", "new"); },
       "; c\r\n[A]\r\n  Key = new\r\nother line\r\n\r\n[B]\r\nx=1\r\n"},
      {"new key after the last key line, before blank lines",
       "[A]\na=1\nnote\n\n[B]\n",
       [](const std::string& p) { return WriteProfileString(p, "A", "b", "2"); },
       "[A]\na=1\nb=2\nnote\n\n[B]\n"},
      {"new key right after the header of a section without keys",
       "[A]\n; about A\n\n[B]\n",
       [](const std::string& p) { return WriteProfileString(p, "A", "k", "v"); },
       "[A]\nk=v\n; about A\n\n[B]\n"},
      {"new section at the end, after ending the last line",
       "[A]\na=1",
       [](const std::string& p) { return WriteProfileString(p, "New", "k", "v"); },
       "[A]\na=1\n[New]\nk=v\n"},
      {"new section in CRLF style",
       "[A]\r\na=1\r\n",
       [](const std::string& p) { return WriteProfileString(p, "New", "k", "v"); },
       "[A]\r\na=1\r\n[New]\r\nk=v\r\n"},
      {"the first of duplicate keys changes",
       "[A]\nk=1\nK=2\n",
       [](const std::string& p) { return WriteProfileString(p, "A", "k", "3"); },
       "[A]\nk=3\nK=2\n"},
      {"the first of duplicate sections gets the new key",
       "[A]\nx=1\n[a]\nk=2\n",
       [](const std::string& p) { return WriteProfileString(p, "A", "k", "9"); },
       "[A]\nx=1\nk=9\n[a]\nk=2\n"},
      {"quotes and blanks inside a value are written as given",
       "[A]\n",
       [](const std::string& p) { return WriteProfileString(p, "A", "q", "\"a b\""); },
       "[A]\nq=\"a b\"\n"},
      {"integer in decimal",
       "[A]\nn=1\n",
       [](const std::string& p) { return WriteProfileInt(p, "A", "n", -5); },
       "[A]\nn=-5\n"},
      {"CP932 names with ASCII-looking trail bytes",
       "[" + kSectionWithBracketTrail + "]\n" + kKeyWithBackslashTrail + "=old\n",
       [](const std::string& p) { return WriteProfileString(p, "sec\x81\x5D", kKeyWithBackslashTrail, "new"); },
       "[" + kSectionWithBracketTrail + "]\n" + kKeyWithBackslashTrail + "=new\n"},
      {"a trail byte is not folded into another name",
       "[" + kKatakanaA + "]\nk=1\n",
       [](const std::string& p) { return WriteProfileString(p, kOtherKana, "k", "2"); },
       "[" + kKatakanaA + "]\nk=1\n[" + kOtherKana + "]\nk=2\n"},
      {"delete removes every copy of the key in the first section",
       "[A]\nk=1\nj=2\nK=3\n[a]\nk=4\n",
       [](const std::string& p) { return DeleteProfileKey(p, "a", "k"); },
       "[A]\nj=2\n[a]\nk=4\n"},
      {"delete section removes all its lines and its duplicates",
       "; top\n[A]\na=1\n; note\n[B]\nb=1\n\n[a]\nc=1\n",
       [](const std::string& p) { return DeleteProfileSection(p, "A"); },
       "; top\n[B]\nb=1\n\n"},
      {"deleting what is absent changes nothing",
       "[A]\r\na=1\r\n",
       [](const std::string& p) { return DeleteProfileKey(p, "A", "b") && DeleteProfileSection(p, "C"); },
       "[A]\r\na=1\r\n"},
  };
  for (const Case& c : cases) {
    WriteTextFile(Path(), c.before);
    EXPECT_TRUE(c.change(Path())) << c.what;
    // The whole file is compared byte for byte, so any change to another line, to spelling or to
    // the line endings fails the case.
    EXPECT_EQ(ReadTextFile(Path()), c.after) << c.what;
  }
  // Only the profile remains after all the writes, so each write's temporary file is gone.
  EXPECT_EQ(FolderEntries(folder_.path()), std::set<std::string>{"test.ini"}) << "temporary files left";
}

TEST_F(ProfileTest, WriteCreatesAFileAndReadsBack) {
  ASSERT_TRUE(WriteProfileString(Path(), "S", "k", "v"));
  // A new file gets LF line endings and a final line break.
  EXPECT_EQ(ReadTextFile(Path()), "[S]\nk=v\n");
  ASSERT_TRUE(WriteProfileInt(Path(), "S", "n", 1234));
  EXPECT_EQ(GetProfileInt(Path(), "s", "N", 0), 1234);
  ASSERT_TRUE(DeleteProfileKey(Path(), "S", "k"));
  EXPECT_EQ(GetProfileString(Path(), "S", "k", "gone"), "gone");
  ASSERT_TRUE(DeleteProfileSection(Path(), "s"));
  EXPECT_TRUE(GetProfileSectionNames(Path()).empty());
}

TEST_F(ProfileTest, DeletingFromAMissingFileDoesNotCreateIt) {
  // Deleting from a missing file counts as success and creates nothing.
  EXPECT_TRUE(DeleteProfileKey(Path(), "S", "k"));
  EXPECT_TRUE(DeleteProfileSection(Path(), "S"));
  EXPECT_TRUE(FolderEntries(folder_.path()).empty());
}

TEST_F(ProfileTest, RefusesTextThatWouldBreakTheFile) {
  const std::string before = "[A]\na=1\n";
  WriteTextFile(Path(), before);
  struct Case {
    std::string section, key, value;
  } cases[] = {
      {"A", "b", "two\nlines"}, {"A", "b", "cr\r"},      {"A", "b", std::string("nul\0", 4)},
      {"A]", "b", "v"},         {"A", "b=c", "v"},       {"A", ";b", "v"},
      {"A", "[b]", "v"},        {"", "b", "v"},          {"A", "  ", "v"},
      {"x\ny", "b", "v"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(WriteProfileString(Path(), c.section, c.key, c.value)) << c.section << "/" << c.key;
  }
  // Each refused write leaves the file exactly as it was.
  EXPECT_EQ(ReadTextFile(Path()), before);
  // A missing folder cannot be written into.
  EXPECT_FALSE(WriteProfileString(folder_.Child("no/such.ini"), "A", "b", "v"));
}

TEST_F(ProfileTest, KeepsPermissionsAndSymbolicLinks) {
  WriteTextFile(Path("target.ini"), "[A]\na=1\n");
  ASSERT_EQ(::chmod(Path("target.ini").c_str(), 0640), 0);
  std::filesystem::create_symlink("target.ini", Path("link.ini"));
  // The write goes through the link to its target, and the link itself stays a link.
  ASSERT_TRUE(WriteProfileString(Path("link.ini"), "A", "a", "2"));
  EXPECT_TRUE(std::filesystem::is_symlink(Path("link.ini")));
  EXPECT_EQ(ReadTextFile(Path("target.ini")), "[A]\na=2\n");
  // The target keeps its 0640 mode after being replaced.
  EXPECT_EQ(PermissionBits(Path("target.ini")), 0640u);
  EXPECT_EQ(FolderEntries(folder_.path()), (std::set<std::string>{"link.ini", "target.ini"}));
}

// A write that cannot complete (here: a file size limit stops the temporary file) changes
// nothing and leaves nothing behind, neither for an existing file nor for a new one.
TEST_F(ProfileTest, FailedWriteChangesNothing) {
  const std::string before = "[A]\na=1\n";
  WriteTextFile(Path(), before);
  for (const std::string& path : {Path(), Path("new.ini")}) {
    HelperProcess child;
    // The helper tries to write a large value to path while running under a file size limit, and a
    // zero exit status from it is the passing result. The second path does not exist beforehand.
    ASSERT_TRUE(child.Start({"profile-write-limited", path, "A", "big", "8192", "4096"}));
    child.CloseInput();
    EXPECT_EQ(child.Wait(), 0) << path;
  }
  EXPECT_EQ(ReadTextFile(Path()), before);
  // The existing file is unchanged, and neither a new file nor a temporary file remains.
  EXPECT_EQ(FolderEntries(folder_.path()), std::set<std::string>{"test.ini"});
}

TEST_F(ProfileTest, TwoProcessesAndTheCallerLoseNoWrite) {
  constexpr int kCount = 100;
  // The seed key makes the file exist before either child starts writing.
  ASSERT_TRUE(WriteProfileString(Path(), "Keys", "seed", "0"));
  HelperProcess first;
  HelperProcess second;
  ASSERT_TRUE(first.Start({"profile-write-keys", Path(), "Keys", "first", std::to_string(kCount)}));
  ASSERT_TRUE(second.Start({"profile-write-keys", Path(), "Keys", "second", std::to_string(kCount)}));
  // Both children start writing after their "go" while the parent writes its own keys, so all
  // three write the same file at the same time.
  ASSERT_TRUE(first.Send("go"));
  ASSERT_TRUE(second.Send("go"));
  for (int i = 0; i < kCount; ++i) ASSERT_TRUE(WriteProfileString(Path(), "Keys", "parent" + std::to_string(i), std::to_string(i)));
  EXPECT_EQ(first.Wait(), 0);
  EXPECT_EQ(second.Wait(), 0);
  std::vector<std::string> keys = GetProfileKeys(Path(), "Keys");
  // 3 writers times 100 keys, plus the seed key, gives 301 keys. Any lost update makes the count
  // smaller.
  EXPECT_EQ(keys.size(), 3u * kCount + 1);
  for (const char* prefix : {"first", "second", "parent"}) {
    for (int i = 0; i < kCount; ++i) {
      EXPECT_EQ(GetProfileInt(Path(), "Keys", prefix + std::to_string(i), -1), i) << prefix << i;
    }
  }
  EXPECT_EQ(FolderEntries(folder_.path()), std::set<std::string>{"test.ini"});
}

TEST_F(ProfileTest, TwoThreadsLoseNoWrite) {
  constexpr int kCount = 50;
  // The prefix is taken by value, and each thread writes 50 keys under its own prefix.
  auto writer = [this](std::string prefix) {
    for (int i = 0; i < kCount; ++i) WriteProfileInt(Path(), "T", prefix + std::to_string(i), i);
  };
  std::thread one(writer, "one");
  std::thread two(writer, "two");
  one.join();
  two.join();
  // 2 threads times 50 keys gives 100, with nothing lost between the two threads.
  EXPECT_EQ(GetProfileKeys(Path(), "T").size(), 2u * kCount);
  EXPECT_EQ(GetProfileInt(Path(), "T", "one49", -1), 49);
  EXPECT_EQ(GetProfileInt(Path(), "T", "two0", -1), 0);
}

TEST(FileUtilTest, WholeFileHelpers) {
  TempFolder folder;
  std::string path = folder.Child("data.bin");
  std::string contents = "old";
  // Reading a missing file fails and clears the output.
  EXPECT_FALSE(ReadWholeFile(path, &contents));
  EXPECT_TRUE(contents.empty());
  const std::string data("a\0b\r\n\xFF", 6);
  // NUL, CR LF and a high byte all round-trip unchanged.
  ASSERT_TRUE(WriteFileAtomically(path, data));
  ASSERT_TRUE(ReadWholeFile(path, &contents));
  EXPECT_EQ(contents, data);
  // A folder is not replaced by a file, and no temporary file is left behind.
  EXPECT_FALSE(WriteFileAtomically(folder.path(), "a folder is not replaced"));
  EXPECT_TRUE(std::filesystem::is_directory(folder.path()));
  EXPECT_EQ(FolderEntries(folder.path()), std::set<std::string>{"data.bin"});
}

TEST(FileUtilTest, LockCreatesAndRemovesAnUnwrittenFile) {
  TempFolder folder;
  std::string path = folder.Child("lock");
  {
    FileLock lock(path);
    // The lock creates its file if needed, and deletes it on release while it stays empty.
    EXPECT_TRUE(lock.locked());
    EXPECT_TRUE(std::filesystem::exists(path));
  }
  EXPECT_FALSE(std::filesystem::exists(path));
  {
    FileLock lock(path);
    ASSERT_TRUE(lock.locked());
    // A file written while locked is kept after the lock is released.
    ASSERT_TRUE(WriteFileAtomically(path, "kept"));
  }
  EXPECT_EQ(ReadTextFile(path), "kept");
  // With no folder to create the lock file in, no lock is held.
  EXPECT_FALSE(FileLock(folder.Child("no/such/lock")).locked());
}

}  // namespace
}  // namespace platform
