/*
 * Checks the baseline JPEG encoder at three levels: the COutBitStream bit writer, the quantised
 * transform of one 8 by 8 block, and whole files. The block and file levels are compared with
 * reference functions that follow the definitions literally. Paths that can use AVX2 run both with
 * it allowed and forbidden, and the previous setting is restored afterwards. Header tests parse
 * the marker segments back out, MCU tests compare the scan data of small pictures with explicitly
 * padded ones, and the last tests pin down output limits and rejected arguments.
 */
#include "jpeg_encoder.h"

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "out_bit_stream.h"
#include "reference_encoder.h"
#include "test_pictures.h"

namespace jpegenc {
namespace {

using pictest::Picture;

// Encodes with default parameters and the given comment. If Encode does not answer kOk, the test
// fails but the output is still returned.
std::vector<uint8_t> EncodeOk(const Picture& p, const char* comment = "this is test data") {
  EncodeParams params;
  params.comment = comment;
  std::vector<uint8_t> out;
  EXPECT_EQ(Encode(p.r.data(), p.g.data(), p.b.data(), p.width, p.height, params, &out), kOk);
  return out;
}

// The entropy-coded bytes between the SOS header and EOI.
std::vector<uint8_t> ScanData(const std::vector<uint8_t>& jpeg) {
  for (size_t i = 0; i + 3 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xDA) {
      // The length field counts its own two bytes but not the marker, so the scan starts 2 +
      // length bytes after the marker; the final 2 bytes, EOI, are dropped. With three components
      // the SOS length is 12, so the scan starts 14 bytes after the marker.
      const size_t start = i + 2 + (static_cast<size_t>(jpeg[i + 2]) << 8 | jpeg[i + 3]);
      return std::vector<uint8_t>(jpeg.begin() + static_cast<long>(start), jpeg.end() - 2);
    }
  }
  // Empty when no SOS marker is found.
  return {};
}

// --- bit writer ---

struct BitCase {
  const char* name;
  void (*write)(COutBitStream&);
  std::vector<uint8_t> expected;
};

// Each case runs on a fresh stream and compares every byte taken from it. Bits fill each byte from
// the most significant end, so 101 then 00110 gives 10100110, 0xA6. Only the low bits of a value
// are used, a 0xFF byte completed by SetBits is followed by 0x00, and a partial byte is padded
// with 1 bits before a whole byte or word is written.
TEST(JpegEncoderBitStream, BitsBytesStuffingAndPadding) {
  const BitCase cases[] = {
      {"bits fill from the top", [](COutBitStream& s) { s.SetBits(0b101, 3), s.SetBits(0b00110, 5); },
       {0xA6}},
      {"zero count writes nothing", [](COutBitStream& s) { s.SetBits(0xFFFF, 0), s.SetByte(0x12); }, {0x12}},
      {"only the low bits count", [](COutBitStream& s) { s.SetBits(0xFFF0, 4), s.SetBits(0xF, 4); }, {0x0F}},
      {"a completed 0xFF is stuffed", [](COutBitStream& s) { s.SetBits(0xFFFF, 16), s.SetBits(0x01, 8); },
       {0xFF, 0x00, 0xFF, 0x00, 0x01}},
      {"partial byte padded with ones", [](COutBitStream& s) { s.SetBits(0, 3), s.SetWord(0xFFD9); },
       {0x1F, 0xFF, 0xD9}},
      {"padding that makes 0xFF is stuffed", [](COutBitStream& s) { s.SetBits(0x1F, 5), s.SetWord(0xFFD9); },
       {0xFF, 0x00, 0xFF, 0xD9}},
      {"whole bytes are never stuffed", [](COutBitStream& s) { s.SetByte(0xFF), s.CopyByte("\xFF\xFF", 2); },
       {0xFF, 0xFF, 0xFF}},
      {"copy after bits pads first", [](COutBitStream& s) { s.SetBits(1, 1), s.CopyByte("AB", 2); },
       {0xFF, 0x00, 'A', 'B'}},
      {"long runs of bits cross words", [](COutBitStream& s) {
         // Nine 13-bit writes make 117 bits, which is 15 bytes once the last partial byte is
         // padded.
         for (int i = 0; i < 9; ++i) s.SetBits(0x5A5A >> (i % 3), 13);
       },
       {0xD2, 0xD3, 0x4B, 0x6D, 0x2D, 0xA5, 0xA6, 0x96, 0xDA, 0x5B, 0x4B, 0x4D, 0x2D, 0xB4, 0xB7}},
      {"0xFF inside a whole word is stuffed",
       [](COutBitStream& s) { s.SetBits(0x12, 8), s.SetBits(0xFF, 8), s.SetBits(0x34, 8), s.SetBits(0x56, 8); },
       {0x12, 0xFF, 0x00, 0x34, 0x56}},
  };
  for (const BitCase& c : cases) {
    // The first argument is the starting size and the second is the limit to which the buffer may
    // grow.
    COutBitStream stream(16, 1 << 20);
    c.write(stream);
    EXPECT_EQ(stream.Take(), c.expected) << c.name;
  }
}

TEST(JpegEncoderBitStream, TooManyBitsAtOnceAndOutputPastTheLimitThrow) {
  COutBitStream stream(16, 1 << 20);
  try {
    // SetBits takes at most 16 bits per call.
    stream.SetBits(0, 17);
    FAIL() << "17 bits accepted";
  } catch (const EBufferError& e) {
    EXPECT_STREQ(e.where, "SetBits:Max Bit Over");
  }
  // Writes of 2 + 2 + 1 bytes fill 5 of the 6 allowed, so a further 2-byte word would need 7 and
  // throws. A 7-byte CopyByte overruns the limit at once.
  COutBitStream small(4, 6);
  small.SetWord(1);
  small.SetWord(2);
  small.SetByte(3);  // grows from 4 to the limit of 6
  try {
    small.SetWord(4);
    FAIL() << "wrote past the limit";
  } catch (const EBufferError& e) {
    EXPECT_STREQ(e.where, "SetWord");
  }
  EXPECT_THROW(COutBitStream(4, 6).CopyByte("1234567", 7), EBufferError);
}

// --- transform and quantisation against the literal definition ---

TEST(JpegEncoderTransform, QuantisedCoefficientsEqualTheLiteralDefinition) {
  std::mt19937 random(20240521);
  std::vector<std::array<int, 64>> blocks;
  // Flat blocks of every level, where the DC lands next to integers.
  for (int level = -128; level <= 127; ++level) {
    std::array<int, 64> block;
    block.fill(level);
    blocks.push_back(block);
  }
  // Noise, stripes, checkerboards, ramps, and blocks constant along one direction (as at a
  // picture's repeated edge), where many coefficients land next to integers.
  for (int i = 0; i < 6000; ++i) {
    std::array<int, 64> block;
    // Kinds 0 to 5 give noise, vertical stripes whose phase shifts with i, a checkerboard, the
    // default branch's ramp for kind 3, rows constant along x, and columns constant along y.
    const int kind = i % 6;
    int line[8];
    for (int& value : line) value = static_cast<int>(random() % 256) - 128;
    const int low = static_cast<int>(random() % 256) - 128;
    const int high = static_cast<int>(random() % 256) - 128;
    for (int p = 0; p < 64; ++p) {
      const int x = p % 8, y = p / 8;
      switch (kind) {
        case 0: block[p] = static_cast<int>(random() % 256) - 128; break;
        case 1: block[p] = (x + i) % 2 ? low : high; break;
        case 2: block[p] = (x + y) % 2 ? low : high; break;
        case 4: block[p] = line[y]; break;
        case 5: block[p] = line[x]; break;
        // The ramp moves from low towards high with slopes set by i, clamped to the input range
        // -128 to 127.
        default: block[p] = std::clamp(low + (x * (i % 5) + y * (i % 7)) * (high - low) / 64, -128, 127); break;
      }
    }
    blocks.push_back(block);
  }
  for (bool avx2 : {true, false}) {
    // AllowAvx2ForTesting answers the earlier setting, which is put back after each pass so later
    // tests are unaffected.
    const bool previous = AllowAvx2ForTesting(avx2);
    for (const uint8_t* table : {kLuminanceQuantisation, kChrominanceQuantisation}) {
      for (const auto& block : blocks) {
        int ours[64], literal[64];
        QuantisedBlock(block.data(), table, ours);
        reference::QuantisedBlock(block.data(), table, literal);
        ASSERT_EQ(std::memcmp(ours, literal, sizeof ours), 0)
            << "block starting " << block[0] << "," << block[1] << (avx2 ? "" : " without AVX2");
      }
    }
    AllowAvx2ForTesting(previous);
  }
}

// --- whole files against the literal encoder ---

TEST(JpegEncoderOutput, EqualsTheLiteralEncoderByteForByte) {
  // Whole-file equality relies on the EncodeParams defaults giving the same density fields as the
  // reference arguments 1, 72, 72. The pictures cover a single pixel, sizes that are not multiples
  // of 16, flat extremes and photo-like content.
  const Picture pictures[] = {
      pictest::Noise(1, 1, 1),      pictest::Noise(17, 17, 2),   pictest::Noise(33, 7, 3),
      pictest::Noise(64, 48, 4),    pictest::Gradient(100, 75),  pictest::Uniform(40, 24, 128, 128, 128),
      pictest::Uniform(16, 16, 0, 0, 0), pictest::Uniform(16, 16, 255, 255, 255),
      pictest::Photo(96, 80),       pictest::Checkerboard(48, 40),
  };
  for (const Picture& p : pictures) {
    const std::vector<uint8_t> literal =
        reference::Encode(p.r.data(), p.g.data(), p.b.data(), p.width, p.height, "this is test data", 1, 72, 72);
    for (bool avx2 : {true, false}) {
      const bool previous = AllowAvx2ForTesting(avx2);
      const std::vector<uint8_t> ours = EncodeOk(p);
      AllowAvx2ForTesting(previous);
      // The size is checked first, so a length mismatch shows plainly before the bulk comparison.
      ASSERT_EQ(ours.size(), literal.size()) << p.name;
      EXPECT_TRUE(ours == literal) << p.name << (avx2 ? "" : " without AVX2");
    }
  }
}

// --- headers ---

struct Segment {
  uint8_t marker;
  std::vector<uint8_t> body;  // after the length
};

// Walks the marker segments from just after SOI, where each length counts its own two bytes. It
// stops after SOS because entropy-coded data follows.
std::vector<Segment> Segments(const std::vector<uint8_t>& jpeg) {
  std::vector<Segment> segments;
  size_t i = 2;
  while (i + 4 <= jpeg.size() && jpeg[i] == 0xFF) {
    const uint8_t marker = jpeg[i + 1];
    const size_t length = static_cast<size_t>(jpeg[i + 2]) << 8 | jpeg[i + 3];
    segments.push_back({marker, std::vector<uint8_t>(jpeg.begin() + static_cast<long>(i + 4),
                                                     jpeg.begin() + static_cast<long>(i + 2 + length))});
    i += 2 + length;
    if (marker == 0xDA) break;
  }
  return segments;
}

// Checks the marker order and every header field for a 17 by 9 picture with density unit 1 and
// densities 72 and 96.
TEST(JpegEncoderOutput, HeadersInOrderWithTheirFields) {
  EncodeParams params;
  params.comment = "this is test data";
  params.density_unit = 1;
  params.x_density = 72;
  params.y_density = 96;
  const Picture p = pictest::Noise(17, 9, 5);
  std::vector<uint8_t> jpeg;
  ASSERT_EQ(Encode(p.r.data(), p.g.data(), p.b.data(), p.width, p.height, params, &jpeg), kOk);
  ASSERT_GE(jpeg.size(), 4u);
  EXPECT_EQ(jpeg[0], 0xFF);
  EXPECT_EQ(jpeg[1], 0xD8);
  EXPECT_EQ(jpeg[jpeg.size() - 2], 0xFF);
  EXPECT_EQ(jpeg[jpeg.size() - 1], 0xD9);

  const std::vector<Segment> s = Segments(jpeg);
  std::vector<uint8_t> markers;
  for (const Segment& segment : s) markers.push_back(segment.marker);
  EXPECT_EQ(markers, (std::vector<uint8_t>{0xE0, 0xFE, 0xDB, 0xDB, 0xC4, 0xC4, 0xC4, 0xC4, 0xC0, 0xDA}));
  ASSERT_EQ(s.size(), 10u);

  // The JFIF identifier with its terminator, two version bytes, the unit, the two 16-bit
  // densities, and zero thumbnail width and height.
  EXPECT_EQ(s[0].body, (std::vector<uint8_t>{'J', 'F', 'I', 'F', 0, 1, 2, 1, 0, 72, 0, 96, 0, 0}));
  // The comment is written with its terminating NUL, making 18 bytes.
  EXPECT_EQ(std::string(s[1].body.begin(), s[1].body.end()), std::string("this is test data", 18));
  // Each quantisation segment is a table id byte followed by 64 one-byte values in zigzag order.
  ASSERT_EQ(s[2].body.size(), 65u);
  EXPECT_EQ(s[2].body[0], 0);
  EXPECT_EQ(s[3].body[0], 1);
  for (int k = 0; k < 64; ++k) {
    EXPECT_EQ(s[2].body[1 + k], kLuminanceQuantisation[kZigZagToNatural[k]]);
    EXPECT_EQ(s[3].body[1 + k], kChrominanceQuantisation[kZigZagToNatural[k]]);
  }
  // The high nibble is the table class, 0 for DC and 1 for AC, and the low nibble is the id. Each
  // body is that byte, 16 code-length counts, then the symbol values.
  const uint8_t table_ids[4] = {0x00, 0x01, 0x10, 0x11};
  const size_t table_lengths[4] = {12, 12, 162, 162};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(s[4 + i].body[0], table_ids[i]);
    EXPECT_EQ(s[4 + i].body.size(), 17 + table_lengths[i]);
  }
  // Precision 8, height 9, width 17 and three components. Luminance is sampled 2 by 2 with table
  // 0, and both chroma components 1 by 1 with table 1.
  EXPECT_EQ(s[8].body, (std::vector<uint8_t>{8, 0, 9, 0, 17, 3, 0, 0x22, 0, 1, 0x11, 1, 2, 0x11, 1}));
  // Three components: luminance uses DC and AC tables 0 and chroma uses tables 1. The spectral
  // range is the full 0 to 63, with no successive approximation.
  EXPECT_EQ(s[9].body, (std::vector<uint8_t>{3, 0, 0x00, 1, 0x11, 2, 0x11, 0, 63, 0}));
}

