/*
 * Tests the JPEG decoder against a literal reference decoder at three levels: the transform table
 * and kernels, the colour conversion kernels, and whole pictures made by the test writer. Random
 * pictures in every sampling layout, with standard or wide tables and optionally extreme
 * coefficients, must give the same result codes and byte-identical planes as the reference, both
 * intact and damaged. The tests always call AnalyzeHeader before Decode, and after a failed decode
 * every plane is null. Further tests pin down the result codes for malformed headers and size
 * limits, the information record, repeated decoding, and how progress calls fill the second half
 * of the range.
 */
#include "jpeg_decoder.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "jpeg_test_writer.h"
#include "jpegscan/jpeg_scan.h"
#include "plugin/qb7_interfaces.h"
#include "reference_decoder.h"
#include "transform.h"

namespace jpegdec {
namespace {

using Bytes = std::vector<uint8_t>;
using internal::Kernels;

// Collects the kernel sets to compare. The portable set is always included. The AVX2 set is
// included only when it exists and BestKernels chose it, so a set the decoder would not use is
// never run.
std::vector<const Kernels*> AllKernels() {
  std::vector<const Kernels*> all = {&internal::PortableKernels()};
  if (internal::Avx2Kernels() != nullptr && &internal::BestKernels() == internal::Avx2Kernels()) {
    all.push_back(internal::Avx2Kernels());
  }
  return all;
}

TEST(JpegDecoder, TransformTableIsItsDefinition) {
  const auto& table = internal::GetTransformTable();
  const auto& reference = jpegref::Table();
  // Every one of the 64 x 64 weights must match the reference table exactly, not just
  // approximately.
  for (int i = 0; i < 64; ++i) {
    for (int k = 0; k < 64; ++k) ASSERT_EQ(table[i][k], reference[i][k]) << i << "," << k;
  }
  // The DC weight is 100 / 2 for every sample, so a DC-only block is flat.
  for (int i = 0; i < 64; ++i) EXPECT_EQ(table[i][0], 50);
  EXPECT_EQ(table[0][1], 69);  // 100 * 0.7071 * cos(pi / 16)
}

// The literal sum for one block.
void ReferenceTransform(const uint16_t q[64], const int32_t coef[64], int32_t bias,
                        int32_t out[64]) {
  // Sample i is the sum over k of coefficient times quantiser step times table weight, accumulated
  // in uint32_t so that it wraps modulo 2^32 instead of overflowing. The wrapped sum plus the bias
  // is reinterpreted as signed and divided by 400, truncating toward zero. Example: DC 800 with
  // step 1 and bias 51200 gives (800 * 50 + 51200) / 400 = 228.
  const auto& table = jpegref::Table();
  for (int i = 0; i < 64; ++i) {
    uint32_t sum = 0;
    for (int k = 0; k < 64; ++k) {
      sum += static_cast<uint32_t>(coef[k]) * q[k] * static_cast<uint32_t>(table[i][k]);
    }
    out[i] = static_cast<int32_t>(sum + static_cast<uint32_t>(bias)) / 400;
  }
}

TEST(JpegDecoder, TransformKernelsGiveTheLiteralSums) {
  std::mt19937 rng(1);
  const Kernels* const all[] = {&internal::PortableKernels(), internal::Avx2Kernels()};
  int blocks = 0;
  for (int round = 0; round < 3000; ++round) {
    uint16_t q[64];
    const int kind = round % 4;  // typical, all ones, large 16-bit, maximal
    for (auto& v : q) {
      v = kind == 0   ? static_cast<uint16_t>(1 + rng() % 120)
          : kind == 1 ? 1
          : kind == 2 ? static_cast<uint16_t>(1 + rng() % 65535)
                      : 65535;
    }
    internal::ScaledTable scaled;
    internal::BuildScaledTable(q, &scaled);
    alignas(32) int32_t coef[64] = {};
    uint64_t mask = 0;
    // Between 0 and 64 writes are made, but positions may repeat, so fewer coefficients can end up
    // nonzero.
    const int nonzero = static_cast<int>(rng() % 65);
    for (int n = 0; n < nonzero; ++n) {
      // Every seventh round, all writes go to the DC coefficient.
      const int k = round % 7 == 0 ? 0 : static_cast<int>(rng() % 64);
      int32_t v;
      switch (rng() % 4) {
        case 0: v = static_cast<int32_t>(rng() % 61) - 30; break;
        case 1: v = static_cast<int32_t>(rng() % 65535) - 32767; break;
        // Only DC gets the full 32-bit range, and the default case below pushes it to INT32_MIN or
        // INT32_MAX, so the wrapping sum in ReferenceTransform is really exercised.
        case 2: v = k == 0 ? static_cast<int32_t>(rng()) : static_cast<int32_t>(rng() % 2047) - 1023; break;
        default: v = k == 0 ? (rng() % 2 ? INT32_MIN : INT32_MAX) : 32767; break;
      }
      coef[k] = v;
      // A later zero written at the same position clears its bit, so the mask given to the
      // transform marks exactly the nonzero entries of coef.
      if (v != 0) mask |= uint64_t{1} << k; else mask &= ~(uint64_t{1} << k);
    }
    // Each block is checked under both biases, and each bias has its own reference result.
    for (const int32_t bias : {internal::kBias8Bit, internal::kBiasOther}) {
      int32_t expected[64];
      ReferenceTransform(q, coef, bias, expected);
      // A null AVX2 set is skipped, and so is an AVX2 set that BestKernels did not pick; the
      // portable set always runs.
      for (const Kernels* kernels : all) {
        if (kernels == nullptr || (kernels != &internal::PortableKernels() &&
                                   &internal::BestKernels() != kernels)) {
          continue;
        }
        // Written with a row stride, around untouched guard values.
        const size_t stride = 8 + round % 9;
        // The stride ranges from 8 to 16. The buffer holds eight rows of that stride plus one
        // word, and all of it starts as the guard pattern.
        std::vector<int32_t> got(8 * stride + 1, 0x5A5A5A5A);
        kernels->transform(scaled, coef, mask, bias, got.data(), stride);
        for (int i = 0; i < 64; ++i) {
          // Sample i lands at row i / 8, column i % 8. With stride 11, sample 9 lands at index 12.
          ASSERT_EQ(got[(i / 8) * stride + i % 8], expected[i]) << "round " << round << " sample " << i;
        }
        // Only the padding after the first row and the one word past the eighth row are compared
        // with the guard.
        for (size_t x = 8; x < stride; ++x) ASSERT_EQ(got[x], 0x5A5A5A5A);
        ASSERT_EQ(got[8 * stride], 0x5A5A5A5A);
      }
    }
    ++blocks;
  }
  EXPECT_EQ(blocks, 3000);
}

TEST(JpegDecoder, ColourKernelsGiveTheLiteralPixels) {
  std::mt19937 rng(2);
  std::vector<int32_t> y, cb, cr;
  // Every Y and chroma pairing near the clamping edges, then random and extreme samples.
  for (int a = -300; a <= 600; a += 3) {
    for (int b = -200; b <= 460; b += 11) {
      y.push_back(a);
      cb.push_back(b);
      // Cr mirrors Cb and is nudged by a % 7, which is negative for negative a. For a = -300 and b
      // = -200, Cr = 660 - 6 = 654.
      cr.push_back(460 - b + a % 7);
    }
  }
  for (int i = 0; i < 20000; ++i) {
    // Y and Cr span about plus or minus 5.5 million, far outside the 0 to 255 output, while Cb
    // stays within -300 to 500.
    y.push_back(static_cast<int32_t>(rng() % 11000001) - 5500000);
    cb.push_back(static_cast<int32_t>(rng() % 801) - 300);
    cr.push_back(static_cast<int32_t>(rng() % 11000001) - 5500000);
  }
  const size_t n = y.size();
  for (const Kernels* kernels : AllKernels()) {
    for (size_t count : {n, size_t{7}, size_t{13}}) {  // tails shorter than a vector too
     for (int step : {1, 2}) {  // chroma for each pixel, or repeated for two
      std::vector<uint8_t> r(count), g(count), b(count), gr(count), gg(count), gb(count);
      // With step 2, pixel i reads chroma index i / 2, so the chroma arrays only need half as many
      // entries.
      kernels->convert(y.data(), cb.data(), cr.data(), count, step, r.data(), g.data(), b.data());
      // Grey conversion must equal the full conversion with both chroma values at 128.
      kernels->convert_grey(y.data(), count, gr.data(), gg.data(), gb.data());
      for (size_t i = 0; i < count; ++i) {
        uint8_t er, eg, eb;
        jpegref::ConvertPixel(y[i], cb[i / step], cr[i / step], &er, &eg, &eb);
        ASSERT_EQ(r[i], er) << i << " step " << step;
        ASSERT_EQ(g[i], eg) << i << " step " << step;
        ASSERT_EQ(b[i], eb) << i << " step " << step;
        jpegref::ConvertPixel(y[i], 128, 128, &er, &eg, &eb);
        ASSERT_EQ(gr[i], er) << i;
        ASSERT_EQ(gg[i], eg) << i;
        ASSERT_EQ(gb[i], eb) << i;
      }
     }
    }
  }
}

// Holds both result codes and copies of the three planes; the planes stay empty unless decoding
// succeeded.
struct Decoded {
  int32_t analysis = 0;
  int32_t code = 0;
  std::vector<uint8_t> planes[3];
};

// Decode runs even when the analysis failed, so failure codes from both steps can be compared. On
// success, plane_size bytes are copied from each plane; on failure, all planes must be null.
Decoded DecodeWithOurs(const Bytes& data) {
  JpegDecoder decoder;
  Decoded d;
  d.analysis = decoder.AnalyzeHeader(data.data(), data.size());
  d.code = decoder.Decode();
  if (d.code == kJpegOk) {
    for (int p = 0; p < 3; ++p) {
      d.planes[p].assign(decoder.plane(p), decoder.plane(p) + decoder.plane_size());
    }
  } else {
    for (int p = 0; p < 3; ++p) EXPECT_EQ(decoder.plane(p), nullptr);
  }
  return d;
}

// Ours against the literal decoder: the same codes, and byte-identical planes.
void ExpectSameAsReference(const Bytes& data, const std::string& what) {
  const Decoded ours = DecodeWithOurs(data);
  const jpegref::Result ref = jpegref::Decode(data.data(), data.size());
  ASSERT_EQ(ours.analysis, ref.analysis) << what;
  ASSERT_EQ(ours.code, ref.code) << what;
  for (int p = 0; p < 3; ++p) {
    ASSERT_EQ(ours.planes[p].size(), ref.planes[p].size()) << what;
    const auto diff = std::mismatch(ours.planes[p].begin(), ours.planes[p].end(), ref.planes[p].begin());
    ASSERT_TRUE(diff.first == ours.planes[p].end())
        << what << ": plane " << p << " differs at byte " << (diff.first - ours.planes[p].begin());
  }
  // The walker ends where the literal decoder stopped reading.
  const size_t walked = jpegscan::CompressedImageLength(data.data(), data.size());
  // On success the scan walker must stop exactly at the reference's end of image, and on any other
  // failure it must return 0. Out of memory is not checked against the walker.
  if (ref.code == kJpegOk) {
    EXPECT_EQ(walked, ref.end_of_image) << what;
  } else if (ref.code != kJpegOutOfMemory) {
    EXPECT_EQ(walked, 0u) << what;
  }
}

// The name only labels failure messages; the components set the sampling factors.
struct Layout {
  const char* name;
  std::vector<jpegtest::Component> components;
};
const Layout kLayouts[] = {
    {"grey", jpegtest::Grey()},
    {"4:4:4", jpegtest::Colour(1, 1)},
    {"4:2:2", jpegtest::Colour(2, 1)},
    {"4:2:0", jpegtest::Colour(2, 2)},
    {"4:1:1", jpegtest::Colour(4, 1)},
    {"4:4:0", jpegtest::Colour(1, 2)},
    {"chroma 2x2, luma 1x1", jpegtest::Colour(1, 1, 2, 2)},
    {"3x1 with 2x1", jpegtest::Colour(3, 1, 2, 1)},  // a factor that does not divide
};

// Runs 4 rounds x 8 layouts x 7 sizes = 224 pictures. Sizes such as 1x1, 17x9 and 50x7 leave
// partial blocks and MCUs at the edges.
TEST(JpegDecoder, DecodesLikeTheLiteralArithmetic) {
  std::mt19937 rng(3);
  const uint16_t sizes[][2] = {{1, 1}, {8, 8}, {17, 9}, {16, 16}, {31, 33}, {50, 7}, {64, 48}};
  int pictures = 0;
  for (int round = 0; round < 4; ++round) {
    for (const Layout& layout : kLayouts) {
      for (const auto& size : sizes) {
        // Round 0 uses standard tables, round 1 wide tables, round 2 standard tables with
        // extremes, and round 3 wide tables with extremes at 12-bit precision.
        const auto tables = round % 2 ? jpegtest::Tables::kWide : jpegtest::Tables::kStandard;
        jpegtest::Picture p = jpegtest::RandomPicture(rng, size[0], size[1], layout.components,
                                                      tables, /*extremes=*/round >= 2);
        if (round == 3) p.precision = 12;  // no level shift
        const std::string what = std::string(layout.name) + " " + std::to_string(size[0]) + "x" +
                                 std::to_string(size[1]) + " round " + std::to_string(round);
        ExpectSameAsReference(jpegtest::Write(p), what);
        ++pictures;
      }
    }
  }
  EXPECT_EQ(pictures, 4 * 8 * 7);
}

TEST(JpegDecoder, DamagedDataFailsLikeTheLiteralDecoder) {
  std::mt19937 rng(4);
  int failures = 0;
  for (int round = 0; round < 400; ++round) {
    // round % 5 only reaches the first five layouts: grey, 4:4:4, 4:2:2, 4:2:0 and 4:1:1.
    const Layout& layout = kLayouts[round % 5];
    jpegtest::Picture p = jpegtest::RandomPicture(rng, static_cast<uint16_t>(1 + rng() % 40),
                                                  static_cast<uint16_t>(1 + rng() % 40),
                                                  layout.components, jpegtest::Tables::kStandard,
                                                  round % 3 == 0);
    size_t start, end;
    // start and end are the byte offsets that bound the scan data within the written picture.
    Bytes data = jpegtest::Write(p, &start, &end);
    switch (round % 4) {
      case 0:  // cut anywhere in the scan
        // Between 0 and end - start scan bytes are kept. The cut can fall right at the start of
        // the scan, or keep the whole scan and drop only what follows it.
        data.resize(start + rng() % (end - start + 1));
        break;
      case 1:  // random bytes in the scan
        // The three positions may repeat, so fewer than three bytes can change.
        for (int n = 0; n < 3; ++n) data[start + rng() % (end - start)] = static_cast<uint8_t>(rng());
        break;
      case 2:  // a marker in the scan
        data[start + rng() % (end - start)] = 0xFF;
        break;
      default:  // anywhere at all
        data[rng() % data.size()] = static_cast<uint8_t>(rng());
        break;
    }
    const std::string what = "round " + std::to_string(round);
    ExpectSameAsReference(data, what);
    // Decodes a second time only to count failures. The 100 needed is out of 400 rounds.
    if (DecodeWithOurs(data).code != kJpegOk) ++failures;
  }
  // Most damage is noticed.
  EXPECT_GT(failures, 100);
}

// A flat grey picture of the given layout: every luminance block has DC `dc` only, every
// chrominance block is empty. With steps of 1, Y = (50 dc + 51200) / 400.
Bytes FlatPicture(uint16_t width, uint16_t height, std::vector<jpegtest::Component> components,
                  int32_t dc = 0) {
  jpegtest::Picture p;
  p.width = width;
  p.height = height;
  p.components = std::move(components);
  // Steps of 1 in both tables pass each coefficient straight into the transform unscaled.
  p.quant[0].fill(1);
  p.quant[1].fill(1);
  jpegtest::Block luma{};
  luma[0] = dc;
  // Blocks go in interleaved order: for each MCU, h * v blocks per component in turn. For 4:2:0
  // that is four luma blocks, then one Cb and one Cr.
  const int mcus = jpegtest::McuColumns(p) * jpegtest::McuRows(p);
  for (int m = 0; m < mcus; ++m) {
    for (size_t c = 0; c < p.components.size(); ++c) {
      const int count = p.components[c].h * p.components[c].v;
      for (int n = 0; n < count; ++n) p.blocks.push_back(c == 0 ? luma : jpegtest::Block{});
    }
  }
  return jpegtest::Write(p);
}

TEST(JpegDecoder, GreyscaleGivesThreeEqualPlanes) {
  std::mt19937 rng(5);
  jpegtest::Picture p = jpegtest::RandomPicture(rng, 23, 19, jpegtest::Grey(),
                                                jpegtest::Tables::kStandard, false);
  const Decoded d = DecodeWithOurs(jpegtest::Write(p));
  ASSERT_EQ(d.code, kJpegOk);
  EXPECT_EQ(d.planes[0], d.planes[1]);
  EXPECT_EQ(d.planes[0], d.planes[2]);
  // Not all one value: the picture is really there.
  EXPECT_NE(std::count(d.planes[0].begin(), d.planes[0].begin() + 23 * 19, d.planes[0][0]), 23 * 19);
}

TEST(JpegDecoder, ColumnsPastTheWidthAreNotWritten) {
  // 4:2:0 at 17 x 9: 2 x 1 MCUs of 16 x 16; with the width as stride, the plane holds
  // 32 x 16 bytes of which the first 17 x 16 are written.
  JpegDecoder decoder;
  // By the formula above, (50 * 800 + 51200) / 400 = 91200 / 400 = 228 in every plane.
  const Bytes data = FlatPicture(17, 9, jpegtest::Colour(2, 2), 8 * 100);  // DC 100 -> Y 228
  ASSERT_EQ(decoder.AnalyzeHeader(data.data(), data.size()), kJpegOk);
  ASSERT_EQ(decoder.Decode(), kJpegOk);
  EXPECT_EQ(decoder.width(), 17u);
  EXPECT_EQ(decoder.height(), 9u);
  // 32 * 16 = 512 bytes.
  ASSERT_EQ(decoder.plane_size(), 32u * 16u);
  for (int p = 0; p < 3; ++p) {
    for (size_t i = 0; i < decoder.plane_size(); ++i) {
      // With stride 17, rows 9 to 15 below the height are still written as part of the MCU row.
      // Bytes 272 to 511 stay zero.
      ASSERT_EQ(decoder.plane(p)[i], i < 17 * 16 ? 228 : 0) << "plane " << p << " byte " << i;
    }
  }
}

TEST(JpegDecoder, BytesBeforeSoiAreIgnored) {
  std::mt19937 rng(6);
  jpegtest::Picture p = jpegtest::RandomPicture(rng, 20, 12, jpegtest::Colour(2, 1),
                                                jpegtest::Tables::kStandard, false);
  const Decoded plain = DecodeWithOurs(jpegtest::Write(p));
  // The prefix includes 0xFF pairs, one of them FF D9. The picture after it must still decode to
  // the same planes.
  p.before_soi = {0x00, 0xFF, 0x00, 0x12, 0xFF, 0xD9, 0x41};
  const Decoded prefixed = DecodeWithOurs(jpegtest::Write(p));
  ASSERT_EQ(plain.code, kJpegOk);
  ASSERT_EQ(prefixed.code, kJpegOk);
  for (int c = 0; c < 3; ++c) EXPECT_EQ(plain.planes[c], prefixed.planes[c]);
}

// A header for a picture of any size, with one empty block's worth of scan.
Bytes Header(uint16_t width, uint16_t height, uint8_t sof = 0xC0) {
  // Writes a valid 8x8 grey picture, then patches its first FF C0 segment. It sets the frame
  // marker, then height and width big-endian after the two length bytes and the precision byte.
  // The scan still holds only one block, so a larger declared size runs out of data.
  Bytes data = FlatPicture(8, 8, jpegtest::Grey());
  for (size_t i = 0; i + 8 < data.size(); ++i) {
    if (data[i] == 0xFF && data[i + 1] == 0xC0) {
      data[i + 1] = sof;
      data[i + 5] = static_cast<uint8_t>(height >> 8);
      data[i + 6] = static_cast<uint8_t>(height);
      data[i + 7] = static_cast<uint8_t>(width >> 8);
      data[i + 8] = static_cast<uint8_t>(width);
      break;
    }
  }
  return data;
}

TEST(JpegDecoder, ResultCodes) {
  struct Case {
    const char* what;
    Bytes data;
    int32_t analysis;
    int32_t decode;
  };
  Bytes marker_in_block = FlatPicture(16, 8, jpegtest::Grey(), 8);
  marker_in_block[marker_in_block.size() - 3] = 0xFF;  // the last scan byte becomes a marker
  marker_in_block[marker_in_block.size() - 2] = 0xD0;
  Bytes cut = FlatPicture(64, 64, jpegtest::Colour(2, 2), 8);
  // Dropping the last 10 bytes leaves the headers whole, so analysis succeeds and only Decode
  // fails.
  cut.resize(cut.size() - 10);
  // A scan header with no frame before it.
  const Bytes sos_first = {0xFF, 0xD8, 0xFF, 0xDA, 0, 8, 1, 1, 0x00, 0, 63, 0, 0x00};
  const Bytes only_eoi = {0xFF, 0xD8, 0xFF, 0xD9};
  const Bytes dqt_then_eoi = {0xFF, 0xD8, 0xFF, 0xDB, 0, 2, 0xFF, 0xD9};
  const Case cases[] = {
      {"progressive", Header(8, 8, 0xC2), kJpegNotSupported, kJpegDamaged10000},
      {"arithmetic", Header(8, 8, 0xC9), kJpegNotSupported, kJpegDamaged10000},
      {"extended", Header(8, 8, 0xC1), kJpegNotSupported, kJpegDamaged10000},
      {"no data", {}, kJpegDamaged10000, kJpegDamaged10000},
      {"headers cut short", {0xFF, 0xD8, 0xFF, 0xDB, 0, 67, 0}, kJpegDamaged10000, kJpegDamaged10000},
      {"bad marker", {0xFF, 0xD8, 0xFF, 0xC8, 0, 2}, kJpegDamaged11000, kJpegDamaged10000},
      {"DC table 3", {0xFF, 0xD8, 0xFF, 0xDA, 0, 8, 1, 1, 0x30}, kJpegDamaged11000, kJpegDamaged10000},
      {"marker in a block", marker_in_block, kJpegOk, kJpegDamaged10000},
      {"scan cut short", cut, kJpegOk, kJpegDamaged11000},
      // Allowed; the second block meets EOI.
      {"width 16384", Header(16384, 8), kJpegOk, kJpegDamaged10000},
      {"width 16385", Header(16385, 8), kJpegOk, kJpegOutOfMemory},
      {"height 16385", Header(8, 16385), kJpegOk, kJpegOutOfMemory},
      {"65535 x 65535", Header(65535, 65535), kJpegOk, kJpegOutOfMemory},
      {"width 0", Header(0, 8), kJpegOk, kJpegDamaged10000},
      {"scan before any frame", sos_first, kJpegOk, kJpegDamaged10000},
      {"EOI without anything", only_eoi, kJpegOk, kJpegDamaged10000},
      {"EOI after a table", dqt_then_eoi, kJpegOk, kJpegDamaged10000},
  };
  // Every case, whatever its codes, must leave no plane, a plane size of zero and a non-empty
  // error text. When analysis already failed, Decode still answers, here with kJpegDamaged10000.
  for (const Case& c : cases) {
    JpegDecoder decoder;
    EXPECT_EQ(decoder.AnalyzeHeader(c.data.data(), c.data.size()), c.analysis) << c.what;
    EXPECT_EQ(decoder.Decode(), c.decode) << c.what;
    EXPECT_EQ(decoder.plane(0), nullptr) << c.what;
    EXPECT_EQ(decoder.plane_size(), 0u) << c.what;
    EXPECT_FALSE(decoder.error_text().empty()) << c.what;
  }
}

TEST(JpegDecoder, LargestPictureDecodes) {
  // (50 * -224 + 51200) / 400 = 40000 / 400 = 100; the unsigned sum wraps back to this value.
  const Bytes data = FlatPicture(16384, 8, jpegtest::Grey(), -8 * 28);  // Y 100
  JpegDecoder decoder;
  ASSERT_EQ(decoder.AnalyzeHeader(data.data(), data.size()), kJpegOk);
  ASSERT_EQ(decoder.Decode(), kJpegOk) << decoder.error_text();
  // The last sample of the eighth row in a plane 16384 wide.
  EXPECT_EQ(decoder.plane(1)[16383 + 7 * 16384], 100);
}

TEST(JpegDecoder, ScanWithoutEveryComponentIsNotSupported) {
  Bytes data = FlatPicture(8, 8, jpegtest::Colour(1, 1));
  // The scan header names one component only: a scan per component is another process.
  for (size_t i = 0; i + 4 < data.size(); ++i) {
    if (data[i] == 0xFF && data[i + 1] == 0xDA) {
      // After FF DA and the two length bytes comes the component count, changed here from 3 to 1.
      // Analysis still accepts it; only Decode refuses.
      data[i + 4] = 1;
      break;
    }
  }
  JpegDecoder decoder;
  ASSERT_EQ(decoder.AnalyzeHeader(data.data(), data.size()), kJpegOk);
  EXPECT_EQ(decoder.Decode(), kJpegNotSupported);
}

TEST(JpegDecoder, InformationRecord) {
  std::mt19937 rng(7);
  jpegtest::Picture p = jpegtest::RandomPicture(rng, 40, 30, jpegtest::Colour(2, 1),
                                                jpegtest::Tables::kStandard, false);
  p.comment = "this is test data";
  p.restart_interval = 3;
  const Bytes data = jpegtest::Write(p);
  JpegDecoder decoder;
  ASSERT_EQ(decoder.AnalyzeHeader(data.data(), data.size()), kJpegOk);
  const JpegInfo& info = decoder.info();
  EXPECT_EQ(info.precision, 8);
  EXPECT_EQ(info.width, 40);
  EXPECT_EQ(info.height, 30);
  EXPECT_EQ(info.components, 3);
  // One flag per kind of segment the writer emits. The restart interval adds none of the flags in
  // this set.
  EXPECT_EQ(info.header_flags, kJpegFlagDht | kJpegFlagDqt | kJpegFlagJfif | kJpegFlagComment |
                                   kJpegFlagSos);
  EXPECT_EQ(info.restart_interval, 3u);
  EXPECT_EQ(info.jfif_version_major, 1);
  EXPECT_EQ(info.jfif_version_minor, 2);
  EXPECT_EQ(info.density_unit, 1);
  EXPECT_EQ(info.x_density, 72);
  EXPECT_EQ(info.y_density, 72);
  EXPECT_EQ(info.max_h, 2);
  EXPECT_EQ(info.max_v, 1);
  // The high nibble is the horizontal factor and the low nibble the vertical, so 0x21 means 2 x 1
  // for luminance.
  EXPECT_EQ(info.sampling[0], 0x21);
  EXPECT_EQ(info.sampling[1], 0x11);
  ASSERT_NE(info.comment, nullptr);
  EXPECT_STREQ(info.comment, "this is test data");
  // The length counts the 17 characters; EXPECT_STREQ also relies on the comment ending in a null.
  EXPECT_EQ(info.comment_length, 17u);
  // A new analysis forgets the old record.
  const Bytes grey = FlatPicture(8, 8, jpegtest::Grey());
  ASSERT_EQ(decoder.AnalyzeHeader(grey.data(), grey.size()), kJpegOk);
  EXPECT_EQ(decoder.info().comment, nullptr);
  EXPECT_EQ(decoder.info().components, 1);
}

TEST(JpegDecoder, DecodingTwiceGivesTheSamePlanes) {
  std::mt19937 rng(8);
  jpegtest::Picture p = jpegtest::RandomPicture(rng, 30, 30, jpegtest::Colour(2, 2),
                                                jpegtest::Tables::kStandard, false);
  const Bytes data = jpegtest::Write(p);
  JpegDecoder decoder;
  ASSERT_EQ(decoder.AnalyzeHeader(data.data(), data.size()), kJpegOk);
  ASSERT_EQ(decoder.Decode(), kJpegOk);
  const std::vector<uint8_t> first(decoder.plane(0), decoder.plane(0) + decoder.plane_size());
  ASSERT_EQ(decoder.Decode(), kJpegOk);
  EXPECT_EQ(std::vector<uint8_t>(decoder.plane(0), decoder.plane(0) + decoder.plane_size()), first);
  // After FreePlanes no plane is left.
  decoder.FreePlanes();
  EXPECT_EQ(decoder.plane(0), nullptr);
}

// Records every (done, total) pair. It answers false on the call whose count equals refuse_at, so
// -1 never refuses. QueryInterface offers nothing, and Destroy does nothing because instances live
// on the stack.
class RecordingProgress : public QB7ProgressCall {
 public:
  bool QueryInterface(const char*, QB7Base** out) override {
    *out = nullptr;
    return false;
  }
  void Destroy() override {}
  bool Progress(int32_t done, int32_t total) override {
    calls.emplace_back(done, total);
    return static_cast<int>(calls.size()) != refuse_at;
  }
  std::vector<std::pair<int32_t, int32_t>> calls;
  int refuse_at = -1;
};

TEST(JpegDecoder, ProgressFillsTheSecondHalf) {
  std::mt19937 rng(9);
  jpegtest::Picture p = jpegtest::RandomPicture(rng, 400, 320, jpegtest::Colour(2, 2),
                                                jpegtest::Tables::kStandard, false);
  const Bytes data = jpegtest::Write(p);
  const int32_t total = static_cast<int32_t>(data.size());
  // More than three 4096-byte steps guarantees at least three calls, so refusing at the second one
  // stops a decode still in progress.
  ASSERT_GT(total, 3 * 4096);
  RecordingProgress progress;
  JpegDecoder decoder;
  decoder.SetProgressCall(&progress);
  ASSERT_EQ(decoder.AnalyzeHeader(data.data(), data.size()), kJpegOk);
  ASSERT_EQ(decoder.Decode(), kJpegOk);
  // One call per whole 4096 bytes of input; a trailing partial step makes no call.
  ASSERT_EQ(progress.calls.size(), static_cast<size_t>(total / 4096));
  for (size_t i = 0; i < progress.calls.size(); ++i) {
    // Call i reports (i + 1) * 2048 + total / 2. For total = 20000 the four calls report 12048,
    // 14096, 16144 and 18192.
    EXPECT_EQ(progress.calls[i].first, static_cast<int32_t>((i + 1) * 4096 / 2 + total / 2));
    EXPECT_EQ(progress.calls[i].second, total);
  }

  // Answering false stops the decoding.
  RecordingProgress stopping;
  stopping.refuse_at = 2;
  decoder.SetProgressCall(&stopping);
  ASSERT_EQ(decoder.AnalyzeHeader(data.data(), data.size()), kJpegOk);
  // A refusal ends with kJpegDamaged11000 after exactly two calls and leaves no planes.
  EXPECT_EQ(decoder.Decode(), kJpegDamaged11000);
  EXPECT_EQ(stopping.calls.size(), 2u);
  EXPECT_EQ(decoder.plane(0), nullptr);
}

}  // namespace
}  // namespace jpegdec
