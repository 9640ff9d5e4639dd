// Pictures for the external picture plug-in's tests: small sources as packed bitmaps and PPM
// files, files made from them by GraphicsMagick's command-line tool, and pixel comparison.
#ifndef OVALIN_PLUGINS_EXTPIC_TESTS_TEST_IMAGES_H_
#define OVALIN_PLUGINS_EXTPIC_TESTS_TEST_IMAGES_H_

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "dib.h"
#include "test_support/files.h"

extern char** environ;

namespace extpictest {

// A picture as 0x00RRGGBB, top row first.
struct Pixels {
  int width = 0, height = 0;
  std::vector<uint32_t> rgb;
  uint32_t At(int x, int y) const { return rgb[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)]; }
};

// Smooth colour with a few flat blocks: lossy formats stay close to it.
inline Pixels Colourful(int width = 40, int height = 30) {
  Pixels p{width, height, {}};
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint32_t r = static_cast<uint32_t>(40 + x * 180 / width), g = static_cast<uint32_t>(60 + y * 160 / height), b = 120;
      if (x >= width / 2 && y >= height / 2) r = 230, g = 200, b = 40;  // a flat yellow block
      p.rgb.push_back(r << 16 | g << 8 | b);
    }
  }
  return p;
}

// Black and white blocks of 8 pixels: exact in every format, bilevel ones included.
inline Pixels BlackAndWhite(int width = 48, int height = 32) {
  Pixels p{width, height, {}};
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) p.rgb.push_back(((x / 8 + y / 8) % 2) ? 0xFFFFFFu : 0u);
  }
  return p;
}

inline std::string Ppm(const Pixels& p) {
  std::string out = "P6\n" + std::to_string(p.width) + " " + std::to_string(p.height) + "\n255\n";
  for (uint32_t c : p.rgb) {
    out += static_cast<char>(c >> 16);
    out += static_cast<char>(c >> 8);
    out += static_cast<char>(c);
  }
  return out;
}

// A 24-bit packed bitmap of the picture.
inline std::vector<uint8_t> Dib24(const Pixels& p) {
  const size_t row_bytes = dib::RowBytes(p.width, 24);
  std::vector<uint8_t> out(dib::kInfoHeaderSize + row_bytes * static_cast<size_t>(p.height), 0);
  byte_order::StoreLE32(out.data(), dib::kInfoHeaderSize);
  byte_order::StoreLE32(out.data() + 4, static_cast<uint32_t>(p.width));
  byte_order::StoreLE32(out.data() + 8, static_cast<uint32_t>(p.height));
  byte_order::StoreLE16(out.data() + 12, 1);
  byte_order::StoreLE16(out.data() + 14, 24);
  for (int y = 0; y < p.height; ++y) {
    uint8_t* row = out.data() + dib::kInfoHeaderSize + static_cast<size_t>(p.height - 1 - y) * row_bytes;
    for (int x = 0; x < p.width; ++x) {
      const uint32_t c = p.At(x, y);
      row[3 * x] = static_cast<uint8_t>(c), row[3 * x + 1] = static_cast<uint8_t>(c >> 8);
      row[3 * x + 2] = static_cast<uint8_t>(c >> 16);
    }
  }
  return out;
}

// The pixels of a packed bitmap; empty when it does not parse.
inline Pixels FromDib(const std::vector<uint8_t>& bitmap) {
  dib::DibView view;
  Pixels p;
  if (!dib::Parse(bitmap.data(), bitmap.size(), &view) || !dib::ToRgb32(view, &p.rgb)) return {};
  p.width = view.width, p.height = view.height;
  return p;
}

// The mean and the largest difference of any channel between two pictures of one size.
struct Difference {
  double mean = 1e9;
  int max = 1 << 30;
};
inline Difference Compare(const Pixels& a, const Pixels& b) {
  if (a.width != b.width || a.height != b.height || a.rgb.size() != b.rgb.size() || a.rgb.empty()) return {};
  double sum = 0;
  int max = 0;
  for (size_t i = 0; i < a.rgb.size(); ++i) {
    for (int shift : {0, 8, 16}) {
      const int d = std::abs(static_cast<int>((a.rgb[i] >> shift) & 255) - static_cast<int>((b.rgb[i] >> shift) & 255));
      sum += d;
      max = std::max(max, d);
    }
  }
  return {sum / (3.0 * static_cast<double>(a.rgb.size())), max};
}

// Runs `gm` with the arguments, its output streams into `log`; its exit code, or -1.
inline int RunGm(const std::vector<std::string>& args, const std::string& log) {
  std::vector<char*> argv{const_cast<char*>("gm")};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, "gm", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// `gm convert source [options] output`; the output file's bytes, or empty.
inline std::string GmConvert(const test_support::TempFolder& folder, const std::string& source,
                             const std::vector<std::string>& options, const std::string& output) {
  std::vector<std::string> args{"convert", source};
  args.insert(args.end(), options.begin(), options.end());
  const std::string out = folder.Child(output.substr(output.find(':') + 1));
  args.push_back(output.substr(0, output.find(':') + 1) + out);
  if (RunGm(args, folder.Child("gm.log")) != 0) return {};
  return test_support::ReadTextFile(out);
}

inline uint32_t Crc32(const uint8_t* data, size_t size) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  return ~crc;
}

// A PNG whose header claims width x height, its chunk checksum put right: the header of a
// picture too large to decode, on a few bytes of data.
inline std::string WithPngSize(std::string png, uint32_t width, uint32_t height) {
  if (png.size() < 33) return {};
  auto put = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) png[at + static_cast<size_t>(i)] = static_cast<char>(v >> (24 - 8 * i));
  };
  put(16, width);
  put(20, height);
  put(29, Crc32(reinterpret_cast<const uint8_t*>(png.data()) + 12, 17));
  return png;
}

}  // namespace extpictest

#endif  // OVALIN_PLUGINS_EXTPIC_TESTS_TEST_IMAGES_H_
