// The tab database file: its layout, the sealed bodies, the item and menu-action records, and
// damaged files.
#include "store/qb7_tab_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "byteorder/byte_order.h"
#include "store/sealed_body.h"
#include "tab_test_support.h"
#include "test_support/files.h"

namespace {

using tab_test::RawTab;

// Copies the characters of `text` as raw bytes with no terminator, for part bodies that must not
// be sealed, such as the unknown "ZZZZ" body or the five-byte damaged title.
std::vector<uint8_t> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

// Each test gets its own temporary folder with `path_` inside it. `crypt_` is the one cipher
// shared by every tab the test opens and by the direct `SealBody` calls, so bodies built by hand
// unseal the same way as bodies the tab writes.
class TabFileTest : public ::testing::Test {
 protected:
  // An empty folder path means the temporary folder could not be made; stopping here keeps every
  // test from going on to create or damage a file at a path outside it.
  void SetUp() override { ASSERT_FALSE(folder_.path().empty()); }

  // A new tab at `path_` with client "C1" and password "pw", closed again.
  void MakeTab(const char* client = "C1", const char* password = "pw") {
    // The tab is made in this scope and destroyed on return, so the file on disk is complete and
    // closed before a test reads its raw bytes. The 120 by 90 thumbnail size shows up later as the
    // two words in the display container's first part.
    tab_test::TestTab tab(&crypt_);
    ASSERT_EQ(tab.Create(path_, client, password, 120, 90), kQB7TabOk);
  }
  // The whole file as a string, used both as a byte snapshot to compare and as input for `RawTab`.
  std::string FileBytes() { return test_support::ReadTextFile(path_); }
  // Paired with `FileBytes`: tests read the file, damage it through `RawTab`, and write the result
  // back here before opening it again.
  void SetFileBytes(const std::string& bytes) {
    ASSERT_TRUE(test_support::WriteTextFile(path_, bytes));
  }

  // Every field is set and the mask is `kQB7ObjAll`, so `AddItem` writes all thirteen record
  // parts. The flag `kQB7ObjFlagUnseen | 0x100` is expected to read back as 0x101.
  static CQB7Obj FullItem(const char* link) {
    CQB7Obj item;
    item.Init(link, "http://example.com/page.html", CQB7Obj::kNew);
    item.SetMask(kQB7ObjAll);
    item.SetLastTime(1700000000);
    item.SetRegisterTime(1600000000);
    item.SetPass("secret");
    item.SetUpdateSpan(3600);
    // The picture holds a zero byte, so only the stored length can carry its size; the round-trip
    // test compares all six bytes with `memcmp`.
    const uint8_t picture[] = {0xFF, 0xD8, 0xFF, 0xD9, 0x00, 0x7F};
    item.SetPicture(picture, sizeof picture);
    item.AddLink("http://example.com/a.jpg");
    item.AddLink("http://example.com/b.jpg");
    item.SetLastQB7("item-data-1");
    item.SetFlag(kQB7ObjFlagUnseen | 0x100);
    item.SetScheduleLast(1, 1700000100);
    // A schedule slot set to `kQB7NoTime` still reads back as present: `GetScheduleLast(2, ...)`
    // returns true with that value.
    item.SetScheduleLast(2, kQB7NoTime);
    item.SetTitle("Title");
    return item;
  }

