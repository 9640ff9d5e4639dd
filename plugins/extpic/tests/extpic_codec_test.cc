// The pieces under the external picture plug-in: our magic table and the library glue, which
// must decode only the format it is told, and only formats on the allow-list.
#include <gtest/gtest.h>

#include <magick/api.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "format_table.h"
#include "imaging.h"
#include "magic.h"
#include "magick_codec.h"
#include "plugin/qb7_interfaces.h"
#include "test_images.h"
#include "test_support/files.h"

namespace extpic {
namespace {

// Each int is narrowed to a char, so values from 128 to 255 keep their byte pattern.
std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

Kind Of(const std::string& bytes) { return Classify(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()); }

// A 20-byte JBIG header of a width x height single-plane picture, as the library writes it.
std::string JbigHeader(uint32_t width, uint32_t height) {
  // Four fixed bytes, then width, height and 2 as big-endian 32-bit values, then four more bytes:
  // 4 + 12 + 4 = 20 bytes.
  std::string h = Bytes({0, 0, 1, 0});
  for (uint32_t v : {width, height, 2u}) h += Bytes({int(v >> 24), int(v >> 16 & 255), int(v >> 8 & 255), int(v & 255)});
  return h + Bytes({8, 0, 3, 0x1C});
}

TEST(ExtpicMagicTest, ClassifiesBySignatureAndHeader) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* coder;  // null: not a supported picture
    int32_t code;
  };
  // The two BMP variants differ only in the 32-bit value after the 14-byte file header (12 or 40)
  // and in the number of zero bytes that follow it.
  std::string bmp_os2 = "BM" + std::string(12, '\0') + Bytes({12, 0, 0, 0}) + std::string(10, '\0');
  std::string bmp = "BM" + std::string(12, '\0') + Bytes({40, 0, 0, 0}) + std::string(36, '\0');
  std::string bmp_rle = bmp;
  // One header byte of the copy is changed, which moves the expected code from 6 to 84.
  bmp_rle[30] = 1;
  std::string icon = Bytes({0, 0, 1, 0, 1, 0, 16, 16, 0, 0, 1, 0, 32, 0, 40, 0, 0, 0, 22, 0, 0, 0}) + std::string(40, '\0');
  std::string cursor = icon;
  // The cursor differs from the icon in one byte and must classify as CUR with code 92 instead of
  // ICO with 91.
  cursor[2] = 2;
  std::string pcx = Bytes({0x0A, 5, 1, 8}) + std::string(124, '\0');
  std::string targa = Bytes({0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 3, 0, 24, 0});
  // JPEG: a frame header whose first component has the given sampling, after an Exif block or not.
  auto jpeg = [](int sampling, bool exif) {
    std::string j = Bytes({0xFF, 0xD8});
    if (exif) j += Bytes({0xFF, 0xE1, 0, 8}) + std::string("Exif\0\0", 6);
    return j + Bytes({0xFF, 0xC0, 0, 17, 8, 0, 8, 0, 8, 3, 1, sampling, 0, 2, 0x11, 1, 3, 0x11, 1});
  };
  // TIFF: one directory with compression and photometric entries.
  auto tiff = [](int compression, int photometric) {
    // The compression value is split into low and high bytes so that 32773 fits in a 16-bit field.
    return Bytes({'I', 'I', 42, 0, 8, 0, 0, 0, 2, 0, 3, 1, 3, 0, 1, 0, 0, 0, compression & 255, compression >> 8, 0, 0,
                  6, 1, 3, 0, 1, 0, 0, 0, photometric, 0, 0, 0, 0, 0, 0, 0});
  };
  // For a case with a null coder, only the coder is checked and its code is ignored.
  const std::vector<Case> cases = {
      {"JPEG 4:4:4", jpeg(0x11, false), "JPEG", 10},
      {"JPEG 4:2:2", jpeg(0x21, false), "JPEG", 23},
      {"JPEG 4:2:0", jpeg(0x22, false), "JPEG", 21},
      {"Exif JPEG 4:2:2", jpeg(0x21, true), "JPEG", 98},
      {"Exif JPEG 4:2:0", jpeg(0x22, true), "JPEG", 101},
      {"JPEG without a frame header", Bytes({0xFF, 0xD8, 0xFF}), "JPEG", 21},
      {"PNG", "\x89PNG\r\n\x1A\n", "PNG", 75},
      {"GIF87a", "GIF87a", "GIF", 2},
      {"GIF89a", "GIF89a", "GIF", 2},
      {"TIFF", tiff(1, 2), "TIFF", 3},
      {"TIFF CMYK", tiff(1, 5), "TIFF", 85},
      {"TIFF LZW YCbCr", tiff(5, 6), "TIFF", 94},
      {"TIFF PackBits", tiff(32773, 2), "TIFF", 87},
      {"TIFF group 4", tiff(4, 0), "TIFF", 29},
      {"TIFF deflate", tiff(8, 2), "TIFF", 3},
      {"TIFF with its directory past the end", Bytes({'M', 'M', 0, 42, 0x7F, 0, 0, 0}), "TIFF", 3},
      {"BMP", bmp, "BMP", 6},
      {"BMP RLE", bmp_rle, "BMP", 84},
      {"OS/2 BMP 1.x", bmp_os2, "BMP", 14},
      {"BMP with an unknown header size", "BM" + std::string(12, '\0') + Bytes({41, 0, 0, 0}) + std::string(36, '\0'),
       nullptr, 0},
      {"icon", icon, "ICO", 91},
      {"cursor", cursor, "CUR", 92},
      {"icon directory with no entries", Bytes({0, 0, 1, 0, 0, 0}) + std::string(40, '\0'), nullptr, 0},
      // JBIG is left out: the library's reader crashes on a header without data.
      {"JBIG, which begins like an icon", JbigHeader(64, 48), nullptr, 0},
      {"Sun raster", Bytes({0x59, 0xA6, 0x6A, 0x95}), "SUN", 55},
      {"PCX", pcx, "PCX", 1},
      {"TARGA", targa, "TGA", 4},
      {"TARGA of an unknown type", Bytes({0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 3, 0, 24, 0}), nullptr, 0},
      {"PostScript", "%!PS-Adobe-3.0 EPSF-3.0\n", nullptr, 0},
      {"EPS with a binary header", Bytes({0xC5, 0xD0, 0xD3, 0xC6, 30, 0, 0, 0}) + std::string(40, '\0'), nullptr, 0},
      {"PDF", "%PDF-1.4\n", nullptr, 0},
      {"SVG", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>", nullptr, 0},
      {"PPM", "P6\n1 1\n255\nabc", nullptr, 0},
      {"empty", "", nullptr, 0},
  };
  for (const Case& c : cases) {
    const Kind kind = Of(c.bytes);
    if (c.coder == nullptr) {
      EXPECT_EQ(kind.coder, nullptr) << c.name << " taken for " << kind.coder;
      continue;
    }
    ASSERT_NE(kind.coder, nullptr) << c.name;
    EXPECT_STREQ(kind.coder, c.coder) << c.name;
    EXPECT_EQ(kind.code, c.code) << c.name;
    // Every code Classify returns must map to a row of the format table, or GetPictureType would
    // have nothing to answer.
    EXPECT_GE(RowOfCode(kind.code), 0) << c.name;
  }
}

TEST(ExtpicImagingTest, OnlyAllowListedStableCodersRemain) {
  ASSERT_TRUE(StartImaging());
  // StartImaging must succeed first, because it decides what CanRead reports.
  for (const char* coder : {"JPEG", "PNG", "GIF", "TIFF", "BMP", "ICO", "PCX", "SUN", "TGA"}) {
    EXPECT_TRUE(CanRead(coder)) << coder;
  }
  // Unregistered in the library itself, so that no coder can reach them from inside.
  for (const char* coder : {"PS", "EPS", "EPT", "PDF", "SVG", "MVG", "MSL", "TXT", "WMF", "PICT", "WPG", "XCF", "DCM",
                            "CALS", "JBG", "JBIG", "MIFF", "URL", "HTTP", "FTP", "FILE"}) {
    EXPECT_FALSE(CanRead(coder)) << coder;
    // Managed by hand here, because the RAII wrapper lives in the codec's anonymous namespace.
    ExceptionInfo exception;
    GetExceptionInfo(&exception);
    EXPECT_EQ(GetMagickInfo(coder, &exception), nullptr) << coder;
    DestroyExceptionInfo(&exception);
  }
}

TEST(ExtpicImagingTest, DecodesOnlyInTheFormatItIsTold) {
  const test_support::TempFolder folder("extpic-codec");
  const std::string source = folder.Child("s.ppm");
  // The PNG is made from a 12 x 10 PPM by the gm tool.
  ASSERT_TRUE(test_support::WriteTextFile(source, extpictest::Ppm(extpictest::Colourful(12, 10))));
  const std::string png = extpictest::GmConvert(folder, source, {}, "png:s.png");
  const std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"4\" height=\"4\"/>";
  ASSERT_FALSE(png.empty());
  const auto* bytes = reinterpret_cast<const uint8_t*>(png.data());
  std::vector<uint8_t> bitmap;
  ASSERT_EQ(Decode(bytes, png.size(), "PNG", &bitmap), kOk);
  EXPECT_EQ(extpictest::FromDib(bitmap).width, 12);
  // Told GIF or JPEG, the library does not fall back on what the bytes say they are.
  EXPECT_LT(Decode(bytes, png.size(), "GIF", &bitmap), 0);
  EXPECT_LT(Decode(bytes, png.size(), "JPEG", &bitmap), 0);
  // SVG and MIFF fail in CanRead before any decoding, so the code is exactly kErrorNotSupported.
  EXPECT_EQ(Decode(reinterpret_cast<const uint8_t*>(svg.data()), svg.size(), "SVG", &bitmap), kErrorNotSupported);
  EXPECT_EQ(Decode(bytes, png.size(), "MIFF", &bitmap), kErrorNotSupported);
}

// The fuzz target's seeds: one small picture per readable format and variant, icons and
// cursors (which the library's tool cannot write) among them, each recognised and decoded; and
// inputs that once found a fault ("refused-..."), each refused.
TEST(ExtpicImagingTest, EverySeedPictureDecodes) {
  int seeds = 0;
  for (const auto& entry : std::filesystem::directory_iterator(EXTPIC_SEED_DIR)) {
    SCOPED_TRACE(entry.path().filename().string());
    const std::string bytes = test_support::ReadTextFile(entry.path().string());
    const Kind kind = Of(bytes);
    std::vector<uint8_t> bitmap;
    // A refused seed passes when it is not classified at all, or when it is classified but does
    // not decode.
    if (entry.path().filename().string().starts_with("refused-")) {
      EXPECT_TRUE(!kind.coder ||
                  Decode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), kind.coder, &bitmap) != kOk);
      continue;
    }
    ASSERT_NE(kind.coder, nullptr);
    ASSERT_EQ(Decode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), kind.coder, &bitmap), kOk);
    const extpictest::Pixels pixels = extpictest::FromDib(bitmap);
    // Icon and cursor seeds are 4 x 4 pictures; every other seed is 10 x 7.
    const bool icon = kind.code == code::kIcon || kind.code == code::kCursor;
    EXPECT_EQ(pixels.width, icon ? 4 : 10);
    EXPECT_EQ(pixels.height, icon ? 4 : 7);
    ++seeds;
  }
  // An empty or missing directory would pass the loop unnoticed, so the test also requires a
  // minimum count.
  EXPECT_GE(seeds, 21) << "the seed folder was not found whole";
}

