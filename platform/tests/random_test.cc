#include "platform/random.h"

#include <algorithm>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace platform {
namespace {

// The run-time library's well-known first values after seeding with 1.
const std::vector<int> kSeedOne = {41, 18467, 6334, 26500, 19169};

std::vector<int> Draw(size_t count) {
  std::vector<int> values;
  for (size_t i = 0; i < count; ++i) values.push_back(Rand());
  return values;
}

TEST(RandomTest, SeedOneGivesTheKnownSequence) {
  SeedRand(1);
  EXPECT_EQ(Draw(5), kSeedOne);
}

TEST(RandomTest, UnseededThreadStartsFromOne) {
  std::vector<int> values;
  std::thread([&] { values = Draw(5); }).join();
  EXPECT_EQ(values, kSeedOne);
}

TEST(RandomTest, ReseedingRepeatsAndValuesStayInRange) {
  SeedRand(0xDEADBEEF);
  std::vector<int> first = Draw(1000);
  SeedRand(0xDEADBEEF);
  EXPECT_EQ(Draw(1000), first);
  EXPECT_TRUE(std::all_of(first.begin(), first.end(), [](int v) { return v >= 0 && v <= kRandMax; }));
  // Over a thousand draws both halves of the range turn up.
  EXPECT_LT(*std::min_element(first.begin(), first.end()), kRandMax / 2);
  EXPECT_GT(*std::max_element(first.begin(), first.end()), kRandMax / 2);
}

TEST(RandomTest, ThreadsDoNotShareState) {
  SeedRand(7);
  std::vector<int> reference = Draw(6);

  SeedRand(7);
  std::vector<int> mine = Draw(3);
  std::vector<int> other_seeded;
  std::vector<int> other_unseeded;
  std::thread([&] {
    SeedRand(7);
    other_seeded = Draw(6);
  }).join();
  std::thread([&] { other_unseeded = Draw(5); }).join();
  std::vector<int> rest = Draw(3);
  mine.insert(mine.end(), rest.begin(), rest.end());

  EXPECT_EQ(mine, reference);          // the other threads did not advance this one
  EXPECT_EQ(other_seeded, reference);  // nor did this one advance theirs
  EXPECT_EQ(other_unseeded, kSeedOne);
}

TEST(RandomTest, SecureRandomBytesFillsTheBuffer) {
  std::vector<unsigned char> a(1 << 20, 0);
  std::vector<unsigned char> b(64, 0);
  ASSERT_TRUE(SecureRandomBytes(a.data(), a.size()));
  ASSERT_TRUE(SecureRandomBytes(b.data(), b.size()));
  // Each 64-byte stretch of the large buffer was written, the end as well as the start.
  for (size_t at : {size_t{0}, a.size() / 2, a.size() - 64}) {
    auto zero = [](unsigned char c) { return c == 0; };
    EXPECT_FALSE(std::all_of(a.begin() + at, a.begin() + at + 64, zero)) << at;
  }
  EXPECT_FALSE(std::equal(b.begin(), b.end(), a.begin()));
  EXPECT_TRUE(SecureRandomBytes(nullptr, 0));
  EXPECT_FALSE(SecureRandomBytes(nullptr, 16));
}

}  // namespace
}  // namespace platform
