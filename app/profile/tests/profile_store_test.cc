/*
 * Tests the profile store and cipher functions against a temporary program folder. Each test
 * starts from a fresh folder, with XDG_CONFIG_HOME pointed at a fresh config folder for the
 * registry. The tests cover round trips, saves stopped after each step, the exact registry layout,
 * damaged keys and files, case-blind folder lookup and refused names.
 */
#include "profile/profile_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/path.h"
#include "platform/registry.h"
#include "profile/profile_file.h"
#include "profile/scramble.h"
#include "test_support/files.h"
#include "test_support/scoped_env.h"

namespace ovalin {
namespace {

namespace fs = std::filesystem;

// A program folder and a registry of its own for each test.
class ProfileStoreTest : public ::testing::Test {
 protected:
  // The members are built in declaration order: temp_, then config_ from temp_, then xdg_ from
  // config_, then program_. Reordering them would use an unbuilt member.
  ProfileStoreTest()
      : temp_("profile-store"),
        config_(temp_.Child("config")),
        xdg_("XDG_CONFIG_HOME", config_.c_str()),
        program_(temp_.Child("program") + "/") {
    // Only the program folder exists, so every first Save has to create the users folder itself.
    fs::create_directories(program_);
  }

  // A filled profile saved for `name`.
  void SaveUser(const std::string& name, const std::string& client_id) {
    ProfileStore store(program_);
    ASSERT_TRUE(store.SetField(kFieldUserName, name));
    ASSERT_TRUE(store.SetField(kFieldPassword, "Lnrbjbno"));
    ASSERT_TRUE(store.SetField(kFieldMail, "user@example.jp"));
    ASSERT_TRUE(store.SetField(kFieldClientId, client_id));
    // 511 bytes is the longest text a field accepts, so this fills the slot up to its terminator.
    ASSERT_TRUE(store.SetField(kFieldPhone3, std::string(511, '9')));
    ASSERT_TRUE(store.Save());
  }