TEST(JpegEncoderOutput, NoCommentSegmentWithoutAComment) {
  const std::vector<uint8_t> jpeg = EncodeOk(pictest::Noise(8, 8, 6), nullptr);
  // A null comment leaves out the COM segment entirely.
  for (const Segment& s : Segments(jpeg)) EXPECT_NE(s.marker, 0xFE);
}

// --- the edge cases of the MCU layout ---

TEST(JpegEncoderOutput, OnePixelIsOneMcuOfThatPixelRepeated) {
  // With 2 by 2 luminance sampling an MCU covers 16 by 16 pixels, and missing pixels repeat the
  // last row and column. One pixel therefore codes the same as 16 by 16 copies of it.
  const Picture one = pictest::Uniform(1, 1, 200, 30, 90);
  const Picture full = pictest::Uniform(16, 16, 200, 30, 90);
  EXPECT_EQ(ScanData(EncodeOk(one)), ScanData(EncodeOk(full)));
}

TEST(JpegEncoderOutput, SeventeenSquareIsTwoByTwoMcusWithEdgesRepeated) {
  const Picture small = pictest::Noise(17, 17, 7);
  Picture padded = pictest::Uniform(32, 32, 0, 0, 0);
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) {
      // Clamping to 16 repeats row 16 and column 16 out to 32, the same padding the encoder
      // applies to fill 2 by 2 MCUs.
      const size_t from = static_cast<size_t>(std::min(y, 16) * 17 + std::min(x, 16));
      const size_t to = static_cast<size_t>(y * 32 + x);
      padded.r[to] = small.r[from], padded.g[to] = small.g[from], padded.b[to] = small.b[from];
    }
  EXPECT_EQ(ScanData(EncodeOk(small)), ScanData(EncodeOk(padded)));
}