  tab_test::TestCryptogram crypt_;
  // Members are built in declaration order, so `folder_` must stay above `path_`, which is built
  // from it.
  test_support::TempFolder folder_{"ovalin-tab"};
  std::string path_ = folder_.Child("tab.qbf");
};

// The root container is tagged QBDB with block unit 0, while the three nested containers use 4096.
// VERS holds the version as one little-endian word, 1. The display container's first part stores
// the thumbnail size as two little-endian words, 120 then 90.
TEST_F(TabFileTest, NewFileHasTheRootPartsInOrder) {
  MakeTab();
  RawTab raw(FileBytes());
  EXPECT_EQ(DividePartTagText(raw.root().GetTag()), "QBDB");
  EXPECT_EQ(raw.root().GetBlockUnit(), 0u);
  EXPECT_EQ(raw.Tags(raw.root()),
            (std::vector<std::string>{"VERS", "QBCL", "QBPS", "QBDS", "QBOB", "QBMA"}));
  EXPECT_EQ(raw.root().ReadWholePart(0), (std::vector<uint8_t>{1, 0, 0, 0}));
  CDividePartFile& display = raw.Nested(kQB7TagDisplay);
  EXPECT_EQ(raw.Tags(display), (std::vector<std::string>{"SUMS", "USER"}));
  for (uint32_t tag : {kQB7TagDisplay, kQB7TagItems, kQB7TagActions}) {
    CDividePartFile& nested = raw.Nested(tag);
    EXPECT_EQ(nested.GetTag(), tag);
    EXPECT_EQ(nested.GetBlockUnit(), 4096u);
  }
  EXPECT_EQ(display.ReadWholePart(0), (std::vector<uint8_t>{120, 0, 0, 0, 90, 0, 0, 0}));

  tab_test::TestTab tab(&crypt_);
  ASSERT_EQ(tab.Open(path_), kQB7TabOk);
  uint32_t version = 0;
  EXPECT_EQ(tab.GetVersion(&version), kQB7TabOk);
  EXPECT_EQ(version, 1u);
  std::string text;
  // The text getters return the length of the text, 2 for "C1", not `kQB7TabOk`.
  EXPECT_EQ(tab.GetClientId(&text), 2);
  EXPECT_EQ(text, "C1");
  EXPECT_EQ(tab.GetPassword(&text), 2);
  EXPECT_EQ(text, "pw");
}

// `Create` answers `kQB7TabExists` for any existing path and leaves the old bytes as they were.
TEST_F(TabFileTest, CreateNeverOverwritesAFile) {
  ASSERT_TRUE(test_support::WriteTextFile(path_, "someone else's file"));
  tab_test::TestTab tab(&crypt_);
  EXPECT_EQ(tab.Create(path_, "C1", "", 100, 100), kQB7TabExists);
  EXPECT_EQ(FileBytes(), "someone else's file");
}

// After `Close`, calls answer `kQB7TabFailed`. A failed `Open` of a missing file also leaves the
// object closed, although it was open just before.
TEST_F(TabFileTest, OneObjectMakesClosesAndOpensAgain) {
  tab_test::TestTab tab(&crypt_);
  ASSERT_EQ(tab.Create(path_, "C1", "pw", 100, 100), kQB7TabOk);
  CQB7Obj item;
  item.Init("http://x/", nullptr, CQB7Obj::kNew);
  ASSERT_EQ(tab.AddItem(&item), 0);
  tab.Close();
  EXPECT_EQ(tab.GetItemCount(), kQB7TabFailed);
  ASSERT_EQ(tab.Open(path_), kQB7TabOk);
  EXPECT_EQ(tab.GetItemCount(), 1);
  EXPECT_EQ(tab.Open(folder_.Child("missing.qbf")), kQB7TabFailed);
  EXPECT_FALSE(tab.IsOpen());
}

// A size is kept only when both sides are within 1 to 399. Otherwise both sides become 100: for
// 120x400 the width is in range but the height is not, so 100x100 is stored. One open tab serves
// all cases, so each set replaces the one before.
TEST_F(TabFileTest, ThumbnailSizeOutsideTheRangeStoresTheDefault) {
  struct Case {
    int width, height, stored_width, stored_height;
  } cases[] = {{0, 50, 100, 100},  {120, 400, 100, 100}, {399, 1, 399, 1},
               {1, 399, 1, 399},   {-5, 20, 100, 100},   {400, 400, 100, 100}};
  MakeTab();
  tab_test::TestTab tab(&crypt_);
  ASSERT_EQ(tab.Open(path_), kQB7TabOk);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    ASSERT_EQ(tab.SetThumbnailSize(c.width, c.height), kQB7TabOk);
    int width = 0, height = 0;
    ASSERT_EQ(tab.GetThumbnailSize(&width, &height), kQB7TabOk);
    EXPECT_EQ(width, c.stored_width);
    EXPECT_EQ(height, c.stored_height);
  }
}

// Removing any one of the three nested containers makes `Open` fail.
TEST_F(TabFileTest, AFileLackingANestedContainerDoesNotOpen) {
  MakeTab();
  const std::string good = FileBytes();
  for (uint32_t tag : {kQB7TagDisplay, kQB7TagItems, kQB7TagActions}) {
    SCOPED_TRACE(DividePartTagText(tag));
    RawTab raw(good);
    raw.root().Remove(raw.root().FindPart(tag));
    SetFileBytes(raw.bytes());
    tab_test::TestTab tab(&crypt_);
    EXPECT_NE(tab.Open(path_), kQB7TabOk);
  }
  // A part with the right tag whose body is not a container of that tag.
  RawTab raw(good);
  // Here the QBOB part keeps its tag but is cut to zero length, so it no longer holds a container.
  const int items = raw.root().FindPart(kQB7TagItems);
  CDividePartFile& nested = raw.Nested(kQB7TagItems);
  nested.Close();
  raw.root().SetPartLength(items, 0);
  SetFileBytes(raw.bytes());
  tab_test::TestTab tab(&crypt_);
  EXPECT_NE(tab.Open(path_), kQB7TabOk);
}