TEST(ExtpicImagingTest, ProgressIsScaledToTheTotalAndAStopIsKept) {
  struct Counter final : QB7ProgressCall {
    // The comma expression clears *out and answers false.
    bool QueryInterface(const char*, QB7Base** out) override { return *out = nullptr, false; }
    void Destroy() override {}
    bool Progress(int32_t done, int32_t total) override {
      last = {done, total};
      return answer;
    }
    std::pair<int32_t, int32_t> last{-1, -1};
    bool answer = true;
  } outer_progress, inner_progress;
  ProgressRoute outer(&outer_progress, 100);
  EXPECT_TRUE(outer.Report(4, 10));
  // The expected pairs match one more than the library's count: (4 + 1) * 100 / 10 = 50 here, and
  // (0 + 1, 3) with no total below.
  EXPECT_EQ(outer_progress.last, std::make_pair(50, 100)) << "the library's count scaled to the total";
  {
    ProgressRoute inner(&inner_progress, 0);
    inner_progress.answer = false;
    EXPECT_FALSE(inner.Report(0, 3));
    EXPECT_TRUE(inner.cancelled());
    EXPECT_EQ(inner_progress.last, std::make_pair(1, 3)) << "without a total, as the library counts";
    inner_progress.answer = true;
    // Once stopped, the route stays stopped: even with the callback answering true again, Report
    // keeps returning false.
    EXPECT_FALSE(inner.Report(1, 3)) << "once stopped, the call stays stopped";
  }
  // The inner route's stop does not reach the outer route.
  EXPECT_FALSE(outer.cancelled());
}

}  // namespace
}  // namespace extpic
