/*
 * Exercises the file-backed registry end to end: values are set, read back, deleted and batched
 * through the Registry* calls, and the test then checks the file that results. Each test runs
 * under a fixture that points XDG_CONFIG_HOME at a fresh temporary folder, so RegistryFilePath()
 * and every call resolve there and later tests never see earlier writes. Helpers build
 * RegistryValue records and wrap RegistryGetValue in an optional. The later tests cover files that
 * do not parse, and writes from two helper processes racing the test process.
 */
#include "platform/registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <optional>

#include "store_test_support.h"

namespace platform {
namespace {

using platform_test::FolderEntries;
using platform_test::HelperProcess;
using platform_test::PermissionBits;
using platform_test::ReadTextFile;
using platform_test::TempFolder;
using platform_test::WriteTextFile;

const char kUserKey[] = "HKEY_LOCAL_MACHINE\\Software\\Ovalin\\user";

RegistryValue MakeValue(RegistryType type, std::string data) {
  RegistryValue value;
  value.type = type;
  value.data = std::move(data);
  return value;
}

// Encodes n little-endian into four bytes, lowest byte first: Dword(0x01020304) holds the bytes 04
// 03 02 01, and Dword(1) is 01 00 00 00.
RegistryValue Dword(uint32_t n) {
  std::string data(4, '\0');
  for (int i = 0; i < 4; ++i) data[i] = static_cast<char>(n >> (8 * i));
  return MakeValue(RegistryType::kDword, data);
}

// Returns nullopt whenever RegistryGetValue reports failure, so a missing value and an unreadable
// file look the same here.
std::optional<RegistryValue> Get(std::string_view key, std::string_view name) {
  RegistryValue value;
  if (!RegistryGetValue(key, name, &value)) return std::nullopt;
  return value;
}

// Equality compares only type and data; the tests use it through EXPECT_TRUE because the record
// has no operator of its own.
bool operator==(const RegistryValue& a, const RegistryValue& b) { return a.type == b.type && a.data == b.data; }

// Every test gets its own configuration folder, inherited by the helper processes; the real
// home is never touched.
class RegistryTest : public ::testing::Test {
 protected:
  // Records any existing XDG_CONFIG_HOME before replacing it, so TearDown can restore it or unset
  // it; the config child is only named here, not created.
  void SetUp() override {
    const char* old = std::getenv("XDG_CONFIG_HOME");
    if (old != nullptr) saved_ = old;
    config_ = folder_.Child("config");
    ::setenv("XDG_CONFIG_HOME", config_.c_str(), 1);
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("XDG_CONFIG_HOME", saved_->c_str(), 1);
    } else {
      ::unsetenv("XDG_CONFIG_HOME");
    }
  }
  std::string RegistryFolder() const { return config_ + "/ovalin"; }