// `Open` repairs a display container that lacks SUMS by appending the part after USER, and the
// repair reaches the file. The appended part reads as 0 by 0, not the 100 by 100 used for
// out-of-range sets.
TEST_F(TabFileTest, OpenAppendsMissingDisplayParts) {
  MakeTab();
  RawTab raw(FileBytes());
  CDividePartFile& display = raw.Nested(kQB7TagDisplay);
  display.Remove(0);  // SUMS
  SetFileBytes(raw.bytes());
  {
    tab_test::TestTab tab(&crypt_);
    ASSERT_EQ(tab.Open(path_), kQB7TabOk);
  }
  RawTab repaired(FileBytes());
  CDividePartFile& fixed = repaired.Nested(kQB7TagDisplay);
  EXPECT_EQ(repaired.Tags(fixed), (std::vector<std::string>{"USER", "SUMS"}));
  tab_test::TestTab tab(&crypt_);
  ASSERT_EQ(tab.Open(path_), kQB7TabOk);
  int width = -1, height = -1;
  EXPECT_EQ(tab.GetThumbnailSize(&width, &height), kQB7TabOk);
  EXPECT_EQ(width, 0);
  EXPECT_EQ(height, 0);
}

// In each case the block is the larger of 260 and n + 4: bytes 10 gives 260, bytes 257 gives 261,
// text 300 gives 304. A sealed body is that block plus a leading word. The leading word is at most
// 32767, which gives the odds of one in 32768 used by the next test.
TEST_F(TabFileTest, SealedBlockLengths) {
  struct Case {
    SealedKind kind;
    uint32_t n, block;
  } cases[] = {{SealedKind::kText, 0, 260},    {SealedKind::kText, 255, 260},
               {SealedKind::kText, 256, 260},  {SealedKind::kText, 300, 304},
               {SealedKind::kBytes, 10, 260},  {SealedKind::kBytes, 256, 260},
               {SealedKind::kBytes, 257, 261}, {SealedKind::kBytes, 300, 304}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(SealedBlockLength(c.kind, c.n), c.block);
    const std::string payload(c.n, 'x');
    const std::vector<uint8_t> body = SealBody(&crypt_, c.kind, payload, "key");
    EXPECT_EQ(body.size(), c.block + 4);
    EXPECT_LE(byte_order::LoadLE32(body.data()), 32767u);
    EXPECT_EQ(UnsealBody(&crypt_, body, "key"), payload);
  }
  // Through the file: the password part is B + 4 bytes.
  MakeTab();
  tab_test::TestTab tab(&crypt_);
  ASSERT_EQ(tab.Open(path_), kQB7TabOk);
  // Through the file the password part is also block + 4: for 300 characters, 304 + 4 = 308 bytes.
  // `SetPassword` returns the length it stored.
  for (uint32_t n : {255u, 256u, 300u}) {
    const std::string password(n, 'p');
    ASSERT_EQ(tab.SetPassword(password.c_str()), static_cast<int>(n));
    std::string read;
    EXPECT_EQ(tab.GetPassword(&read), static_cast<int>(n));
    EXPECT_EQ(read, password);
    RawTab raw(FileBytes());
    EXPECT_EQ(raw.root().GetPartLength(raw.root().FindPart(kQB7TagPassword)),
              SealedBlockLength(SealedKind::kText, n) + 4);
  }
}

// Each write of the same password picks a new leading word, so the bytes on disk differ even
// though the text is the same.
TEST_F(TabFileTest, TwoWritesOfOnePasswordDifferOnDisk) {
  MakeTab();
  tab_test::TestTab tab(&crypt_);
  ASSERT_EQ(tab.Open(path_), kQB7TabOk);
  ASSERT_EQ(tab.SetPassword("same"), 4);
  const std::string first = FileBytes();
  ASSERT_EQ(tab.SetPassword("same"), 4);
  const std::string second = FileBytes();
  // One seed in 32768 repeats; two repeats in a row would be a fault.
  if (first == second) {
    ASSERT_EQ(tab.SetPassword("same"), 4);
    EXPECT_NE(first, FileBytes());
  }
  std::string read;
  EXPECT_EQ(tab.GetPassword(&read), 4);
  EXPECT_EQ(read, "same");
}

// The client-id part is replaced with a sealed "C2", and `Open` still succeeds. The password was
// sealed while the client id was "C1", so reading it now must not give the old text. The return
// value of `GetPassword` is left unchecked; only the text is compared.
TEST_F(TabFileTest, APasswordDoesNotReadBackUnderAnotherClientId) {
  MakeTab("C1", "password");
  RawTab raw(FileBytes());
  const std::vector<uint8_t> other = SealBody(&crypt_, SealedKind::kText, "C2", "");
  const int client = raw.root().FindPart(kQB7TagClientId);
  raw.root().SetPartLength(client, static_cast<uint32_t>(other.size()));
  raw.root().WritePart(client, 0, other.data(), static_cast<uint32_t>(other.size()));
  SetFileBytes(raw.bytes());
  tab_test::TestTab tab(&crypt_);
  ASSERT_EQ(tab.Open(path_), kQB7TabOk);
  std::string read;
  tab.GetPassword(&read);
  EXPECT_NE(read, "password");
}