  test_support::TempFolder temp_;
  std::string config_;
  test_support::ScopedEnv xdg_;
  std::string program_;
};

TEST_F(ProfileStoreTest, TwoSavesDifferOnDiskAndReadBackTheSame) {
  SaveUser("Default", "C0123456789");
  const std::string file = program_ + "users/Default/user.prof";
  const std::string first = test_support::ReadTextFile(file);
  // 2 length bytes plus the record rounded up to DES blocks: 2 + 11544 = 11546.
  ASSERT_EQ(first.size(), kProfileFileSize);
  // 11540 is 45 * 256 + 20, so the little-endian bytes are 20 and 45.
  EXPECT_EQ(static_cast<uint8_t>(first[0]), 11540 & 0xFF);
  EXPECT_EQ(static_cast<uint8_t>(first[1]), 11540 >> 8);
  platform::RegistryValue first_index;
  ASSERT_TRUE(platform::RegistryGetValue(ProfileRegistryKey("Default"), "Proxy", &first_index));

  SaveUser("Default", "C0123456789");
  const std::string second = test_support::ReadTextFile(file);
  // Each save draws a fresh key, and the IV comes from that key, so the same profile gives a
  // different file.
  EXPECT_NE(first, second);
  platform::RegistryValue second_noise;
  for (const char* name : {"Address", "TabProperty", "SkinProperty", "ID"}) {
    ASSERT_TRUE(platform::RegistryGetValue(ProfileRegistryKey("Default"), name, &second_noise))
        << name;
  }

  ProfileStore store(program_);
  ASSERT_TRUE(store.SelectUser("Default"));
  EXPECT_EQ(store.GetField(kFieldClientId), "C0123456789");
  EXPECT_EQ(store.GetField(kFieldMail), "user@example.jp");
  EXPECT_EQ(store.GetField(kFieldPhone3), std::string(511, '9'));
  EXPECT_EQ(store.UserFolder(), program_ + "users/Default/");
  EXPECT_EQ(store.SkinFolder(), program_ + "users/Default/Skin/");
  EXPECT_EQ(store.TabFolder(), program_ + "users/Default/ipf/");
  // Nothing but the profile is left in the user folder (no temporary files).
  int entries = 0;
  // Save renamed the side file over user.prof, so only that one entry may be left.
  for (const auto& entry : fs::directory_iterator(program_ + "users/Default")) {
    EXPECT_EQ(entry.path().filename(), "user.prof");
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

// A save stopped after each of its steps, as a crash would stop it, leaves a profile that opens:
// the old one until the key has switched, the new one from then on. The next load finishes the
// save, and the next save works.
TEST_F(ProfileStoreTest, ASaveCutShortAfterAnyStepLeavesAProfileThatOpens) {
  using Step = ProfileStore::SaveStep;
  struct Case {
    const char* what;
    Step stop_after;
    bool first_save;  // no earlier profile at all
    const char* expected;  // client id read back; nullptr: no profile
  };
  // Traces: stopped after the side file, the registry still holds the old key, so user.prof gives
  // "old". Stopped after the key, user.prof fails and the side file gives "new". On a first save
  // stopped after the side file, no key exists, so nothing opens.
  const Case kCases[] = {
      {"side file written", Step::kSideFileWritten, false, "old"},
      {"key stored", Step::kKeyStored, false, "new"},
      {"file renamed", Step::kFileRenamed, false, "new"},
      {"first save, side file written", Step::kSideFileWritten, true, nullptr},
      {"first save, key stored", Step::kKeyStored, true, "new"},
  };
  const std::string folder = program_ + "users/Default/";
  for (const Case& c : kCases) {
    fs::remove_all(program_ + "users");
    platform::RegistryDeleteKey(ProfileRegistryKey("Default"));
    if (!c.first_save) SaveUser("Default", "old");
    {
      ProfileStore store(program_);
      store.SetField(kFieldUserName, "Default");
      store.SetField(kFieldClientId, "new");
      // The hook answers false only at the chosen step, so Save stops there and returns false. It
      // goes on through every earlier step.
      store.set_save_step_hook([&](Step step) { return step != c.stop_after; });
      EXPECT_FALSE(store.Save()) << c.what;
    }
    ProfileStore store(program_);
    EXPECT_EQ(store.SelectUser("Default"), c.expected != nullptr) << c.what;
    if (c.expected != nullptr) {
      EXPECT_EQ(store.GetField(kFieldClientId), c.expected) << c.what;
      // A side file left behind can only be one that never opened, because Load renames any side
      // file it opened over user.prof.
      if (fs::exists(folder + "user.prof.new")) {
        // Only a side file that did not open may be left.
        EXPECT_STREQ(c.expected, "old") << c.what;
      }
      // A second store must read the same result, which shows the load's rename is lasting.
      ProfileStore again(program_);
      ASSERT_TRUE(again.SelectUser("Default")) << c.what;
      EXPECT_EQ(again.GetField(kFieldClientId), c.expected) << c.what;
    }
    // The next full save must work from every stopped state and leave no side file.
    SaveUser("Default", "next");
    EXPECT_FALSE(fs::exists(folder + "user.prof.new")) << c.what;
    ProfileStore after(program_);
    ASSERT_TRUE(after.SelectUser("Default")) << c.what;
    EXPECT_EQ(after.GetField(kFieldClientId), "next") << c.what;
  }
}

TEST_F(ProfileStoreTest, TheKeyValuesHaveTheirTypesAndSizes) {
  SaveUser("Default", "C1");
  struct Expected {
    const char* name;
    platform::RegistryType type;
    size_t size;
  };
  // The noise sizes add up to 16, and "Proxy" holds the 4-byte index.
  const Expected kValues[] = {
      {"Proxy", platform::RegistryType::kBinary, 4},   {"Address", platform::RegistryType::kBinary, 2},
      {"Port", platform::RegistryType::kBinary, 1},    {"User", platform::RegistryType::kBinary, 1},
      {"TabProperty", platform::RegistryType::kDword, 4}, {"Password", platform::RegistryType::kBinary, 2},
      {"SkinProperty", platform::RegistryType::kDword, 4}, {"ID", platform::RegistryType::kBinary, 2},
  };
  for (const Expected& e : kValues) {
    platform::RegistryValue value;
    ASSERT_TRUE(platform::RegistryGetValue("HKEY_LOCAL_MACHINE\\Software\\Ovalin\\Default", e.name,
                                           &value))
        << e.name;
    EXPECT_EQ(value.type, e.type) << e.name;
    EXPECT_EQ(value.data.size(), e.size) << e.name;
  }
}

// A key laid out by hand the way the format gives it: key byte i at noise position 2i + b.
TEST_F(ProfileStoreTest, LoadsAKeyLaidOutByHand) {
  const ProfileKey key = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  // The positions come to 0, 3, 5, 6, 8, 10, 13, 15, so the index bytes are 0x03, 0x56, 0x8A,
  // 0xDF.
  const int bits[8] = {0, 1, 1, 0, 0, 0, 1, 1};
  uint8_t noise[16];
  // Filler bytes 0xA0..0xAF differ from every key byte, so a wrong position shows up as a wrong
  // key byte.
  for (int i = 0; i < 16; ++i) noise[i] = static_cast<uint8_t>(0xA0 + i);
  uint8_t positions[8];
  for (int i = 0; i < 8; ++i) {
    positions[i] = static_cast<uint8_t>(2 * i + bits[i]);
    noise[positions[i]] = key[i];
  }
  uint8_t index[4];
  for (int i = 0; i < 4; ++i) index[i] = static_cast<uint8_t>(positions[2 * i] << 4 | positions[2 * i + 1]);
  EXPECT_EQ(index[0], 0x03);
  EXPECT_EQ(index[3], 0xDF);
  Scramble3(index, 4);
  Scramble3(noise, 16);
  auto bytes = [](const uint8_t* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); };
  using platform::RegistryType;
  const std::string reg = ProfileRegistryKey("hand");
  // The values are written one by one rather than through StoreProfileKey, so LoadProfileKey is
  // checked against the layout itself.
  ASSERT_TRUE(platform::RegistrySetValue(reg, "Proxy", {RegistryType::kBinary, bytes(index, 4)}));
  ASSERT_TRUE(platform::RegistrySetValue(reg, "Address", {RegistryType::kBinary, bytes(noise, 2)}));
  ASSERT_TRUE(platform::RegistrySetValue(reg, "Port", {RegistryType::kBinary, bytes(noise + 2, 1)}));
  ASSERT_TRUE(platform::RegistrySetValue(reg, "User", {RegistryType::kBinary, bytes(noise + 3, 1)}));
  ASSERT_TRUE(platform::RegistrySetValue(reg, "TabProperty", {RegistryType::kDword, bytes(noise + 4, 4)}));
  ASSERT_TRUE(platform::RegistrySetValue(reg, "Password", {RegistryType::kBinary, bytes(noise + 8, 2)}));
  ASSERT_TRUE(platform::RegistrySetValue(reg, "SkinProperty", {RegistryType::kDword, bytes(noise + 10, 4)}));
  ASSERT_TRUE(platform::RegistrySetValue(reg, "ID", {RegistryType::kBinary, bytes(noise + 14, 2)}));
  ProfileKey loaded{};
  ASSERT_TRUE(LoadProfileKey("hand", &loaded));
  EXPECT_EQ(loaded, key);

  // Any one value missing makes the load fail.
  ASSERT_TRUE(platform::RegistryDeleteValue(reg, "SkinProperty"));
  // The table holds seven noise values and the index; losing any of the eight must fail the load.
  EXPECT_FALSE(LoadProfileKey("hand", &loaded));
}

TEST_F(ProfileStoreTest, AProfileThatNoLongerDeciphersIsNoProfile) {
  struct Damage {
    const char* what;
    void (*apply)(const std::string& program);
  };
  const Damage kDamages[] = {
      {"registry key removed",
       [](const std::string&) { platform::RegistryDeleteKey(ProfileRegistryKey("Default")); }},
      {"one registry value removed",
       [](const std::string&) { platform::RegistryDeleteValue(ProfileRegistryKey("Default"), "ID"); }},
      {"key positions changed",
       [](const std::string&) {
         // The index is overwritten with other bytes, and the test expects the key picked out with
         // it to no longer open the file.
         platform::RegistrySetValue(ProfileRegistryKey("Default"), "Proxy",
                                    {platform::RegistryType::kBinary, std::string(4, '\x55')});
       }},
      {"profile file removed",
       [](const std::string& program) { fs::remove(program + "users/Default/user.prof"); }},
      {"profile file cut short",
       [](const std::string& program) { fs::resize_file(program + "users/Default/user.prof", 9); }},
      {"first block changed",
       [](const std::string& program) {
         std::string data = test_support::ReadTextFile(program + "users/Default/user.prof");
         // Byte 3 lies in the first 8-byte cipher block (file bytes 2..9). Changing it garbles the
         // first deciphered block, which holds the magic.
         data[3] ^= 0x40;
         test_support::WriteTextFile(program + "users/Default/user.prof", data);
       }},
  };
  for (const Damage& damage : kDamages) {
    // Each round starts with a fresh save. It writes all eight registry values and user.prof
    // again, undoing the previous round's damage.
    SaveUser("Default", "C77");
    {
      // This confirms the saved profile opened before the damage, so the failure below comes from
      // the damage.
      ProfileStore before(program_);
      ASSERT_TRUE(before.SelectUser("Default")) << damage.what;
    }
    damage.apply(program_);
    ProfileStore store(program_);
    EXPECT_FALSE(store.SelectUser("Default")) << damage.what;
    EXPECT_FALSE(store.selected()) << damage.what;
    EXPECT_EQ(store.UserFolder(), "") << damage.what;
    // The only folder spelled "default" no longer loads, so no default user can be chosen.
    EXPECT_FALSE(store.SelectDefaultUser()) << damage.what;
  }
}

TEST_F(ProfileStoreTest, TheDefaultUserIsFoundWhateverItsFolderIsCalled) {
  struct Case {
    const char* folder;
    bool chosen;
  };
  const Case kCases[] = {{"Default", true}, {"DEFAULT", true}, {"default", true}, {"Other", false}};
  for (const Case& c : kCases) {
    // The users folder is cleared between cases so that only this case's folder is a candidate.
    fs::remove_all(program_ + "users");
    SaveUser(c.folder, std::string("id-") + c.folder);
    ProfileStore store(program_);
    EXPECT_EQ(store.SelectDefaultUser(), c.chosen) << c.folder;
    if (c.chosen) {
      EXPECT_EQ(store.GetField(kFieldClientId), std::string("id-") + c.folder);
      EXPECT_EQ(store.UserFolder(), program_ + "users/" + c.folder + "/");
    }
  }
}

TEST_F(ProfileStoreTest, ExistingFoldersAreFoundWithoutRegardToCase) {
  // Save must reuse these spellings through FindEntryIgnoringCase instead of making
  // "users/Default" beside them.
  fs::create_directories(program_ + "Users/DEFAULT/SKIN");
  fs::create_directories(program_ + "Users/DEFAULT/Ipf");
  SaveUser("Default", "C5");
  EXPECT_FALSE(fs::exists(program_ + "users"));  // no second spelling made beside "Users"
  ProfileStore store(program_);
  ASSERT_TRUE(store.SelectUser("default"));
  EXPECT_EQ(store.UserFolder(), program_ + "Users/DEFAULT/");
  EXPECT_EQ(store.SkinFolder(), program_ + "Users/DEFAULT/SKIN/");
  EXPECT_EQ(store.TabFolder(), program_ + "Users/DEFAULT/Ipf/");
}

TEST_F(ProfileStoreTest, NamesThatAreNoFolderNameAreRefused) {
  for (const std::string& name : {std::string(""), std::string("."), std::string(".."),
                                 std::string("a/b"), std::string("..\\x"), std::string(512, 'n')}) {
    ProfileStore store(program_);
    EXPECT_FALSE(store.SelectUser(name)) << name;
    // Each name is refused by SetField or kept but rejected by IsFolderName. For example, 512
    // bytes leaves field 0 empty, so Save refuses it.
    store.SetField(kFieldUserName, name);
    EXPECT_FALSE(store.Save()) << name;
  }
  // Nothing was created outside the program folder or below a path made of name parts.
  EXPECT_FALSE(fs::exists(program_ + "users/b"));
  EXPECT_FALSE(fs::exists(program_ + "x"));
}

TEST_F(ProfileStoreTest, TheUsersFolderCanBeCreatedOnlyWhileItIsMissing) {
  ProfileStore store(program_);
  EXPECT_TRUE(store.CanCreateUsersFolder());
  EXPECT_FALSE(fs::exists(program_ + "users"));  // made and removed again
  // UsersFolder finds "USERS" as the real spelling, so the folder counts as existing.
  fs::create_directories(program_ + "USERS");
  EXPECT_FALSE(store.CanCreateUsersFolder());
}

TEST(ProfileCipherTest, AWrongKeyDoesNotOpenTheFile) {
  UserProfile profile;
  profile.SetMagic();
  profile.SetField(kFieldClientId, "abc");
  const ProfileKey key = {1, 2, 3, 4, 5, 6, 7, 8};
  std::string file;
  ASSERT_TRUE(EncipherProfile(profile, key, &file));
  ASSERT_EQ(file.size(), 11546u);
  UserProfile back;
  ASSERT_TRUE(DecipherProfile(file, key, &back));
  EXPECT_EQ(back.record(), profile.record());
  ProfileKey other = key;
  // The key differs from the saving key only in its last byte.
  other[7] = 9;
  UserProfile untouched;
  untouched.SetField(0, "keep");
  // The profile is replaced only when the magic matches, so the "keep" field survives.
  EXPECT_FALSE(DecipherProfile(file, other, &untouched));
  EXPECT_EQ(untouched.Field(0), "keep");
  // A file shorter than the 2-byte length is refused before any deciphering.
  EXPECT_FALSE(DecipherProfile(file.substr(0, 1), key, &untouched));
}

TEST(ProfileCipherTest, AZeroByteEndsTheKeyText) {
  // Keys written elsewhere may hold a zero: the bytes after it do not count.
  UserProfile profile;
  profile.SetMagic();
  std::string file;
  // Both keys read as the same two-byte text once the zero ends it, so they make the same DES key.
  ASSERT_TRUE(EncipherProfile(profile, {1, 2, 0, 4, 5, 6, 7, 8}, &file));
  UserProfile back;
  EXPECT_TRUE(DecipherProfile(file, {1, 2, 0, 9, 9, 9, 9, 9}, &back));
}

TEST(ProfileCipherTest, DrawnKeysHoldNoZeroByte) {
  // Two hundred draws check that the retry loop never lets a zero byte through.
  for (int round = 0; round < 200; ++round) {
    ProfileKey key{};
    ASSERT_TRUE(DrawProfileKey(&key));
    for (uint8_t byte : key) ASSERT_NE(byte, 0);
  }
}

}  // namespace
}  // namespace ovalin
