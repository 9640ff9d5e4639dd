/*
 * Draws into an in-memory buffer of width times height 32-bit pixels, all set at creation to one
 * background value. StretchImage copies an Image32 onto a destination rectangle by nearest-pixel
 * sampling through NearestSourceIndex. It mirrors when the rectangle's edges are swapped and clips
 * to the buffer, and Pixel reads back one value.
 */
#include <algorithm>

#include "platform/draw_target.h"

namespace platform {

// Negative sizes become 0, giving an empty buffer in which every Pixel read answers 0.
SoftwareDrawTarget::SoftwareDrawTarget(int32_t width, int32_t height, uint32_t background)
    : width_(std::max(width, 0)),
      height_(std::max(height, 0)),
      pixels_(static_cast<size_t>(width_) * static_cast<size_t>(height_), background) {}

StretchMode SoftwareDrawTarget::SetStretchMode(StretchMode mode) {
  StretchMode old = mode_;
  mode_ = mode;
  return old;
}

uint32_t SoftwareDrawTarget::Pixel(int32_t x, int32_t y) const {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return 0;
  return pixels_[static_cast<size_t>(y) * static_cast<size_t>(width_) + static_cast<size_t>(x)];
}

bool SoftwareDrawTarget::StretchImage(const Image32& image, const Rect& destination) {
  if (!image.pixels || image.width <= 0 || image.height <= 0 || image.stride < image.width) {
    return false;
  }
  // Swapped edges mean a mirrored copy: Rect{2,2,0,0} covers 0..2 on both axes, filled back to
  // front.
  const bool mirror_x = destination.right < destination.left;
  const bool mirror_y = destination.bottom < destination.top;
  const int64_t left = mirror_x ? destination.right : destination.left;
  const int64_t right = mirror_x ? destination.left : destination.right;
  const int64_t top = mirror_y ? destination.bottom : destination.top;
  const int64_t bottom = mirror_y ? destination.top : destination.bottom;
  const int64_t span_x = right - left;
  const int64_t span_y = bottom - top;
  // A zero-width or zero-height rectangle draws nothing and still reports success.
  if (span_x == 0 || span_y == 0) return true;
  if (span_x > INT32_MAX || span_y > INT32_MAX) return false;

  // Only rows and columns inside the buffer are visited, but offsets stay measured from the
  // unclipped edge, so a clipped copy samples the same pixels as the full stretch.
  const int64_t x0 = std::max<int64_t>(left, 0);
  const int64_t x1 = std::min<int64_t>(right, width_);
  const int64_t y0 = std::max<int64_t>(top, 0);
  const int64_t y1 = std::min<int64_t>(bottom, height_);
  for (int64_t y = y0; y < y1; ++y) {
    int32_t dy = static_cast<int32_t>(y - top);
    if (mirror_y) dy = static_cast<int32_t>(span_y - 1 - dy);
    const int32_t sy = NearestSourceIndex(dy, static_cast<int32_t>(span_y), image.height);
    const uint32_t* source = image.pixels + static_cast<size_t>(sy) * static_cast<size_t>(image.stride);
    uint32_t* target = &pixels_[static_cast<size_t>(y) * static_cast<size_t>(width_)];
    for (int64_t x = x0; x < x1; ++x) {
      int32_t dx = static_cast<int32_t>(x - left);
      if (mirror_x) dx = static_cast<int32_t>(span_x - 1 - dx);
      // The top byte of each source pixel is cleared before it is stored.
      target[x] = source[NearestSourceIndex(dx, static_cast<int32_t>(span_x), image.width)] & 0xFFFFFFu;
    }
  }
  return true;
}

}  // namespace platform
