// Files made by libjpeg-turbo's cjpeg decode close to what its djpeg gives (pixel replication,
// like ours: -nosmooth). The small differences come from the transform's rounding and the
// conversion constants. Pictures are synthetic and made at run time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "jpeg_decoder.h"
#include "platform/file.h"
#include "reference_decoder.h"
#include "test_support/files.h"

namespace jpegdec {
namespace {

using Bytes = std::vector<uint8_t>;

struct Image {
  int width = 0;
  int height = 0;
  int channels = 3;
  Bytes pixels;  // interleaved
};

// Files of the running test, in a folder of this process: ctest runs the tests at the same
// time, and another build's suite may run beside this one.
std::string TempPath(const std::string& name) {
  // The folder is made once per process; a per-test prefix keeps different tests' files apart.
  static const test_support::TempFolder folder("jpeg-conformance");
  return folder.Child(std::string(testing::UnitTest::GetInstance()->current_test_info()->name()) +
                      "_" + name);
}

bool RunCommand(const std::string& command) {
  // Only an exit status of 0 counts as success. Standard error is discarded so that failing probes
  // stay quiet.
  return std::system((command + " 2>/dev/null").c_str()) == 0;
}

// A photograph-like picture: smooth gradients, a few hard edges and some noise.
Image MakePicture(int width, int height, int channels, uint32_t seed) {
  // The same seed always gives the same picture, so a failing case can be rebuilt.
  Image img{width, height, channels, {}};
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0.0, 4.0);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const double fx = width > 1 ? static_cast<double>(x) / (width - 1) : 0.5;
      const double fy = height > 1 ? static_cast<double>(y) / (height - 1) : 0.5;
      // Checkered 24 x 24 squares, one in five, are inverted and darkened to give hard edges.
      const bool square = (x / 24 + y / 24) % 5 == 0;
      const double base[3] = {40 + 180 * fx, 60 + 150 * fy, 200 - 120 * fx * fy};
      for (int c = 0; c < channels; ++c) {
        double v = base[c] + 25 * std::sin(0.07 * x + 0.11 * y + c) + noise(rng);
        if (square) v = 255 - v * 0.6;
        img.pixels.push_back(static_cast<uint8_t>(std::clamp(v, 0.0, 255.0)));
      }
    }
  }
  return img;
}

bool WritePnm(const std::string& path, const Image& img) {
  std::string data = (img.channels == 3 ? "P6\n" : "P5\n") + std::to_string(img.width) + " " +
                     std::to_string(img.height) + "\n255\n";
  data.append(img.pixels.begin(), img.pixels.end());
  return platform::WriteFileAtomically(path, data);
}

bool ReadPnm(const std::string& path, Image* img) {
  std::string data;
  if (!platform::ReadWholeFile(path, &data) || data.size() < 2 || data[0] != 'P') return false;
  // Any type other than '6' is read as one channel.
  img->channels = data[1] == '6' ? 3 : 1;
  size_t pos = 2;
  int fields[3];
  // Reads width, height and maximum value, skipping whitespace before each. stoi reads from a
  // 12-byte window at most.
  for (int& f : fields) {
    while (pos < data.size() && std::isspace(static_cast<unsigned char>(data[pos]))) ++pos;
    size_t used = 0;
    f = std::stoi(data.substr(pos, 12), &used);
    pos += used;
  }
  ++pos;  // the one whitespace byte after the maximum value
  img->width = fields[0];
  img->height = fields[1];
  img->pixels.assign(data.begin() + static_cast<std::ptrdiff_t>(pos), data.end());
  // Succeeds only when exactly width x height x channels pixel bytes follow the header. This
  // assumes one byte per sample, that is a maximum value of 255.
  return img->pixels.size() == static_cast<size_t>(img->width) * img->height * img->channels;
}

bool ReadBytes(const std::string& path, Bytes* out) {
  std::string data;
  if (!platform::ReadWholeFile(path, &data)) return false;
  out->assign(data.begin(), data.end());
  return true;
}