// `SetClientId` writes only once: the second call returns 0 and "C9" stays. Because the part was
// missing, it is inserted as the first root part, not appended.
TEST_F(TabFileTest, ClientIdIsWrittenOnceAndInsertedInFrontWhenMissing) {
  MakeTab("", "");
  RawTab raw(FileBytes());
  raw.root().Remove(raw.root().FindPart(kQB7TagClientId));
  SetFileBytes(raw.bytes());
  tab_test::TestTab tab(&crypt_);
  ASSERT_EQ(tab.Open(path_), kQB7TabOk);
  EXPECT_EQ(tab.SetClientId("C9"), 2);
  EXPECT_EQ(tab.SetClientId("C10"), 0);
  std::string read;
  EXPECT_EQ(tab.GetClientId(&read), 2);
  EXPECT_EQ(read, "C9");
  RawTab after(FileBytes());
  EXPECT_EQ(after.Tags(after.root()).front(), "QBCL");
}

// The display data holds zero bytes, so it must round-trip by its length, 6, not by a terminator.
TEST_F(TabFileTest, DisplayDataRoundTrips) {
  MakeTab();
  tab_test::TestTab tab(&crypt_);
  ASSERT_EQ(tab.Open(path_), kQB7TabOk);
  const std::vector<uint8_t> data = {0, 1, 2, 255, 0, 7};
  EXPECT_EQ(tab.SetDisplayData(data.data(), 6), 6);
  std::vector<uint8_t> read;
  EXPECT_EQ(tab.GetDisplayData(&read), 6);
  EXPECT_EQ(read, data);
}

// A full item's record parts appear in this fixed order: PATH, PAGE, LAST, REGI, PASS, SPAN, _DIB,
// STAT, CACH, QB7L, SCHE, FLAG, TITL.
TEST_F(TabFileTest, ItemRoundTripsWithEveryField) {
  MakeTab();
  tab_test::TestTab tab(&crypt_);
  ASSERT_EQ(tab.Open(path_), kQB7TabOk);
  CQB7Obj item = FullItem("http://example.com/item.jpg");
  ASSERT_EQ(tab.AddItem(&item), 0);

  RawTab raw(FileBytes());
  CDividePartFile& record = raw.Child(raw.Nested(kQB7TagItems), 0);
  EXPECT_EQ(raw.Tags(record),
            (std::vector<std::string>{"PATH", "PAGE", "LAST", "REGI", "PASS", "SPAN", "_DIB", "STAT",
                                      "CACH", "QB7L", "SCHE", "FLAG", "TITL"}));

  CQB7Obj read;
  read.SetMask(kQB7ObjAll);
  ASSERT_EQ(tab.ReadItem(0, &read, kQB7ObjAll), 0);
  EXPECT_STREQ(read.GetPath(), "http://example.com/item.jpg");
  EXPECT_STREQ(read.GetUrlPag(), "http://example.com/page.html");
  EXPECT_EQ(read.GetLastTime(), 1700000000);
  EXPECT_EQ(read.GetRegisterTime(), 1600000000);
  EXPECT_STREQ(read.GetPass(), "secret");
  EXPECT_EQ(read.GetUpdateSpan(), 3600u);
  uint32_t size = 0;
  const uint8_t* picture = read.GetPicture(&size);
  ASSERT_EQ(size, 6u);
  EXPECT_EQ(std::memcmp(picture, "\xFF\xD8\xFF\xD9\x00\x7F", 6), 0);
  EXPECT_EQ(read.GetStatus(), CQB7Obj::kNew);
  EXPECT_EQ(read.GetLinks(),
            (std::vector<std::string>{"http://example.com/a.jpg", "http://example.com/b.jpg"}));
  EXPECT_STREQ(read.GetLastQB7(), "item-data-1");
  EXPECT_EQ(read.GetFlag(), 0x101u);
  long time = 0;
  EXPECT_TRUE(read.GetScheduleLast(1, &time));
  EXPECT_EQ(time, 1700000100);
  EXPECT_TRUE(read.GetScheduleLast(2, &time));
  EXPECT_EQ(time, kQB7NoTime);
  EXPECT_STREQ(read.GetTitle(), "Title");
}

