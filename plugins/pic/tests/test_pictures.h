// Synthetic pictures for the picture codec tests: three planes, top row first.
#ifndef OVALIN_PLUGINS_PIC_TESTS_TEST_PICTURES_H_
#define OVALIN_PLUGINS_PIC_TESTS_TEST_PICTURES_H_

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace pictest {

// A picture is three separate planes of width*height bytes each, row-major with the top row first.
// Set and Psnr both index them as y*width+x.
struct Picture {
  std::string name;
  int width = 0;
  int height = 0;
  std::vector<uint8_t> r, g, b;

  // The size is computed in size_t so that w*h is not multiplied as int. g and b copy r's size,
  // which works because r is declared before them.
  Picture(std::string n, int w, int h)
      : name(std::move(n)), width(w), height(h),
        r(static_cast<size_t>(w) * static_cast<size_t>(h)), g(r.size()), b(r.size()) {}
  // There is no bounds check, and the cast keeps only the low byte, so callers pass values from 0
  // to 255.
  void Set(int x, int y, int red, int green, int blue) {
    const size_t i = static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x);
    r[i] = static_cast<uint8_t>(red), g[i] = static_cast<uint8_t>(green), b[i] = static_cast<uint8_t>(blue);
  }
};

inline Picture Uniform(int w, int h, int red, int green, int blue) {
  Picture p("uniform " + std::to_string(w) + "x" + std::to_string(h), w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) p.Set(x, y, red, green, blue);
  return p;
}

// Each pixel takes three draws from a generator seeded with seed, so the same seed always gives
// the same picture.
inline Picture Noise(int w, int h, uint32_t seed) {
  Picture p("noise " + std::to_string(w) + "x" + std::to_string(h), w, h);
  std::mt19937 random(seed);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) p.Set(x, y, random() & 255, random() & 255, random() & 255);
  return p;
}

inline Picture Gradient(int w, int h) {
  Picture p("gradient " + std::to_string(w) + "x" + std::to_string(h), w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) p.Set(x, y, x * 255 / std::max(w - 1, 1), y * 255 / std::max(h - 1, 1), 128);
  return p;
}

inline Picture Checkerboard(int w, int h) {
  Picture p("checkerboard " + std::to_string(w) + "x" + std::to_string(h), w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // Squares of 3 by 3 pixels alternate between 20 and 235. For example, (0,0) is 20 and (3,0)
      // is 235.
      const int v = ((x / 3 + y / 3) % 2) ? 235 : 20;
      p.Set(x, y, v, v, v);
    }
  return p;
}

// Smooth shapes with soft edges and a little grain, like a photograph.
inline Picture Photo(int w, int h, uint32_t seed = 1) {
  Picture p("photo " + std::to_string(w) + "x" + std::to_string(h), w, h);
  std::mt19937 random(seed);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // fx and fy are the pixel position scaled into [0, 1).
      const double fx = static_cast<double>(x) / w, fy = static_cast<double>(y) / h;
      const double sky = 150 + 80 * fy;
      const double hill = std::sin(fx * 6.0) * 0.1 + 0.6;
      // The sun is a disc of radius 0.1 in scaled units, so it becomes an ellipse when width and
      // height differ.
      const double sun = std::hypot(fx - 0.7, fy - 0.25) < 0.1 ? 1.0 : 0.0;
      // One draw per pixel gives a grain between -4 and 4.
      const int grain = static_cast<int>(random() % 9) - 4;
      int red, green, blue;
      if (fy > hill) {
        // The ground's green gets the grain twice here and once more in Set, giving 120 + 3*grain.
        red = static_cast<int>(60 + 40 * std::sin(fx * 40) * std::cos(fy * 30)), green = 120 + grain * 2, blue = 50;
      } else {
        red = static_cast<int>(sky * 0.5 + sun * 120), green = static_cast<int>(sky * 0.7 + sun * 100),
        blue = static_cast<int>(sky);
      }
      // Each channel is clamped to 0..255 before Set keeps only the low byte.
      p.Set(x, y, std::clamp(red + grain, 0, 255), std::clamp(green + grain, 0, 255),
            std::clamp(blue + grain, 0, 255));
    }
  }
  return p;
}

// Peak signal-to-noise ratio in dB over the three planes (interleaved RGB in `decoded`).
inline double Psnr(const Picture& p, const std::vector<uint8_t>& decoded_rgb) {
  double sum = 0;
  // decoded_rgb must hold at least 3*n bytes, with red, green and blue interleaved.
  const size_t n = p.r.size();
  for (size_t i = 0; i < n; ++i) {
    const double dr = p.r[i] - decoded_rgb[3 * i], dg = p.g[i] - decoded_rgb[3 * i + 1],
                 db = p.b[i] - decoded_rgb[3 * i + 2];
    sum += dr * dr + dg * dg + db * db;
  }
  const double mse = sum / (3.0 * static_cast<double>(n));
  // Identical pictures have an MSE of 0 and report 99 dB instead of infinity. For example, an MSE
  // of 1 gives 10*log10(65025), about 48.1 dB.
  return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace pictest

#endif  // OVALIN_PLUGINS_PIC_TESTS_TEST_PICTURES_H_
