/*
 * Checks UserProfile's fixed record: which field indices and text lengths SetField takes, where
 * each field's slot lies behind the 8-byte magic, and that rewriting a slot leaves none of its old
 * bytes behind.
 */
#include "profile/user_profile.h"

#include <gtest/gtest.h>

#include <string>

namespace ovalin {
namespace {

TEST(UserProfileTest, FieldLimits) {
  struct Case {
    int index;
    size_t length;
    bool accepted;
  };
  // Indices 0..20 take up to 511 bytes and 512 is refused, since each slot keeps a terminator; a
  // refused write must leave the earlier "old" text in place.
  const Case kCases[] = {
      {0, 0, true},    {0, 511, true},   {20, 511, true}, {12, 512, false},
      {12, 4000, false}, {-1, 3, false}, {21, 3, false},
  };
  for (const Case& c : kCases) {
    UserProfile profile;
    if (c.index >= 0 && c.index <= 20) {
      ASSERT_TRUE(profile.SetField(c.index, "old"));
    }
    const std::string text(c.length, 'x');
    EXPECT_EQ(profile.SetField(c.index, text), c.accepted) << c.index << "/" << c.length;
    if (c.index < 0 || c.index > 20) {
      EXPECT_EQ(profile.Field(c.index), "");
    } else {
      EXPECT_EQ(profile.Field(c.index), c.accepted ? text : "old") << c.index << "/" << c.length;
    }
  }
}

TEST(UserProfileTest, FieldsKeepTheirSlotsAndTheMagicSitsInFront) {
  UserProfile profile;
  EXPECT_FALSE(profile.HasMagic());
  for (int i = 0; i < kProfileFieldCount; ++i) {
    ASSERT_TRUE(profile.SetField(i, std::string(511, static_cast<char>('a' + i))));
  }
  profile.SetMagic();
  EXPECT_TRUE(profile.HasMagic());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(profile.record().data()), 8), "DATADATA");
  for (int i = 0; i < kProfileFieldCount; ++i) {
    EXPECT_EQ(profile.Field(i), std::string(511, static_cast<char>('a' + i))) << i;
    // Each slot keeps its terminator, so a full field never runs into the next.
    EXPECT_EQ(profile.record()[8 + i * 512 + 511], 0) << i;
  }
  // Slot i starts at 8 + i * 512, so field 12 begins at 8 + 6144 = 6152.
  EXPECT_EQ(profile.record()[8 + 12 * 512], 'a' + 12);  // the client id at 6152
}

TEST(UserProfileTest, AShorterTextClearsTheRestOfItsSlot) {
  UserProfile profile;
  ASSERT_TRUE(profile.SetField(2, "longer@example.jp"));
  ASSERT_TRUE(profile.SetField(2, "a@b"));
  EXPECT_EQ(profile.Field(2), "a@b");
  // "a@b" puts its terminator at offset 3; offset 4 held the 'e' of the longer text, so a zero
  // there shows the slot's tail was cleared.
  EXPECT_EQ(profile.record()[8 + 2 * 512 + 4], 0);
}

}  // namespace
}  // namespace ovalin