// A field is read only when it is set both in the asked mask and in the reading object's own mask;
// fields not read keep their earlier values. For example, asking for LastTime|Path with a record
// mask of LastTime reads only the last time; the path stays null and the register time stays 5. No
// case has the picture in both masks, so it always stays null.
TEST_F(TabFileTest, ReadingTakesTheMaskAndTheRecordsOwnMask) {
  MakeTab();
  tab_test::TestTab tab(&crypt_);
  ASSERT_EQ(tab.Open(path_), kQB7TabOk);
  CQB7Obj item = FullItem("http://example.com/item.jpg");
  ASSERT_EQ(tab.AddItem(&item), 0);
  struct Case {
    uint32_t asked, record_mask;
    bool path, title, last, regi;
  } cases[] = {
      {kQB7ObjPath, kQB7ObjAll, true, false, false, false},
      {kQB7ObjAll, 0, false, false, false, false},
      {kQB7ObjAll, kQB7ObjTitle | kQB7ObjRegisterTime, false, true, false, true},
      {kQB7ObjLastTime | kQB7ObjPath, kQB7ObjLastTime, false, false, true, false},
  };
  for (const Case& c : cases) {
    // Packs both masks into one number for the trace, the asked mask above the record mask.
    SCOPED_TRACE(c.asked * 65536 + c.record_mask);
    CQB7Obj read;
    read.SetMask(c.record_mask);
    read.SetRegisterTime(5);
    ASSERT_EQ(tab.ReadItem(0, &read, c.asked), 0);
    EXPECT_EQ(read.GetPath() != nullptr, c.path);
    EXPECT_EQ(read.GetTitle() != nullptr, c.title);
    EXPECT_EQ(read.GetLastTime() != kQB7NoTime, c.last);
    EXPECT_EQ(read.GetRegisterTime(), c.regi ? 1600000000 : 5);
    EXPECT_EQ(read.GetPicture(nullptr), nullptr);
  }
}

TEST_F(TabFileTest, TheSameLinkTwiceIsRefused) {
  MakeTab();
  tab_test::TestTab tab(&crypt_);
  ASSERT_EQ(tab.Open(path_), kQB7TabOk);
  CQB7Obj item;
  item.Init("http://example.com/x.jpg", nullptr, CQB7Obj::kNew);
  ASSERT_EQ(tab.AddItem(&item), 0);
  CQB7Obj again;
  again.Init("HTTP://example.com/x.jpg", nullptr, CQB7Obj::kNew);
  EXPECT_EQ(tab.AddItem(&again), kQB7TabDuplicate);
  CQB7Obj other_case;
  other_case.Init("http://example.com/X.jpg", nullptr, CQB7Obj::kNew);
  EXPECT_EQ(tab.AddItem(&other_case), 1);
  EXPECT_EQ(tab.GetItemCount(), 2);
  EXPECT_EQ(tab.FindItem("Http://example.com/X.jpg"), 1);
  EXPECT_EQ(tab.FindItem("http://example.com/none"), kQB7TabNotFound);
}

// `UpdateItem` finds the item by its path under the same scheme-case rule and rewrites only the
// masked fields. Path in the mask does not change the stored path, which keeps its lowercase
// scheme. The picture is not in the mask, so it keeps its six bytes. The update returns the item's
// index.
TEST_F(TabFileTest, UpdateRewritesTheMaskedFieldsButThePath) {
  MakeTab();
  tab_test::TestTab tab(&crypt_);
  ASSERT_EQ(tab.Open(path_), kQB7TabOk);
  CQB7Obj item = FullItem("http://example.com/item.jpg");
  ASSERT_EQ(tab.AddItem(&item), 0);
  CQB7Obj second = FullItem("http://example.com/second.jpg");
  ASSERT_EQ(tab.AddItem(&second), 1);

  CQB7Obj change = FullItem("HTTP://example.com/second.jpg");
  change.SetTitle("A much longer title than before, so that the part grows");
  change.SetFlag(0);
  change.SetPicture("abc", 3);
  ASSERT_EQ(tab.UpdateItem(&change, kQB7ObjTitle | kQB7ObjFlag | kQB7ObjPath), 1);

  CQB7Obj read;
  read.SetMask(kQB7ObjAll);
  ASSERT_EQ(tab.ReadItem(1, &read, kQB7ObjAll), 1);
  EXPECT_STREQ(read.GetPath(), "http://example.com/second.jpg");
  EXPECT_STREQ(read.GetTitle(), "A much longer title than before, so that the part grows");
  EXPECT_EQ(read.GetFlag(), 0u);
  uint32_t size = 0;
  read.GetPicture(&size);
  EXPECT_EQ(size, 6u);
  CQB7Obj first;
  first.SetMask(kQB7ObjAll);
  ASSERT_EQ(tab.ReadItem(0, &first, kQB7ObjAll), 0);
  EXPECT_STREQ(first.GetTitle(), "Title");

  // The missing item is refused with `kQB7TabNotFound`. After item 0 is removed, the second item
  // moves down to index 0.
  CQB7Obj missing;
  missing.Init("http://example.com/none", nullptr, CQB7Obj::kIdle);
  EXPECT_EQ(tab.UpdateItem(&missing, kQB7ObjAll), kQB7TabNotFound);
  EXPECT_EQ(tab.RemoveItem(0), kQB7TabOk);
  EXPECT_EQ(tab.FindItem("http://example.com/second.jpg"), 0);
}