class JpegConformance : public testing::Test {
 protected:
  void SetUp() override {
    // Without cjpeg and djpeg on the path, every test of this fixture fails at setup.
    ASSERT_TRUE(RunCommand("command -v cjpeg >/dev/null && command -v djpeg >/dev/null"))
        << "cjpeg and djpeg are needed (libjpeg-turbo-progs): run scripts/deps";
  }

  // Encodes the picture with cjpeg and the given options; false when cjpeg failed.
  bool Encode(const Image& img, const std::string& options, Bytes* jpeg) {
    const std::string in = TempPath("in.pnm");
    const std::string out = TempPath("out.jpg");
    // The paths are quoted for the shell. The test bodies read out.jpg again through TempPath,
    // which gives the same name within a test.
    return WritePnm(in, img) &&
           RunCommand("cjpeg " + options + " -outfile '" + out + "' '" + in + "'") && ReadBytes(out, jpeg);
  }
};

TEST_F(JpegConformance, BaselineFilesDecodeCloseToLibjpeg) {
  struct Variant {
    const char* name;
    int channels;
    const char* options;
  };
  const Variant variants[] = {
      {"greyscale", 1, "-quality 90"},
      {"4:4:4", 3, "-quality 90 -sample 1x1"},
      {"4:2:2", 3, "-quality 90 -sample 2x1"},
      {"4:2:0", 3, "-quality 90 -sample 2x2"},
      {"4:4:0", 3, "-quality 90 -sample 1x2"},
      {"4:1:1", 3, "-quality 90 -sample 4x1"},
      {"4:2:0, restart every 2 MCUs", 3, "-quality 85 -restart 2B"},
      {"4:4:4, restart every row", 3, "-quality 85 -sample 1x1 -restart 1"},
      {"greyscale, restart every MCU", 1, "-quality 75 -restart 1B"},
      {"4:2:0, optimised tables", 3, "-quality 95 -optimize"},
      {"4:2:0, quality 50", 3, "-quality 50"},
      {"4:4:4, quality 100", 3, "-quality 100 -sample 1x1"},
  };
  // The sizes include 1 x 1 and ones that are not multiples of 8 or 16, so partial MCUs at the
  // right and bottom edges are exercised.
  const int sizes[][2] = {{1, 1}, {17, 9}, {33, 31}, {8, 16}, {127, 81}, {320, 240}};
  double worst_psnr = 1e9;
  int largest_difference = 0;
  std::string worst_file;
  int files = 0;
  for (const Variant& v : variants) {
    for (const auto& size : sizes) {
      const std::string what = std::string(v.name) + " " + std::to_string(size[0]) + "x" +
                               std::to_string(size[1]);
      // The running file count is used as the seed, so each variant and size gets a different
      // picture.
      const Image img = MakePicture(size[0], size[1], v.channels, static_cast<uint32_t>(files));
      Bytes jpeg;
      ASSERT_TRUE(Encode(img, v.options, &jpeg)) << what;
      const std::string jpeg_path = TempPath("out.jpg");
      const std::string ppm_path = TempPath("out.pnm");
      // -nosmooth makes djpeg replicate chroma samples, the same as this decoder, so only rounding
      // differences remain.
      ASSERT_TRUE(RunCommand("djpeg -nosmooth -pnm -outfile '" + ppm_path + "' '" + jpeg_path + "'")) << what;
      Image theirs;
      ASSERT_TRUE(ReadPnm(ppm_path, &theirs)) << what;

      JpegDecoder decoder;
      ASSERT_EQ(decoder.AnalyzeHeader(jpeg.data(), jpeg.size()), kJpegOk) << what;
      ASSERT_EQ(decoder.Decode(), kJpegOk) << what << ": " << decoder.error_text();
      // Only the size is checked here; the pixels are compared below.
      ASSERT_EQ(decoder.width(), static_cast<uint32_t>(theirs.width));
      ASSERT_EQ(decoder.height(), static_cast<uint32_t>(theirs.height));

      // Ours is exactly the literal arithmetic on real encoder output too.
      const jpegref::Result ref = jpegref::Decode(jpeg.data(), jpeg.size());
      ASSERT_EQ(ref.code, kJpegOk) << what;
      // std::equal reads as many bytes from each plane as the reference plane holds.
      for (int p = 0; p < 3; ++p) {
        ASSERT_TRUE(std::equal(ref.planes[p].begin(), ref.planes[p].end(), decoder.plane(p)))
            << what << " plane " << p;
      }

      double squared = 0;
      int largest = 0;
      const size_t pixels = static_cast<size_t>(theirs.width) * theirs.height;
      for (size_t i = 0; i < pixels; ++i) {
        for (int c = 0; c < theirs.channels; ++c) {
          // For greyscale the reference PNM has one channel, so only plane 0 is compared with it;
          // the check below requires the other two planes to match plane 0.
          const int d = decoder.plane(c)[i] - theirs.pixels[i * theirs.channels + c];
          squared += d * d;
          largest = std::max(largest, std::abs(d));
        }
        if (theirs.channels == 1) {
          ASSERT_EQ(decoder.plane(1)[i], decoder.plane(0)[i]);
          ASSERT_EQ(decoder.plane(2)[i], decoder.plane(0)[i]);
        }
      }
      const double mse = squared / static_cast<double>(pixels * theirs.channels);
      // A perfect match is given 99 dB. For example, an MSE of 16 gives 10 * log10(65025 / 16),
      // about 36.1 dB, just above the 35 dB limit.
      const double psnr = mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
      if (psnr < worst_psnr) {
        worst_psnr = psnr;
        worst_file = what;
      }
      largest_difference = std::max(largest_difference, largest);
      EXPECT_GT(psnr, 35.0) << what;
      EXPECT_LE(largest, 12) << what;
      ++files;
    }
  }
  std::printf("Against djpeg -nosmooth on %d files: worst PSNR %.2f dB (%s), largest pixel "
              "difference %d\n",
              files, worst_psnr, worst_file.c_str(), largest_difference);
  // Twelve variants times six sizes; fewer would mean a case was skipped.
  EXPECT_EQ(files, 12 * 6);
}

