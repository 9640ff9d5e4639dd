/*
 * Tests CreateFirstTab. It checks which file becomes the tab and what the tab holds when opened
 * again with the same cipher. It also checks that an existing tab file is left untouched and that
 * a failure leaves the tab folder empty.
 */
#include "startup/first_tab.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "direct_cryptogram.h"
#include "store/qb7_obj.h"
#include "store/qb7_tab_file.h"
#include "test_support/files.h"

namespace ovalin {
namespace {

namespace fs = std::filesystem;

using TestCryptogram = cryptogram::DirectCryptogram;

TEST(FirstTabTest, TheFirstPictureByNameBecomesATabHoldingIt) {
  struct Case {
    const char* what;
    std::vector<std::string> files;    // in the program folder
    std::vector<std::string> folders;  // in the program folder
    const char* picture;               // nullptr: no tab
    // The expected tab path and item path are compared against this spelling, not the one the file
    // was written with.
    const char* system_name;           // the picture's name as the program spells it (CP932)
  };
  const Case kCases[] = {
      {"no picture", {"readme.txt", "logo.png", "jpg"}, {}, nullptr, nullptr},
      {"the first by name, any case of the ending",
       {"b.jpg", "a.JPG", "0.png", "c.jpeg"}, {"0.jpg"}, "a.JPG", "a.JPG"},
      {"a Japanese name with a blank", {"ようこそ ovalin.jpg"}, {}, "ようこそ ovalin.jpg",
       "\x82\xE6\x82\xA4\x82\xB1\x82\xBB ovalin.jpg"},
  };
  for (const Case& c : kCases) {
    test_support::TempFolder temp("first-tab");
    const std::string program = temp.Child("program") + "/";
    // The tab folder does not exist beforehand, so CreateFirstTab must create it.
    const std::string tabs = program + "users/Default/ipf/";
    fs::create_directories(program);
    for (const std::string& f : c.files) ASSERT_TRUE(test_support::WriteTextFile(program + f, "\xFF\xD8"));
    for (const std::string& f : c.folders) fs::create_directories(program + f);
    TestCryptogram crypt;
    std::string path;
    const FirstTabResult result = CreateFirstTab(program, tabs, "C0042", &crypt, &path);
    if (c.picture == nullptr) {
      EXPECT_EQ(result, FirstTabResult::kNoPicture) << c.what;
      EXPECT_EQ(path, "") << c.what;
      EXPECT_FALSE(fs::exists(tabs)) << c.what;
      continue;
    }
    const std::string name(c.system_name);
    ASSERT_EQ(result, FirstTabResult::kCreated) << c.what;
    EXPECT_EQ(path, tabs + name.substr(0, name.size() - 4) + ".qbf") << c.what;
    CQB7TabFile tab(&crypt);
    // Reopened with the same cipher object that sealed the client id.
    ASSERT_EQ(tab.Open(path), kQB7TabOk) << c.what;
    std::string client_id, password;
    tab.GetClientId(&client_id);
    tab.GetPassword(&password);
    EXPECT_EQ(client_id, "C0042") << c.what;
    EXPECT_EQ(password, "") << c.what;
    int width = 0, height = 0;
    tab.GetThumbnailSize(&width, &height);
    EXPECT_EQ(width, 100) << c.what;
    EXPECT_EQ(height, 100) << c.what;
    std::vector<CQB7Obj> items;
    // Exactly one item, pointing at the picture in the program folder with status kNew.
    ASSERT_EQ(tab.ReadAllItems(&items), 1) << c.what;
    EXPECT_STREQ(items[0].GetPath(), (program + name).c_str()) << c.what;
    EXPECT_EQ(items[0].GetStatus(), CQB7Obj::kNew) << c.what;
  }
}

TEST(FirstTabTest, AnExistingTabIsLeftAndAFailureLeavesNothing) {
  test_support::TempFolder temp("first-tab");
  const std::string program = temp.Child("program") + "/";
  const std::string tabs = program + "ipf/";
  // The tab folder exists first, so is_empty can show that the failed call left nothing in it.
  fs::create_directories(tabs);
  ASSERT_TRUE(test_support::WriteTextFile(program + "welcome.jpg", "\xFF\xD8"));
  std::string path;
  // Without a cipher the tab cannot be sealed: nothing is made.
  EXPECT_EQ(CreateFirstTab(program, tabs, "C1", nullptr, &path), FirstTabResult::kFailed);
  EXPECT_TRUE(fs::is_empty(tabs));

  // A file at the tab's path counts as an existing tab, whatever it holds.
  ASSERT_TRUE(test_support::WriteTextFile(tabs + "welcome.qbf", "someone's own tab"));
  TestCryptogram crypt;
  EXPECT_EQ(CreateFirstTab(program, tabs, "C1", &crypt, &path), FirstTabResult::kExists);
  // The path is reported even though nothing was made.
  EXPECT_EQ(path, tabs + "welcome.qbf");
  EXPECT_EQ(test_support::ReadTextFile(path), "someone's own tab");
}

}  // namespace
}  // namespace ovalin