// Builds an item container by hand from (tag, body) pairs and puts it in place of item 0.
class RawItemTest : public TabFileTest {
 protected:
  // Makes a tab with one placeholder item, swaps its record for a new item container holding
  // `parts` in the given order, then reopens and reads item 0 with every mask bit. The last time
  // is preset to 12345 so a field left unread can be seen. `MakeTab` creates the file and `Create`
  // refuses an existing one, so loops that call this remove `path_` after each call.
  CQB7Obj ReadRaw(const std::vector<std::pair<uint32_t, std::vector<uint8_t>>>& parts) {
    MakeTab();
    {
      tab_test::TestTab tab(&crypt_);
      EXPECT_EQ(tab.Open(path_), kQB7TabOk);
      CQB7Obj item;
      item.Init("placeholder", nullptr, CQB7Obj::kIdle);
      EXPECT_EQ(tab.AddItem(&item), 0);
    }
    RawTab raw(FileBytes());
    CDividePartFile& record = raw.Child(raw.Nested(kQB7TagItems), 0);
    // `Close` and `Create` on the same record leave an empty item container in place of the
    // placeholder's parts.
    record.Close();
    record.Create(kQB7TagItem);
    for (const auto& [tag, body] : parts) {
      // An empty body inserts a zero-length part and skips the write.
      const int index = record.Insert(-1, tag, static_cast<uint32_t>(body.size()));
      if (!body.empty()) record.WritePart(index, 0, body.data(), static_cast<uint32_t>(body.size()));
    }
    SetFileBytes(raw.bytes());
    tab_test::TestTab tab(&crypt_);
    EXPECT_EQ(tab.Open(path_), kQB7TabOk);
    CQB7Obj read;
    read.SetMask(kQB7ObjAll);
    read.SetLastTime(12345);
    last_result_ = tab.ReadItem(0, &read, kQB7ObjAll);
    last_code_ = tab.LastCode();
    return read;
  }
  // Sealed under "C1", the client id `MakeTab` gives the tab, so the tab unseals these bodies as
  // its own.
  std::vector<uint8_t> Sealed(std::string_view text, SealedKind kind = SealedKind::kText) {
    return SealBody(&crypt_, kind, text, "C1");
  }
  // Lays out each value as a little-endian word: {4, 1234} becomes 04 00 00 00 D2 04 00 00.
  static std::vector<uint8_t> Words(std::initializer_list<uint32_t> words) {
    std::vector<uint8_t> bytes(words.size() * 4);
    size_t at = 0;
    for (uint32_t word : words) {
      byte_order::StoreLE32(bytes.data() + at, word);
      at += 4;
    }
    return bytes;
  }
  int last_result_ = 0;
  int32_t last_code_ = 0;
};

// The unknown ZZZZ part is skipped, an empty PAGE leaves the page link null, and an empty STAT
// reads as `kIdle`.
TEST_F(RawItemTest, ReadersTakeAnyOrderAndPassOverUnknownTags) {
  const CQB7Obj read = ReadRaw({{DividePartTag("TITL"), Sealed("t")},
                                {DividePartTag("ZZZZ"), Bytes("junk")},
                                {DividePartTag("PAGE"), {}},
                                {DividePartTag("PATH"), Sealed("http://x/")},
                                {DividePartTag("STAT"), {}}});
  ASSERT_EQ(last_result_, 0);
  EXPECT_STREQ(read.GetTitle(), "t");
  EXPECT_STREQ(read.GetPath(), "http://x/");
  EXPECT_EQ(read.GetUrlPag(), nullptr);
  EXPECT_EQ(read.GetStatus(), CQB7Obj::kIdle);
  EXPECT_EQ(read.GetLastTime(), 12345);  // no LAST part: left as it was
}