TEST(JpegEncoderOutput, MidGreyCodesEveryBlockAsZero) {
  // Y = Cb = Cr = 0: DC size 0 and end of block for all six blocks, 32 bits an MCU.
  EXPECT_EQ(ScanData(EncodeOk(pictest::Uniform(16, 16, 128, 128, 128))),
            (std::vector<uint8_t>{0x28, 0xA2, 0x8A, 0x00}));
  // Two MCUs side by side repeat the same 4 bytes because every value stays zero.
  EXPECT_EQ(ScanData(EncodeOk(pictest::Uniform(32, 16, 128, 128, 128))),
            (std::vector<uint8_t>{0x28, 0xA2, 0x8A, 0x00, 0x28, 0xA2, 0x8A, 0x00}));
}

// --- failures and the growing output ---

TEST(JpegEncoderOutput, NoisyPictureLargerThanThreeBytesAPixelStillEncodes) {
  // A narrow strip codes whole 16 x 16 MCUs for every two columns of noise.
  const Picture p = pictest::Noise(2, 4096, 8);
  // A 2 by 4096 picture is 256 MCUs, each coding 16 by 16 pixels made from only two columns of
  // noise.
  const std::vector<uint8_t> jpeg = EncodeOk(p);
  // A buffer fixed at width x height x 3 bytes (at least 10,240) would not have held it.
  EXPECT_GT(jpeg.size(), std::max<size_t>(static_cast<size_t>(p.width * p.height * 3), 10240));
  EXPECT_EQ(jpeg, reference::Encode(p.r.data(), p.g.data(), p.b.data(), p.width, p.height,
                                    "this is test data", 1, 72, 72));
}