  TempFolder folder_;
  std::string config_;
  std::optional<std::string> saved_;
};

TEST_F(RegistryTest, LivesInThePrivateConfigurationFolder) {
  // The file path follows the overridden variable, so this confirms every later write lands inside
  // the temporary folder.
  EXPECT_EQ(RegistryFilePath(), config_ + "/ovalin/registry");
  EXPECT_FALSE(RegistryKeyExists(kUserKey));
  EXPECT_FALSE(Get(kUserKey, "k").has_value());
  ASSERT_TRUE(RegistrySetValue(kUserKey, "k", Dword(1)));
  // Nothing existed before the first write, so these modes are the ones the registry itself gave
  // the folders and the file.
  EXPECT_EQ(PermissionBits(config_), 0700u);
  EXPECT_EQ(PermissionBits(RegistryFolder()), 0700u);
  EXPECT_EQ(PermissionBits(RegistryFilePath()), 0600u);
  // A widened mode is narrowed again by the next write.
  ASSERT_EQ(::chmod(RegistryFilePath().c_str(), 0644), 0);
  ASSERT_TRUE(RegistrySetValue(kUserKey, "k", Dword(2)));
  EXPECT_EQ(PermissionBits(RegistryFilePath()), 0600u);
  // Only the registry file remains after two writes, so the write path leaves no side files in the
  // folder.
  EXPECT_EQ(FolderEntries(RegistryFolder()), std::set<std::string>{"registry"});
}

// Names hold tabs, '%' and backslashes, and binary data holds NUL, line breaks and high bytes, so
// each must survive whatever escaping the file format applies; an empty name and an 8192-byte
// value are included as well.
TEST_F(RegistryTest, RoundTripsEveryTypeAndAwkwardNames) {
  struct Case {
    std::string key, name;
    RegistryValue value;
  } cases[] = {
      {kUserKey, "string", MakeValue(RegistryType::kString, "plain text")},
      {kUserKey, "cp932", MakeValue(RegistryType::kString, "\x93\xFA\x96\x7B\x8C\xEA")},
      {kUserKey, "empty", MakeValue(RegistryType::kString, "")},
      {kUserKey, "binary", MakeValue(RegistryType::kBinary, std::string("\0\n\t%\\/\xFF K\tV", 11))},
      {kUserKey, "large", MakeValue(RegistryType::kBinary, std::string(8192, '\xA5'))},
      {kUserKey, "dword", Dword(0xDEADBEEF)},
      {kUserKey, "", MakeValue(RegistryType::kString, "the default value")},
      {kUserKey, "odd\tname with %41 / and \\", Dword(7)},
      {"HKEY_CLASSES_ROOT/.qbf", "", MakeValue(RegistryType::kString, "qbffile")},
      {"Software\\\x83\x5C\\sub", "kana key", Dword(9)},  // a '\' trail byte inside a name
  };
  // All values are written before any is read, so a later write that clobbered an earlier one
  // would show up.
  for (const Case& c : cases) ASSERT_TRUE(RegistrySetValue(c.key, c.name, c.value)) << c.name;
  for (const Case& c : cases) {
    std::optional<RegistryValue> got = Get(c.key, c.name);
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_TRUE(*got == c.value) << c.name;
  }
  // The key is found with '/' separators and a different case, but a path that ends at the lead
  // byte is not, so the 0x5C after 0x83 counts as part of that name component and not as a
  // separator.
  EXPECT_TRUE(RegistryKeyExists("Software/\x83\x5C/SUB"));
  EXPECT_FALSE(RegistryKeyExists("Software/\x83/sub"));  // the trail byte is part of the name
}

TEST_F(RegistryTest, KeyPathsAndNamesIgnoreCaseAndSeparatorStyle) {
  ASSERT_TRUE(RegistrySetValue(kUserKey, "Key", Dword(5)));
  // Leading, trailing and doubled separators, mixed slash styles and any letter case all reach the
  // same key and value.
  std::optional<RegistryValue> got = Get("/hkey_local_machine/SOFTWARE//ovalin\\User/", "KEY");
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(*got == Dword(5));
  // A second write under another spelling replaces the value, type included.
  ASSERT_TRUE(RegistrySetValue("hkey_local_machine/software/ovalin/user", "key", MakeValue(RegistryType::kString, "s")));
  got = Get(kUserKey, "Key");
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(*got == MakeValue(RegistryType::kString, "s"));
  EXPECT_TRUE(RegistryKeyExists("HKEY_LOCAL_MACHINE"));
  EXPECT_TRUE(RegistryKeyExists("hkey_local_machine\\software"));
  // Key matching is by whole path component, so "Soft" is not a prefix match for "Software".
  EXPECT_FALSE(RegistryKeyExists("HKEY_LOCAL_MACHINE\\Soft"));
}

TEST_F(RegistryTest, RefusesBadValuesAndPaths) {
  // A DWORD must be exactly four bytes and the type must be one the registry knows; empty paths
  // and paths made only of separators are refused as well.
  EXPECT_FALSE(RegistrySetValue(kUserKey, "short", MakeValue(RegistryType::kDword, "abc")));
  EXPECT_FALSE(RegistrySetValue(kUserKey, "type", MakeValue(static_cast<RegistryType>(2), "x")));
  EXPECT_FALSE(RegistrySetValue("", "empty path", Dword(1)));
  EXPECT_FALSE(RegistrySetValue("\\//", "only separators", Dword(1)));
  // None of the refused writes created the file.
  EXPECT_FALSE(std::filesystem::exists(RegistryFilePath()));
  // out starts holding a value so the test can show that a failed read resets it to a default
  // RegistryValue.
  RegistryValue out = Dword(3);
  EXPECT_FALSE(RegistryGetValue(kUserKey, "short", &out));
  EXPECT_TRUE(out == RegistryValue()) << "cleared on failure";
}

TEST_F(RegistryTest, DeletesValuesAndKeys) {
  ASSERT_TRUE(RegistrySetValue(kUserKey, "a", Dword(1)));
  ASSERT_TRUE(RegistrySetValue(kUserKey, "b", Dword(2)));
  ASSERT_TRUE(RegistrySetValue(std::string(kUserKey) + "\\child", "c", Dword(3)));
  ASSERT_TRUE(RegistrySetValue("HKEY_LOCAL_MACHINE\\Software\\Other", "d", Dword(4)));

  // Deleting by a different case of the name removes "a" and leaves "b".
  EXPECT_TRUE(RegistryDeleteValue(kUserKey, "A"));
  EXPECT_FALSE(Get(kUserKey, "a").has_value());
  EXPECT_TRUE(Get(kUserKey, "b").has_value());
  EXPECT_FALSE(RegistryDeleteValue(kUserKey, "a")) << "already gone";
  EXPECT_TRUE(RegistryDeleteValue(kUserKey, "b"));
  EXPECT_TRUE(RegistryKeyExists(kUserKey)) << "a key outlives its values";

  // Deleting a key takes its subkeys with it but leaves sibling keys, such as Other, untouched.
  EXPECT_TRUE(RegistryDeleteKey("hkey_local_machine/software/ovalin"));
  EXPECT_FALSE(RegistryKeyExists(kUserKey));
  EXPECT_FALSE(RegistryKeyExists(std::string(kUserKey) + "\\child"));
  EXPECT_FALSE(RegistryKeyExists("HKEY_LOCAL_MACHINE\\Software\\Ovalin"));
  EXPECT_TRUE(Get("HKEY_LOCAL_MACHINE\\Software\\Other", "d").has_value());
  EXPECT_FALSE(RegistryDeleteKey("HKEY_LOCAL_MACHINE\\Software\\Ovalin")) << "already gone";

  // The parent of a deleted key stays, even when it had no other content.
  ASSERT_TRUE(RegistrySetValue("Top\\Middle\\Leaf", "v", Dword(1)));
  EXPECT_TRUE(RegistryDeleteKey("Top\\Middle\\Leaf"));
  EXPECT_TRUE(RegistryKeyExists("Top\\Middle"));
  EXPECT_FALSE(RegistryKeyExists("Top\\Middle\\Leaf"));
}

TEST_F(RegistryTest, SetsSeveralValuesTogetherOrNone) {
  // One refused value keeps the whole batch out.
  EXPECT_FALSE(RegistrySetValues(kUserKey, {{"a", Dword(1)}, {"bad", MakeValue(RegistryType::kDword, "ab")}}));
  EXPECT_FALSE(std::filesystem::exists(RegistryFilePath()));
  ASSERT_TRUE(RegistrySetValue(kUserKey, "A", Dword(9)));
  // "a" in the batch replaces "A" because value names match without regard to case.
  ASSERT_TRUE(RegistrySetValues(kUserKey, {{"a", Dword(1)}, {"b", MakeValue(RegistryType::kBinary, "xy")}}));
  ASSERT_TRUE(Get(kUserKey, "A").has_value());
  EXPECT_TRUE(*Get(kUserKey, "A") == Dword(1)) << "replaced under its other spelling";
  ASSERT_TRUE(Get(kUserKey, "b").has_value());
  EXPECT_TRUE(*Get(kUserKey, "b") == MakeValue(RegistryType::kBinary, "xy"));
  EXPECT_FALSE(RegistrySetValues(kUserKey, {{"a", Dword(2)}, {"c", MakeValue(static_cast<RegistryType>(2), "")}}));
  EXPECT_TRUE(*Get(kUserKey, "a") == Dword(1)) << "a refused batch changes nothing";
  EXPECT_FALSE(Get(kUserKey, "c").has_value());
}

// With no file yet, both deletions fail and not even the configuration folder is made.
TEST_F(RegistryTest, DeletingWithoutARegistryFileCreatesNothing) {
  EXPECT_FALSE(RegistryDeleteValue(kUserKey, "a"));
  EXPECT_FALSE(RegistryDeleteKey(kUserKey));
  EXPECT_FALSE(std::filesystem::exists(config_));
}

// A damaged file is read as nothing, is never overwritten and crashes nothing.
TEST_F(RegistryTest, RejectsADamagedFile) {
  const std::string good_key = "ovalin-registry 1\nK\tA\\B\n";
  // Each case breaks one rule of the line format, such as the header, the record kinds, hex data,
  // escapes or duplicates. The final case is built with an explicit length of 24 so its embedded
  // NUL stays in the string.
  const std::string cases[] = {
      "not a registry\n",
      "ovalin-registry 2\nK\tA\nV\tv\t4\t01000000\n",
      good_key + "V\tv\t4\t01000000",            // cut off: no final line break
      "ovalin-registry 1\nV\tv\t4\t01000000\n",  // a value before any key
      good_key + "V\tv\t4\t010000\n",            // a DWORD of three bytes
      good_key + "V\tv\t3\t0g\n",                // bad hex
      good_key + "V\tv\t3\t012\n",               // odd hex
      good_key + "V\tv\t2\t00\n",                // unknown type
      good_key + "V\tv\t4\t01000000\textra\n",
      good_key + "V\tv%4\t3\t00\n",              // a broken escape
      good_key + "V\tv\t3\t00\nV\tV\t3\t01\n",   // the same value twice
      good_key + "K\ta\\b\n",                    // the same key twice
      "ovalin-registry 1\nK\tA\\\\B\n",          // an empty path component
      good_key + "X\tsomething\n",
      good_key + "\n",
      std::string("ovalin-registry 1\nK\tA\0B\n", 24),
  };
  // The folder is made here because the damaged files are written directly, before any registry
  // call could create it.
  std::filesystem::create_directories(RegistryFolder());
  for (const std::string& damaged : cases) {
    WriteTextFile(RegistryFilePath(), damaged);
    RegistryValue out;
    EXPECT_FALSE(RegistryGetValue("A\\B", "v", &out)) << damaged;
    EXPECT_FALSE(RegistryKeyExists("A")) << damaged;
    EXPECT_FALSE(RegistrySetValue("A\\B", "w", Dword(1))) << damaged;
    EXPECT_FALSE(RegistryDeleteKey("A")) << damaged;
    // Even the refused write and delete leave the file byte for byte as it was.
    EXPECT_EQ(ReadTextFile(RegistryFilePath()), damaged);
  }
  // The undamaged form of the same file reads.
  WriteTextFile(RegistryFilePath(), good_key + "V\tv\t4\t01000000\n");
  // The good line's 01000000 decodes to the bytes of Dword(1), and key "A\B" with name "v" is
  // found as "a/b" and "V".
  std::optional<RegistryValue> got = Get("a/b", "V");
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(*got == Dword(1));
}

// Two helper processes each write kCount values under their own prefix while this process writes
// kCount values of its own, so 180 values must all be present at the end. The file must also keep
// mode 0600 and have no leftover siblings.
TEST_F(RegistryTest, TwoProcessesAndTheCallerLoseNoWrite) {
  constexpr int kCount = 60;
  HelperProcess first;
  HelperProcess second;
  ASSERT_TRUE(first.Start({"registry-set-values", kUserKey, "first", std::to_string(kCount)}));
  ASSERT_TRUE(second.Start({"registry-set-values", kUserKey, "second", std::to_string(kCount)}));
  // Both helpers are started first and only then sent "go" on their standard input, so their
  // writes overlap with each other and with the loop below.
  ASSERT_TRUE(first.Send("go"));
  ASSERT_TRUE(second.Send("go"));
  for (int i = 0; i < kCount; ++i) ASSERT_TRUE(RegistrySetValue(kUserKey, "parent" + std::to_string(i), Dword(i)));
  EXPECT_EQ(first.Wait(), 0);
  EXPECT_EQ(second.Wait(), 0);
  for (const char* prefix : {"first", "second", "parent"}) {
    for (int i = 0; i < kCount; ++i) {
      std::optional<RegistryValue> got = Get(kUserKey, prefix + std::to_string(i));
      ASSERT_TRUE(got.has_value()) << prefix << i;
      EXPECT_TRUE(*got == Dword(i)) << prefix << i;
    }
  }
  EXPECT_EQ(PermissionBits(RegistryFilePath()), 0600u);
  EXPECT_EQ(FolderEntries(RegistryFolder()), std::set<std::string>{"registry"});
}

}  // namespace
}  // namespace platform
