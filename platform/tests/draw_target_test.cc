/*
 * Tests SoftwareDrawTarget: the stretch-mode setter answering the old mode, and nearest-pixel
 * stretching onto a background. It also covers mirrored, clipped, empty and off-target rectangles,
 * refusal of unusable images, and NearestSourceIndex on its own.
 */
#include "platform/draw_target.h"

#include <vector>

#include <gtest/gtest.h>

namespace platform {
namespace {

// A 2 x 2 picture: red green / blue white.
const uint32_t kQuad[] = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF};
// Stride equals width, so the four values are two packed rows.
const Image32 kQuadImage{kQuad, 2, 2, 2};

TEST(DrawTargetTest, StretchModeAnswersThePreviousOne) {
  SoftwareDrawTarget target(4, 4);
  // A new target starts in kBlackOnWhite.
  EXPECT_EQ(target.SetStretchMode(StretchMode::kColorOnColor), StretchMode::kBlackOnWhite);
  EXPECT_EQ(target.SetStretchMode(StretchMode::kHalftone), StretchMode::kColorOnColor);
  EXPECT_EQ(target.stretch_mode(), StretchMode::kHalftone);
}

TEST(DrawTargetTest, StretchesByNearestPixel) {
  SoftwareDrawTarget target(6, 6, 0x123456);
  ASSERT_TRUE(target.StretchImage(kQuadImage, Rect{1, 1, 5, 5}));
  // Each source pixel covers a 2 x 2 square of the destination.
  const uint32_t expected[4][4] = {{0xFF0000, 0xFF0000, 0x00FF00, 0x00FF00},
                                   {0xFF0000, 0xFF0000, 0x00FF00, 0x00FF00},
                                   {0x0000FF, 0x0000FF, 0xFFFFFF, 0xFFFFFF},
                                   {0x0000FF, 0x0000FF, 0xFFFFFF, 0xFFFFFF}};
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) EXPECT_EQ(target.Pixel(x + 1, y + 1), expected[y][x]) << x << "," << y;
  // Rows 0 and 5 and column 0 lie outside Rect{1,1,5,5} and keep the background.
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(target.Pixel(i, 0), 0x123456u);
    EXPECT_EQ(target.Pixel(0, i), 0x123456u);
    EXPECT_EQ(target.Pixel(i, 5), 0x123456u);
  }
}

TEST(DrawTargetTest, MirroredClippedAndEmptyRectangles) {
  SoftwareDrawTarget target(2, 2, 0);
  // Both axes are mirrored, so buffer (0,0) shows the source's bottom-right pixel, white.
  ASSERT_TRUE(target.StretchImage(kQuadImage, Rect{2, 2, 0, 0}));
  EXPECT_EQ(target.Pixel(0, 0), 0xFFFFFFu);
  EXPECT_EQ(target.Pixel(1, 0), 0x0000FFu);
  EXPECT_EQ(target.Pixel(0, 1), 0x00FF00u);
  EXPECT_EQ(target.Pixel(1, 1), 0xFF0000u);

  SoftwareDrawTarget clipped(2, 2, 0);
  // The destination spans 4 pixels from −1, so buffer x 0 is offset 1. NearestSourceIndex(1, 4, 2)
  // is 0 (the first case below), giving red; x 1 is offset 2, index 1.
  ASSERT_TRUE(clipped.StretchImage(kQuadImage, Rect{-1, -1, 3, 3}));
  EXPECT_EQ(clipped.Pixel(0, 0), 0xFF0000u);
  EXPECT_EQ(clipped.Pixel(1, 1), 0xFFFFFFu);

  SoftwareDrawTarget untouched(2, 2, 7);
  EXPECT_TRUE(untouched.StretchImage(kQuadImage, Rect{1, 1, 1, 2}));
  // Entirely outside the 2 x 2 buffer: success with nothing drawn, like the zero-width rectangle
  // before it.
  EXPECT_TRUE(untouched.StretchImage(kQuadImage, Rect{100, 100, 200, 200}));
  for (uint32_t pixel : untouched.pixels()) EXPECT_EQ(pixel, 7u);
}

TEST(DrawTargetTest, UnusableImagesAreRefused) {
  SoftwareDrawTarget target(2, 2);
  EXPECT_FALSE(target.StretchImage(Image32{nullptr, 2, 2, 2}, Rect{0, 0, 2, 2}));
  EXPECT_FALSE(target.StretchImage(Image32{kQuad, 0, 2, 2}, Rect{0, 0, 2, 2}));
  // Stride 1 is below the width 2, so rows would overlap.
  EXPECT_FALSE(target.StretchImage(Image32{kQuad, 2, 2, 1}, Rect{0, 0, 2, 2}));
}

TEST(DrawTargetTest, NearestSourceIndexShrinksAndGrows) {
  struct Case {
    int32_t length, source_length;
    std::vector<int32_t> expected;
  };
  // Shrinking by two picks the later pixel of each pair ({1, 3}), and one pixel taken from five is
  // the middle one, 2.
  const Case cases[] = {
      {4, 2, {0, 0, 1, 1}},
      {2, 4, {1, 3}},
      {3, 3, {0, 1, 2}},
      {1, 5, {2}},
      {5, 1, {0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    for (int32_t i = 0; i < c.length; ++i) {
      EXPECT_EQ(NearestSourceIndex(i, c.length, c.source_length), c.expected[static_cast<size_t>(i)])
          << c.length << " from " << c.source_length << " at " << i;
    }
  }
}

}  // namespace
}  // namespace platform