TEST_F(JpegConformance, ProgressiveAndArithmeticFilesAreNotSupported) {
  const Image img = MakePicture(40, 30, 3, 99);
  for (const char* options : {"-progressive", "-arithmetic", "-progressive -arithmetic"}) {
    Bytes jpeg;
    ASSERT_TRUE(Encode(img, options, &jpeg)) << options;
    JpegDecoder decoder;
    EXPECT_EQ(decoder.AnalyzeHeader(jpeg.data(), jpeg.size()), kJpegNotSupported) << options;
    // After a refused header analysis, Decode must not report success.
    EXPECT_NE(decoder.Decode(), kJpegOk) << options;
    const std::string path = TempPath("out.jpg");
    platform::File file;
    // The quick reader is given the same file that cjpeg wrote, through the platform file
    // interface.
    ASSERT_TRUE(file.Open(path, platform::kModeRead | platform::kShareDenyNone));
    JpegInfo info;
    EXPECT_EQ(ReadJpegFileHeader(file, &info), kJpegNotSupported) << options;
  }
  // The baseline file of the same picture passes the quick reader.
  Bytes jpeg;
  // The same picture encoded as plain baseline must pass, which shows that the refusals above come
  // from the coding process and not from the picture.
  ASSERT_TRUE(Encode(img, "-baseline", &jpeg));
  platform::File file;
  ASSERT_TRUE(file.Open(TempPath("out.jpg"), platform::kModeRead | platform::kShareDenyNone));
  JpegInfo info;
  EXPECT_EQ(ReadJpegFileHeader(file, &info), kJpegOk);
  EXPECT_EQ(info.width, 40);
  EXPECT_EQ(info.height, 30);
}

}  // namespace
}  // namespace jpegdec