// A time body is a size word that must be 4, followed by the value. A size of 8, an empty body or
// a missing value all read as `kQB7NoTime`, and so does the value 0xFFFFFFFF. The value 0x80000000
// reads as 2147483648, so the word is taken as unsigned. LAST and REGI follow the same rule.
TEST_F(RawItemTest, TimesReadAsNeverUnlessTheSizeWordIsFour) {
  struct Case {
    std::vector<uint8_t> body;
    long time;
  } cases[] = {
      {Words({8, 1234, 0}), kQB7NoTime},
      {{}, kQB7NoTime},
      {Words({4}), kQB7NoTime},
      {Words({4, 1234}), 1234},
      {Words({4, 0xFFFFFFFFu}), kQB7NoTime},
      {Words({4, 0x80000000u}), 2147483648L},  // past 2038
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.time);
    const CQB7Obj read = ReadRaw({{DividePartTag("LAST"), c.body}, {DividePartTag("REGI"), c.body}});
    ASSERT_EQ(last_result_, 0);
    EXPECT_EQ(read.GetLastTime(), c.time);
    EXPECT_EQ(read.GetRegisterTime(), c.time);
    std::filesystem::remove(path_);
  }
}

// The link payload is a count word, then for each link a length word followed by its bytes. It
// must be used up exactly. {2,1}"a" followed by {2}"bc" gives two links. Lengths that run past the
// end, a byte left over, too few entries, or a huge count all give no links at all.
TEST_F(RawItemTest, LinksThatDoNotFitExactlyReadAsEmpty) {
  auto payload = [](std::initializer_list<uint32_t> words, std::string_view tail) {
    std::string bytes(words.size() * 4, '\0');
    size_t at = 0;
    for (uint32_t word : words) {
      byte_order::StoreLE32(reinterpret_cast<uint8_t*>(bytes.data()) + at, word);
      at += 4;
    }
    return bytes + std::string(tail);
  };
  struct Case {
    std::string payload;
    std::vector<std::string> links;
  } cases[] = {
      {payload({2, 1}, "a") + payload({2}, "bc"), {"a", "bc"}},
      {payload({2, 1}, "a") + payload({3}, "bc"), {}},     // runs past the payload
      {payload({1, 1}, "ab"), {}},                         // a byte left over
      {payload({2, 1}, "a"), {}},                          // too few entries
      {payload({0}, ""), {}},
      {payload({0xFFFFFFFFu, 0xFFFFFFF0u}, "x"), {}},
  };
  for (const Case& c : cases) {
    const CQB7Obj read = ReadRaw({{DividePartTag("CACH"), Sealed(c.payload, SealedKind::kBytes)}});
    ASSERT_EQ(last_result_, 0);
    EXPECT_EQ(read.GetLinks(), c.links);
    std::filesystem::remove(path_);
  }
}

// A body too short to unseal fails the whole read with a negative result and `kSealedShort` as the
// last code.
TEST_F(RawItemTest, DamagedSealedBodies) {
  // Five bytes cannot be read whole: code 14.
  ReadRaw({{DividePartTag("TITL"), Bytes("12345")}});
  EXPECT_LT(last_result_, 0);
  EXPECT_EQ(last_code_, CDividePartException::kSealedShort);
  std::filesystem::remove(path_);

  // Length words out of range read as absent.
  for (int32_t n : {-1, 257, 0x7FFFFFFF}) {
    SCOPED_TRACE(n);
    // The block is sealed by hand so that its first word, the payload length, can be set. For a
    // 260-byte block only 0 to 256 is accepted, so -1, 257 and 0x7FFFFFFF make the title absent.
    // The read still returns 0 and PATH still reads.
    std::vector<uint8_t> block(260, 'q');
    byte_order::StoreLE32(block.data(), static_cast<uint32_t>(n));
    std::vector<uint8_t> body(4, 0);
    byte_order::StoreLE32(body.data(), 77);
    ASSERT_TRUE(crypt_.Encrypt("00000000077", "C1", "", block.data(), 260));
    body.insert(body.end(), block.begin(), block.end());
    const CQB7Obj read = ReadRaw({{DividePartTag("TITL"), body}, {DividePartTag("PATH"), Sealed("p")}});
    EXPECT_EQ(last_result_, 0);
    EXPECT_EQ(read.GetTitle(), nullptr);
    EXPECT_STREQ(read.GetPath(), "p");
    std::filesystem::remove(path_);
  }
}

// The file holds an item and an action, so its prefixes cut through each kind of nested container.
// Each prefix from length zero up to one byte short must fail to open, and the whole file must
// open again afterwards.
TEST_F(TabFileTest, EveryPrefixOfATabFailsCleanly) {
  MakeTab();
  {
    tab_test::TestTab tab(&crypt_);
    ASSERT_EQ(tab.Open(path_), kQB7TabOk);
    CQB7Obj item = FullItem("http://example.com/item.jpg");
    ASSERT_EQ(tab.AddItem(&item), 0);
    CQB7MA action;
    action.path = "http://example.com/item.jpg";
    ASSERT_EQ(tab.AddAction(action, -1), 0);
  }
  const std::string whole = FileBytes();
  for (size_t length = 0; length < whole.size(); ++length) {
    SetFileBytes(whole.substr(0, length));
    tab_test::TestTab tab(&crypt_);
    ASSERT_NE(tab.Open(path_), kQB7TabOk) << length;
  }
  SetFileBytes(whole);
  tab_test::TestTab tab(&crypt_);
  EXPECT_EQ(tab.Open(path_), kQB7TabOk);
}