TEST(JpegEncoderOutput, OutputThatCannotBeHeldAnswersBufferError) {
  const Picture p = pictest::Noise(64, 64, 9);
  std::vector<uint8_t> out = {1, 2, 3};
  EncodeParams params;
  // The last argument caps the output size. Past it, Encode answers kErrorBuffer and leaves the
  // output empty, even though it held bytes before.
  EXPECT_EQ(Encode(p.r.data(), p.g.data(), p.b.data(), p.width, p.height, params, &out, 2000), kErrorBuffer);
  EXPECT_TRUE(out.empty());
  // Headers alone need more than 100 bytes.
  EXPECT_EQ(Encode(p.r.data(), p.g.data(), p.b.data(), p.width, p.height, params, &out, 100), kErrorBuffer);
}

TEST(JpegEncoderOutput, UnusableArgumentsAnswerMemoryError) {
  const Picture p = pictest::Noise(4, 4, 10);
  std::vector<uint8_t> out;
  EncodeParams params;
  EncodeParams two = params;
  two.component_count = 1;
  const std::string long_comment(65533, 'x');
  EncodeParams too_long = params;
  too_long.comment = long_comment.c_str();
  // Each call changes one argument of an otherwise valid encode: zero width, negative height,
  // width 65536, a null plane, one component, a 65533-character comment, and a null output.
  EXPECT_EQ(Encode(p.r.data(), p.g.data(), p.b.data(), 0, 4, params, &out), kErrorMemory);
  EXPECT_EQ(Encode(p.r.data(), p.g.data(), p.b.data(), 4, -1, params, &out), kErrorMemory);
  EXPECT_EQ(Encode(p.r.data(), p.g.data(), p.b.data(), 65536, 1, params, &out), kErrorMemory);
  EXPECT_EQ(Encode(nullptr, p.g.data(), p.b.data(), 4, 4, params, &out), kErrorMemory);
  EXPECT_EQ(Encode(p.r.data(), p.g.data(), p.b.data(), 4, 4, two, &out), kErrorMemory);
  EXPECT_EQ(Encode(p.r.data(), p.g.data(), p.b.data(), 4, 4, too_long, &out), kErrorMemory);
  EXPECT_EQ(Encode(p.r.data(), p.g.data(), p.b.data(), 4, 4, params, nullptr), kErrorMemory);
  // 65532 characters plus the terminator plus the 2-byte length field make 65535, the largest
  // 16-bit segment length, so this comment fits while one more character fails.
  const std::string longest(65532, 'x');
  EncodeParams fits = params;
  fits.comment = longest.c_str();
  EXPECT_EQ(Encode(p.r.data(), p.g.data(), p.b.data(), 4, 4, fits, &out), kOk);
}

}  // namespace
}  // namespace jpegenc
