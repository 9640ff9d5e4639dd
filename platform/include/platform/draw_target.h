// Drawing targets: where a picture is painted. The program implements DrawTarget over its
// window painter; SoftwareDrawTarget is an in-memory surface of 32-bit RGB pixels (for printing
// into a buffer, and for tests).
#ifndef OVALIN_PLATFORM_DRAW_TARGET_H_
#define OVALIN_PLATFORM_DRAW_TARGET_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace platform {

// A rectangle in target coordinates; right and bottom are exclusive.
struct Rect {
  int32_t left;
  int32_t top;
  int32_t right;
  int32_t bottom;
};

// How stretching treats pixels. kColorOnColor drops or repeats whole rows and columns (nearest
// pixel, no blending); kHalftone may average.
enum class StretchMode : int32_t {
  kBlackOnWhite = 1,
  kWhiteOnBlack = 2,
  kColorOnColor = 3,
  kHalftone = 4,
};

// A picture to paint: pixels 0x00RRGGBB, top row first, `stride` pixels from row to row.
struct Image32 {
  const uint32_t* pixels;
  int32_t width;
  int32_t height;
  int32_t stride;
};

// The source pixel that destination pixel `index` of `length` shows, stretching `source_length`
// pixels over `length` (both > 0): the pixel under the destination pixel's centre. One rule for
// every nearest-pixel stretch, so that a stretch drawn and a stretch computed agree.
inline int32_t NearestSourceIndex(int32_t index, int32_t length, int32_t source_length) {
  return static_cast<int32_t>((2 * static_cast<int64_t>(index) + 1) * source_length /
                              (2 * static_cast<int64_t>(length)));
}

// A surface to paint on. Used by one thread at a time.
class DrawTarget {
 public:
  virtual ~DrawTarget() = default;

  // Sets the stretch mode and answers the previous one.
  virtual StretchMode SetStretchMode(StretchMode mode) = 0;
  // Paints `image` stretched over `destination`. A destination with right < left (bottom < top)
  // mirrors the picture horizontally (vertically); an empty one paints nothing. Parts outside
  // the surface are clipped. False when the image is unusable or the target cannot paint.
  virtual bool StretchImage(const Image32& image, const Rect& destination) = 0;
};

// An in-memory surface of width x height pixels 0x00RRGGBB, top row first, filled with
// `background`. Stretches by nearest pixel in every mode.
class SoftwareDrawTarget final : public DrawTarget {
 public:
  SoftwareDrawTarget(int32_t width, int32_t height, uint32_t background = 0);

  StretchMode SetStretchMode(StretchMode mode) override;
  bool StretchImage(const Image32& image, const Rect& destination) override;

  int32_t width() const { return width_; }
  int32_t height() const { return height_; }
  StretchMode stretch_mode() const { return mode_; }
  // The pixel at (x, y); 0 outside the surface.
  uint32_t Pixel(int32_t x, int32_t y) const;
  const std::vector<uint32_t>& pixels() const { return pixels_; }

 private:
  int32_t width_;
  int32_t height_;
  StretchMode mode_ = StretchMode::kBlackOnWhite;
  std::vector<uint32_t> pixels_;
};

}  // namespace platform

#endif  // OVALIN_PLATFORM_DRAW_TARGET_H_