// The second argument of `AddAction` is the position: -1 and 99 both append, so 99 past the end
// returns index 1, while 0 puts the action in front. The return is the index where it landed, so
// the queue ends up c, a, b.
TEST_F(TabFileTest, MenuActionsKeepQueueOrder) {
  MakeTab();
  tab_test::TestTab tab(&crypt_);
  ASSERT_EQ(tab.Open(path_), kQB7TabOk);
  auto action = [](const char* path, const char* data, CQB7MA::Type type, uint32_t flag) {
    CQB7MA a;
    a.path = path;
    a.data = data;
    a.type = type;
    a.flag = flag;
    a.cookie = "cookie";
    return a;
  };
  EXPECT_EQ(tab.AddAction(action("http://a/", "http://a/", CQB7MA::kNewItem, 64), -1), 0);
  EXPECT_EQ(tab.AddAction(action("http://b/", "1,2", CQB7MA::kMenuCommand, 7), 99), 1);
  EXPECT_EQ(tab.AddAction(action("http://c/", "", CQB7MA::kRefresh, 10), 0), 0);
  EXPECT_EQ(tab.GetActionCount(), 3);

  // Record 0 is now action c, whose data is empty, yet it still has a DATA part.
  RawTab raw(FileBytes());
  CDividePartFile& record = raw.Child(raw.Nested(kQB7TagActions), 0);
  EXPECT_EQ(raw.Tags(record), (std::vector<std::string>{"PATH", "DATA", "TYPE", "COOK", "FLAG"}));

  const char* order[] = {"http://c/", "http://a/", "http://b/"};
  for (int i = 0; i < 3; ++i) {
    CQB7MA read;
    ASSERT_EQ(tab.ReadAction(i, &read), i);
    EXPECT_EQ(read.path, order[i]);
    EXPECT_EQ(read.cookie, "cookie");
  }
  CQB7MA read;
  ASSERT_EQ(tab.ReadAction(2, &read), 2);
  EXPECT_EQ(read.data, "1,2");
  EXPECT_EQ(read.type, CQB7MA::kMenuCommand);
  EXPECT_EQ(read.flag, 7u);
  EXPECT_EQ(tab.ReadAction(3, &read), kQB7TabNotFound);

  // `RemoveActions` matches the path under the same scheme-case rule and returns how many it
  // removed. `RemoveAction(0)` then drops c, leaving b first.
  EXPECT_EQ(tab.RemoveActions("HTTP://a/"), 1);
  EXPECT_EQ(tab.GetActionCount(), 2);
  EXPECT_EQ(tab.RemoveAction(0), kQB7TabOk);
  ASSERT_EQ(tab.ReadAction(0, &read), 0);
  EXPECT_EQ(read.path, "http://b/");
}

// Between `BeginChange` and `EndChange` the tab shows its changes, such as an item count of 1, but
// the file bytes stay the same. `EndChange(false)` drops them all. `EndChange(true)` keeps the
// steps that succeeded even when another step inside failed.
TEST_F(TabFileTest, AChangeThatIsDroppedLeavesTheFileAsItWas) {
  MakeTab();
  tab_test::TestTab tab(&crypt_);
  ASSERT_EQ(tab.Open(path_), kQB7TabOk);
  const std::string before = FileBytes();
  ASSERT_EQ(tab.BeginChange(), kQB7TabOk);
  CQB7Obj item = FullItem("http://example.com/item.jpg");
  EXPECT_EQ(tab.AddItem(&item), 0);
  EXPECT_EQ(tab.SetPassword("changed"), 7);
  EXPECT_EQ(tab.GetItemCount(), 1);
  EXPECT_EQ(FileBytes(), before);  // nothing reaches the file before the end
  ASSERT_EQ(tab.EndChange(false), kQB7TabOk);
  EXPECT_EQ(FileBytes(), before);
  EXPECT_EQ(tab.GetItemCount(), 0);

  ASSERT_EQ(tab.BeginChange(), kQB7TabOk);
  EXPECT_EQ(tab.AddItem(&item), 0);
  EXPECT_EQ(tab.AddItem(&item), kQB7TabDuplicate);  // a failed step inside keeps the rest
  ASSERT_EQ(tab.EndChange(true), kQB7TabOk);
  EXPECT_EQ(tab.GetItemCount(), 1);
}

}  // namespace
