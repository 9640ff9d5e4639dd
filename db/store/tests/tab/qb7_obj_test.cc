// The item record's list operations and the one link-equality rule.
#include "store/qb7_obj.h"

#include <gtest/gtest.h>

#include "store/link_equal.h"

namespace {

// AddLink is refused until the kQB7ObjLinks bit is in the mask. A duplicate returns true but adds
// nothing. Removing the last link also releases the list's storage, and removing an absent link
// returns false.
TEST(QB7ObjTest, AddLinkTwiceKeepsOneEntryAndRemovingItEmptiesTheList) {
  CQB7Obj item;
  EXPECT_FALSE(item.AddLink("http://a/"));  // no links bit
  item.SetMask(kQB7ObjLinks);
  EXPECT_TRUE(item.AddLink("http://a/"));
  EXPECT_TRUE(item.AddLink("http://a/"));
  EXPECT_EQ(item.GetLinks().size(), 1u);
  EXPECT_TRUE(item.IsLink("http://a/"));
  EXPECT_FALSE(item.IsLink("HTTP://a/"));  // list entries are equal only byte for byte
  EXPECT_TRUE(item.RemoveLink("http://a/"));
  EXPECT_TRUE(item.GetLinks().empty());
  EXPECT_EQ(item.GetLinks().capacity(), 0u);
  EXPECT_FALSE(item.RemoveLink("http://a/"));
}

// Every call fails until kQB7ObjSchedule is set. Setting a key that is already there replaces its
// time, so the list keeps one pair per key.
TEST(QB7ObjTest, ScheduleLastKeepsOnePairPerKey) {
  CQB7Obj item;
  long time = 0;
  EXPECT_FALSE(item.SetScheduleLast(7, 100));
  EXPECT_FALSE(item.GetScheduleLast(7, &time));
  EXPECT_FALSE(item.RemoveScheduleLast(7));
  item.SetMask(kQB7ObjSchedule);
  EXPECT_TRUE(item.SetScheduleLast(7, 100));
  EXPECT_TRUE(item.SetScheduleLast(7, 200));
  ASSERT_EQ(item.GetScheduleLastList().size(), 1u);
  EXPECT_TRUE(item.GetScheduleLast(7, &time));
  EXPECT_EQ(time, 200);
  EXPECT_FALSE(item.GetScheduleLast(8, &time));
  EXPECT_TRUE(item.RemoveScheduleLast(7));
  EXPECT_TRUE(item.GetScheduleLastList().empty());
}

TEST(QB7ObjTest, ScheduleLastPayloadStopsAtItsEnd) {
  CQB7Obj item;
  item.SetMask(kQB7ObjSchedule);
  // 3000000000 is beyond a signed 32-bit value, so the round trip shows the time is not cut to 32
  // bits.
  item.SetScheduleLast(1, 3000000000L);  // past 2038
  item.SetScheduleLast(2, kQB7NoTime);
  const std::string payload = item.EncodeScheduleLast();
  // Two pairs encode to 20 bytes.
  ASSERT_EQ(payload.size(), 20u);
  CQB7Obj read;
  read.SetMask(kQB7ObjSchedule);
  read.DecodeScheduleLast(payload);
  EXPECT_EQ(read.GetScheduleLastList(), item.GetScheduleLastList());
  // A count that promises more pairs than the payload holds.
  read.DecodeScheduleLast(payload.substr(0, 16));
  EXPECT_EQ(read.GetScheduleLastList().size(), 1u);
}

// A null path returns 0 and changes nothing. A path returns 1 and resets pass, span, times and
// page, leaving the mask as Path, Page and Status only.
TEST(QB7ObjTest, InitWithoutAPathChangesNothing) {
  CQB7Obj item;
  item.SetMask(kQB7ObjTitle);
  item.SetTitle("t");
  EXPECT_EQ(item.Init(nullptr, "page", CQB7Obj::kNew), 0);
  EXPECT_EQ(item.GetMask(), kQB7ObjTitle);
  EXPECT_EQ(item.GetPath(), nullptr);

  item.SetPass("p");
  item.SetUpdateSpan(5);
  item.SetLastTime(9);
  EXPECT_EQ(item.Init("http://x/", nullptr, CQB7Obj::kMadeByAdd), 1);
  EXPECT_EQ(item.GetMask(), kQB7ObjPath | kQB7ObjPage | kQB7ObjStatus);
  EXPECT_STREQ(item.GetPath(), "http://x/");
  EXPECT_EQ(item.GetUrlPag(), nullptr);
  EXPECT_EQ(item.GetPass(), nullptr);
  EXPECT_EQ(item.GetUpdateSpan(), 0u);
  EXPECT_EQ(item.GetLastTime(), kQB7NoTime);
  EXPECT_EQ(item.GetRegisterTime(), kQB7NoTime);
  EXPECT_EQ(item.GetStatus(), CQB7Obj::kMadeByAdd);
}

// Each pair is checked both ways, so the rule must be symmetric. Only the scheme ignores case;
// everything after it, and any text without a scheme, must match byte for byte. Two empty strings
// are equal.
TEST(LinkEqualTest, SchemeWithoutCaseTheRestExactly) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"http://example.com/A", "http://example.com/A", true},
      {"HTTP://example.com/A", "http://example.com/A", true},
      {"hTtPs://x/", "HTTPS://x/", true},
      {"http://Example.com/A", "http://example.com/A", false},
      {"http://example.com/A", "http://example.com/a", false},
      {"http://x/", "https://x/", false},
      {"/home/u/Pic.jpg", "/home/u/pic.jpg", false},  // paths are case-sensitive
      {"/home/u/pic.jpg", "/home/u/pic.jpg", true},
      {"file://x", "/x", false},
      {"", "", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QB7LinkEqual(c.a, c.b), c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(QB7LinkEqual(c.b, c.a), c.equal) << c.b << " vs " << c.a;
  }
}

}  // namespace
