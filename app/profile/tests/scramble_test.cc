#include "profile/scramble.h"

#include <gtest/gtest.h>

#include <vector>

namespace ovalin {
namespace {

struct ScrambleCase {
  std::vector<uint8_t> plain;
  std::vector<uint8_t> scrambled;
};

// Worked by hand: invert, then rotate the string right by three bits.
const ScrambleCase kCases[] = {
    {{0x00}, {0xFF}},
    {{0xF8}, {0xE0}},              // ~ = 0x07, rotated into the top bits
    {{0x01, 0x80}, {0xFF, 0xCF}},  // ~ = FE 7F -> the low bits of the last byte lead
    {{0x41, 0x42}, {0xB7, 0xD7}},  // "AB"
    {{0xFF, 0xFF, 0xFE}, {0x20, 0x00, 0x00}},
};

TEST(Scramble3Test, MatchesHandWorkedStrings) {
  for (const ScrambleCase& c : kCases) {
    std::vector<uint8_t> bytes = c.plain;
    Scramble3(bytes.data(), bytes.size());
    EXPECT_EQ(bytes, c.scrambled) << "plain of " << c.plain.size() << " bytes";
    Unscramble3(bytes.data(), bytes.size());
    EXPECT_EQ(bytes, c.plain);
  }
}

TEST(Scramble3Test, RoundTripsEveryLengthUsed) {
  for (size_t size : {0u, 1u, 4u, 16u, 268u}) {
    std::vector<uint8_t> plain(size);
    for (size_t i = 0; i < size; ++i) plain[i] = static_cast<uint8_t>(i * 37 + 11);
    std::vector<uint8_t> bytes = plain;
    Scramble3(bytes.data(), bytes.size());
    if (size > 0) {
      EXPECT_NE(bytes, plain) << size;
    }
    Unscramble3(bytes.data(), bytes.size());
    EXPECT_EQ(bytes, plain) << size;
  }
}

}  // namespace
}  // namespace ovalin
