/*
 * Tests the parsing layer beneath the scan walker: InputStream's marker search, its byte reads and
 * their faults, bit reads across stuffed bytes and markers, and its progress callback. It also
 * tests HuffmanTable's canonical codes and lookup array, and AnalyzeHeaders filling Headers and
 * raising faults. McuGeometry rounding is checked too, as is BlockDecoder reproducing the
 * coefficients that jpegtest::Write encoded. Each stream test calls Reset on a fresh InputStream
 * before reading, and the bit tests go through the ReadBits helper below, which drives Fill,
 * PeekBits and SkipBits one bit at a time.
 */
#include "jpegscan/jpeg_parser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "jpeg_test_writer.h"

namespace jpegscan {
namespace {

using Bytes = std::vector<uint8_t>;

// Each case gives the bytes, the code FindMarker should answer, and the position just past the two
// marker bytes. Codes 0x01, 0x02 and 0xC0 to 0xFE are answered as read, while 0x03 and 0xBF come
// back as kMarkerInvalid.
TEST(JpegParser, FindMarkerAnswersCodesAsTheByteSearchSees) {
  struct Case {
    Bytes bytes;
    int code;
    size_t position_after;
  };
  const Case cases[] = {
      {{0xFF, 0xD8}, 0xD8, 2},
      {{0x12, 0x34, 0xFF, 0xC4}, 0xC4, 4},          // bytes before the marker are skipped
      {{0xFF, 0x00, 0xFF, 0xD9}, 0xD9, 4},          // a stuffed byte is no marker
      {{0xFF, 0xFF, 0xD8}, kMarkerInvalid, 2},      // fill bytes are not skipped
      {{0xFF, 0x03}, kMarkerInvalid, 2},
      {{0xFF, 0xBF}, kMarkerInvalid, 2},
      {{0xFF, 0x01}, 0x01, 2},
      {{0xFF, 0x02}, 0x02, 2},
      {{0xFF, 0xC0}, 0xC0, 2},
      {{0xFF, 0xFE}, 0xFE, 2},
  };
  // A new stream for each case keeps every expected position counted from the first byte.
  for (const Case& c : cases) {
    InputStream in;
    in.Reset(c.bytes.data(), c.bytes.size());
    EXPECT_EQ(in.FindMarker(), c.code) << "first byte after 0xFF: " << int(c.bytes[1]);
    EXPECT_EQ(in.Position(), c.position_after);
  }
}

// Every lambda runs past the three bytes, and the Fault in the exception must name the read that
// failed. FindMarker on {1, 2, 3} meets no 0xFF, so it runs out inside GetByte.
TEST(JpegParser, ReadingPastTheEndThrowsWithTheOperation) {
  const Bytes data = {1, 2, 3};
  struct Case {
    void (*read)(InputStream&);
    Fault fault;
  };
  const Case cases[] = {
      {[](InputStream& in) { in.SkipByte(3), in.GetByte(); }, Fault::kGetByte},
      {[](InputStream& in) { in.SkipByte(2), in.GetWord(); }, Fault::kGetWord},
      {[](InputStream& in) { uint8_t b[4]; in.CopyByte(b, 4); }, Fault::kCopyByte},
      {[](InputStream& in) { in.SkipByte(4); }, Fault::kSkipByte},
      {[](InputStream& in) { in.FindMarker(); }, Fault::kGetByte},
  };
  for (const Case& c : cases) {
    InputStream in;
    in.Reset(data.data(), data.size());
    try {
      c.read(in);
      // Reached only when the lambda returned without throwing.
      ADD_FAILURE() << "no error for fault " << int(c.fault);
    } catch (const EBufferError& e) {
      EXPECT_EQ(e.fault(), c.fault);
    }
  }
  // After the failing cases, a normal read of the same bytes shows GetWord is big-endian: 0x01
  // then 0x02 gives 0x0102.
  InputStream in;
  in.Reset(data.data(), data.size());
  EXPECT_EQ(in.GetWord(), 0x0102);
  EXPECT_EQ(in.GetByte(), 3);
}

// Reads `count` bits one at a time through the public bit interface.
uint32_t ReadBits(InputStream& in, int count) {
  uint32_t v = 0;
  for (int i = 0; i < count; ++i) {
    // Fill is called only when the bit buffer is empty. If it still yields nothing, ThrowNoBits
    // raises the error, which the tests show is EDataFormatError at a marker and EBufferError at
    // the end of the data.
    if (in.AvailableBits() < 1) {
      in.Fill();
      if (in.AvailableBits() < 1) in.ThrowNoBits();
    }
    // Bits arrive most significant first, so each one is shifted in at the bottom.
    v = v << 1 | in.PeekBits(1);
    in.SkipBits(1);
  }
  return v;
}

// Trace: 0xA5 gives 0xA, then 0x5 followed by the pair 0xFF 0x00, which counts as the one data
// byte 0xFF, giving 0x5FF. Then 0x3C follows, and 0xFF 0xD0 is a marker, so no further bit can be
// read.
TEST(JpegParser, BitsSkipStuffingAndStopAtMarkers) {
  const Bytes data = {0xA5, 0xFF, 0x00, 0x3C, 0xFF, 0xD0, 0x77};
  InputStream in;
  in.Reset(data.data(), data.size());
  EXPECT_EQ(ReadBits(in, 4), 0xAu);
  EXPECT_EQ(in.Position(), 1u);  // the partly used byte counts as read
  EXPECT_EQ(ReadBits(in, 12), 0x5FFu);
  EXPECT_EQ(in.Position(), 3u);  // 0xFF 0x00 is one data byte
  EXPECT_EQ(ReadBits(in, 8), 0x3Cu);
  EXPECT_EQ(in.Position(), 4u);
  // A marker ahead raises EDataFormatError rather than a buffer fault, and it does not consume the
  // marker bytes.
  EXPECT_THROW(ReadBits(in, 1), EDataFormatError);
  // A byte read drops the bit state; the marker is still there.
  EXPECT_EQ(in.FindMarker(), 0xD0);
  EXPECT_EQ(in.GetByte(), 0x77);
}

// Both inputs give eight bits and then fail in GetByte. The position stays at 1, so a lone
// trailing 0xFF is not counted as read.
TEST(JpegParser, BitsRunningOutThrowBufferError) {
  for (const Bytes& data : {Bytes{0x12}, Bytes{0x12, 0xFF}}) {
    InputStream in;
    in.Reset(data.data(), data.size());
    EXPECT_EQ(ReadBits(in, 8), 0x12u);
    try {
      ReadBits(in, 1);
      ADD_FAILURE() << "no error";
    } catch (const EBufferError& e) {
      EXPECT_EQ(e.fault(), Fault::kGetByte);
    }
    EXPECT_EQ(in.Position(), 1u);
  }
}

// Records each (done, total) report. On the call whose 1-based number equals refuse_at_call it
// returns false, which refuses. SIZE_MAX means it never refuses.
struct ProgressLog {
  std::vector<std::pair<int64_t, int64_t>> calls;
  size_t refuse_at_call = SIZE_MAX;
  static bool Call(void* context, int64_t done, int64_t total) {
    auto* log = static_cast<ProgressLog*>(context);
    log->calls.emplace_back(done, total);
    return log->calls.size() != log->refuse_at_call;
  }
};

// The data is 12388 bytes, so reports come at 4096, 8192 and 12288 and none at the end. The first
// report falls between the 0xFF at 4095 and its stuffing byte at 4096. After skipping 100 bytes,
// the remaining size - 100 bytes hold size - 101 data bytes, because one of them is the stuffing
// byte.
TEST(JpegParser, ProgressAfterEvery4096BytesAndStopOnRefusal) {
  Bytes data(3 * 4096 + 100, 0x55);
  data[4095] = 0xFF;  // a stuffed 0xFF astride a report point
  data[4096] = 0x00;
  ProgressLog log;
  InputStream in;
  in.Reset(data.data(), data.size());
  in.SetProgress(ProgressLog::Call, &log);
  in.SkipByte(100);
  ReadBits(in, static_cast<int>(8 * (data.size() - 101)));
  ASSERT_EQ(log.calls.size(), 3u);
  EXPECT_EQ(log.calls[0].first, 4096);
  EXPECT_EQ(log.calls[1].first, 8192);
  EXPECT_EQ(log.calls[2].first, 12288);
  // The total passed to the callback is the whole buffer size given to Reset.
  EXPECT_EQ(log.calls[0].second, static_cast<int64_t>(data.size()));

  // A refusal at the second report: reading stops there, as at the end of the data.
  ProgressLog refusing;
  // Refuse the second report, the one at byte 8192.
  refusing.refuse_at_call = 2;
  in.Reset(data.data(), data.size());
  in.SetProgress(ProgressLog::Call, &refusing);
  // 8191 data bytes take raw bytes 0 to 8191, the stuffing byte included, so the next bit needs
  // byte 8192, which sits right at the refused report.
  ReadBits(in, 8 * 8191);  // bytes 0 .. 8191 minus the stuffing byte
  try {
    ReadBits(in, 1);
    ADD_FAILURE() << "reading went on after the refusal";
  } catch (const EBufferError& e) {
    EXPECT_EQ(e.fault(), Fault::kStopped);
  }
  // The refusal persists, so plain byte reads fail too.
  EXPECT_THROW(in.GetByte(), EBufferError);
}

// Build assigns codes canonically: the single length-2 code is 00, the length-3 codes continue
// from (00 + 1) << 1 = 010, and so on. Match(length, bits) answers the symbol index or -1. The
// lookup array packs length << 8 | value, and holds 0 where no code fits within its nine-bit
// index.
TEST(JpegParser, HuffmanCodesAreCanonical) {
  // T.81 K.3: one code of length 2, five of length 3, then one each of lengths 4 .. 9.
  HuffmanTable t;
  const int counts[16] = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
  int k = 0;
  for (int l = 0; l < 16; ++l)
    for (int n = 0; n < counts[l]; ++n) t.lengths[k++] = static_cast<uint8_t>(l + 1);
  t.count = k;
  for (int i = 0; i < k; ++i) t.values[i] = static_cast<uint8_t>(i);
  t.Build();
  const uint32_t expected[12] = {0b00,   0b010,   0b011,    0b100,     0b101,      0b110,
                                 0b1110, 0b11110, 0b111110, 0b1111110, 0b11111110, 0b111111110};
  for (int i = 0; i < 12; ++i) EXPECT_EQ(t.codes[i], expected[i]) << i;
  EXPECT_EQ(t.Match(2, 0b00), 0);
  // 01 is only a prefix of the length-3 codes, not a code of length 2.
  EXPECT_EQ(t.Match(2, 0b01), -1);
  EXPECT_EQ(t.Match(3, 0b110), 5);
  EXPECT_EQ(t.Match(9, 0b111111110), 11);
  // 010 followed by anything is index 1, whose value is 1 and whose length is 3: (3 << 8) | 1.
  EXPECT_EQ(t.lookup[0b010000000], (3 << 8) | 1);
  // All nine ones match no code of nine bits or fewer (the longest code is 111111110), so the
  // entry is 0.
  EXPECT_EQ(t.lookup[0b111111111], 0);
}

// Every third round allows up to 9 codes per length, which overfills the short lengths (only two
// length-1 codes exist). The expected lookup entry is recomputed by trying lengths from short to
// long, which defines the answer for overfull tables as well.
TEST(JpegParser, HuffmanLookupsAnswerTheShortestMatchingCode) {
  // Random tables, overfull ones among them, against the lookups' definition.
  std::mt19937 rng(5);
  for (int round = 0; round < 300; ++round) {
    HuffmanTable t;
    const int most = round % 3 == 0 ? 9 : 4;  // a third of them overfull in short codes
    int k = 0;
    for (int length = 1; length <= 16 && k < 256; ++length) {
      // The count of codes is capped at 256, the size of the values array.
      const int n = std::min(256 - k, static_cast<int>(rng() % (most + 1)));
      for (int i = 0; i < n; ++i) t.lengths[k++] = static_cast<uint8_t>(length);
    }
    t.count = k;
    for (int i = 0; i < k; ++i) t.values[i] = static_cast<uint8_t>(rng());
    t.Build();
    constexpr int kBits = HuffmanTable::kLookupBits;
    for (uint32_t prefix = 0; prefix < (1u << kBits); ++prefix) {
      // 0 stands for "no code within kBits bits", as the lookup itself answers.
      uint16_t expected = 0;
      for (int length = 1; length <= kBits; ++length) {
        const int index = t.Match(length, prefix >> (kBits - length));
        if (index >= 0) {
          expected = static_cast<uint16_t>(length << 8 | t.values[index]);
          break;
        }
      }
      ASSERT_EQ(t.lookup[prefix], expected) << "round " << round << " prefix " << prefix;
    }
  }
}

// Header bytes: SOI, then segments as given.
Bytes WithSoi(std::initializer_list<Bytes> segments) {
  // Starts with 0xFF 0xD8 and appends the segments unchanged, so lengths inside them must be
  // written by hand.
  Bytes out = {0xFF, 0xD8};
  for (const Bytes& s : segments) out.insert(out.end(), s.begin(), s.end());
  return out;
}
// SOS of length 8 with one component, id 1, DC and AC tables 0, spectral range 0 to 63, and
// approximation 0.
const Bytes kSos1 = {0xFF, 0xDA, 0, 8, 1, 1, 0x00, 0, 63, 0};
// SOF0 of length 11: precision 8, height 8, width 8, one component with id 1, sampling 1x1 and
// quantisation table 0.
const Bytes kSof1x1 = {0xFF, 0xC0, 0, 11, 8, 0, 8, 0, 8, 1, 1, 0x11, 0};

// Of these segments, only DQT, JFIF, COM and SOS add flags. JFXX, Exif, DRI, SOF and DNL fill
// their fields without a flag. The DQT byte 0x01 selects 8-bit table 1, which is filled from the
// 64 bytes of 9.
TEST(JpegParser, HeaderAnalysisKeepsWhatItMeets) {
  const Bytes data = WithSoi({
      {0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F', 0, 1, 2, 1, 0, 72, 0, 96, 3, 4},
      {0xFF, 0xE0, 0, 8, 'J', 'F', 'X', 'X', 0, 0x13},
      {0xFF, 0xE1, 0, 6, 'E', 'x', 'i', 'f'},
      {0xFF, 0xFE, 0, 7, 'h', 'e', 'l', 'l', 'o'},
      {0xFF, 0xDD, 0, 4, 0, 5},
      {0xFF, 0xDB, 0, 67, 0x01},
      Bytes(64, 9),
      kSof1x1,
      {0xFF, 0xDC, 0, 4, 0, 40},  // DNL replaces the height
      kSos1,
  });
  InputStream in;
  in.Reset(data.data(), data.size());
  Headers h;
  ASSERT_TRUE(AnalyzeHeaders(in, &h));
  // Analysis stops right after the SOS header, which here is the end of the data.
  EXPECT_EQ(in.Position(), data.size());
  EXPECT_EQ(h.flags, kFlagDqt | kFlagJfif | kFlagComment | kFlagSos);
  EXPECT_EQ(h.jfif.version_major, 1);
  EXPECT_EQ(h.jfif.version_minor, 2);
  EXPECT_EQ(h.jfif.unit, 1);
  EXPECT_EQ(h.jfif.x_density, 72);
  EXPECT_EQ(h.jfif.y_density, 96);
  EXPECT_EQ(h.jfif.thumbnail_width, 3);
  EXPECT_EQ(h.jfif.thumbnail_height, 4);
  EXPECT_EQ(h.jfxx_code, 0x13);
  EXPECT_EQ(h.comment, "hello");
  EXPECT_EQ(h.restart_interval, 5u);
  EXPECT_EQ(h.quant[1].q[0], 9);
  EXPECT_EQ(h.frame.width, 8u);
  EXPECT_EQ(h.frame.height, 40u);
  EXPECT_EQ(h.scan.count, 1);
}

// AnalyzeHeaders is caught as JpegException so that buffer and format faults are checked in the
// same way.
TEST(JpegParser, HeaderAnalysisFaults) {
  struct Case {
    const char* what;
    Bytes data;
    Fault fault;
  };
  const Case cases[] = {
      {"no SOI", {0x00, 0xFF, 0xD9}, Fault::kGetByte},
      {"progressive", WithSoi({{0xFF, 0xC2, 0, 11}}), Fault::kUnsupportedFrame},
      {"arithmetic", WithSoi({{0xFF, 0xC9, 0, 11}}), Fault::kUnsupportedFrame},
      {"hierarchical", WithSoi({{0xFF, 0xDE, 0, 4}}), Fault::kUnsupportedFrame},
      {"two components", WithSoi({{0xFF, 0xC0, 0, 14, 8, 0, 8, 0, 8, 2}}), Fault::kComponentCount},
      {"sampling factor 0", WithSoi({{0xFF, 0xC0, 0, 11, 8, 0, 8, 0, 8, 1, 1, 0x10, 0}}),
       Fault::kFrameSampling},
      {"table selector 4", WithSoi({{0xFF, 0xC0, 0, 11, 8, 0, 8, 0, 8, 1, 1, 0x11, 4}}),
       Fault::kFrameQuantTable},
      {"DHT without data", WithSoi({{0xFF, 0xC4, 0, 2}}), Fault::kDhtLength},
      {"DHT class 2", WithSoi({{0xFF, 0xC4, 0, 20, 0x20}}), Fault::kDhtClass},
      {"DHT identifier 4", WithSoi({{0xFF, 0xC4, 0, 20, 0x04}}), Fault::kDhtIdentifier},
      {"DHT with 257 codes",
       WithSoi({{0xFF, 0xC4, 0x01, 0x14, 0x00, 0, 0, 0, 0, 0, 0, 0, 255, 2, 0, 0, 0, 0, 0, 0, 0}}),
       Fault::kDhtTooManyCodes},
      {"DHT past its segment",
       WithSoi({{0xFF, 0xC4, 0, 5, 0x00, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 0xFF}}),
       Fault::kDhtEndAddress},
      {"scan DC table 3", WithSoi({{0xFF, 0xDA, 0, 8, 1, 1, 0x30, 0, 63, 0}}), Fault::kScanDcTable},
      {"scan AC table 3", WithSoi({{0xFF, 0xDA, 0, 8, 1, 1, 0x03, 0, 63, 0}}), Fault::kScanAcTable},
      {"scan of 5", WithSoi({{0xFF, 0xDA, 0, 16, 5}}), Fault::kScanComponents},
      {"RST in the headers", WithSoi({{0xFF, 0xD0}}), Fault::kBadMarker},
      {"second SOI", WithSoi({{0xFF, 0xD8}}), Fault::kBadMarker},
      {"fill bytes", WithSoi({{0xFF, 0xFF, 0xDB}}), Fault::kBadMarker},
      {"JPG extension", WithSoi({{0xFF, 0xF0, 0, 2}}), Fault::kBadMarker},
      {"short JFIF", WithSoi({{0xFF, 0xE0, 0, 14, 'J', 'F', 'I', 'F', 0, 1, 2, 1, 0, 72, 0, 72, 0, 0}}),
       Fault::kSkipByte},
      {"APP length 1", WithSoi({{0xFF, 0xE3, 0, 1}}), Fault::kSkipByte},
      {"COM past the end", WithSoi({{0xFF, 0xFE, 0, 9, 'a'}}), Fault::kCopyByte},
      {"ends in a segment", WithSoi({{0xFF, 0xDD, 0}}), Fault::kGetWord},
  };
  // Each case must throw, and the fault must match. A return counts as a failure.
  for (const Case& c : cases) {
    InputStream in;
    in.Reset(c.data.data(), c.data.size());
    Headers h;
    try {
      AnalyzeHeaders(in, &h);
      ADD_FAILURE() << c.what << ": no fault";
    } catch (const JpegException& e) {
      EXPECT_EQ(e.fault(), c.fault) << c.what;
    }
  }
}

// EOI before any SOS makes AnalyzeHeaders return false with no flags set, and CheckScanHeaders
// then rejects those headers.
TEST(JpegParser, EoiEndsTheAnalysisWithoutAScan) {
  const Bytes data = WithSoi({{0xFF, 0xD9}});
  InputStream in;
  in.Reset(data.data(), data.size());
  Headers h;
  EXPECT_FALSE(AnalyzeHeaders(in, &h));
  EXPECT_EQ(h.flags, 0u);
  EXPECT_THROW(CheckScanHeaders(h), EDataFormatError);
}

// Columns are ceil(ceil(width / 8) / hmax), and rows are formed in the same way. For 33x17 with
// hmax 2 and vmax 1: 5 blocks across give 3 columns, and 3 blocks down give 3 rows.
TEST(JpegParser, McuGeometryRoundsUp) {
  struct Case {
    uint32_t width, height;
    int hmax, vmax;
    uint32_t columns, rows;
  };
  const Case cases[] = {
      {1, 1, 1, 1, 1, 1},   {8, 8, 1, 1, 1, 1},    {9, 8, 1, 1, 2, 1},
      {17, 9, 2, 2, 2, 1},  {16, 16, 2, 2, 1, 1},  {33, 17, 2, 1, 3, 3},
      {640, 480, 2, 2, 40, 30},
  };
  for (const Case& c : cases) {
    Frame f;
    f.width = c.width;
    f.height = c.height;
    f.hmax = c.hmax;
    f.vmax = c.vmax;
    const McuGeometry g = GetMcuGeometry(f);
    EXPECT_EQ(g.columns, c.columns) << c.width << "x" << c.height;
    EXPECT_EQ(g.rows, c.rows) << c.width << "x" << c.height;
  }
}

// Decodes blocks in MCU order (each component, then its h * v blocks) and compares them with the
// written Blocks index for index. Bit k of the mask must be set exactly when coefficient k is
// nonzero. Both table sets and extreme values are covered.
TEST(JpegParser, BlockDecodingFollowsTheWrittenCoefficients) {
  std::mt19937 rng(7);
  for (auto tables : {jpegtest::Tables::kStandard, jpegtest::Tables::kWide}) {
    jpegtest::Picture p =
        jpegtest::RandomPicture(rng, 40, 24, jpegtest::Colour(2, 1), tables, /*extremes=*/true);
    const Bytes data = jpegtest::Write(p);
    InputStream in;
    in.Reset(data.data(), data.size());
    Headers h;
    ASSERT_TRUE(AnalyzeHeaders(in, &h));
    BlockDecoder blocks(in, h);
    const McuGeometry g = GetMcuGeometry(h.frame);
    size_t b = 0;
    for (uint32_t mcu = 0; mcu < g.columns * g.rows; ++mcu) {
      for (int c = 0; c < 3; ++c) {
        for (int n = 0; n < h.frame.comp[c].h * h.frame.comp[c].v; ++n) {
          int32_t coef[64] = {};
          const uint64_t mask = blocks.DecodeBlock(c, coef);
          for (int k = 0; k < 64; ++k) {
            ASSERT_EQ(coef[k], p.blocks[b][k]) << "block " << b << " coefficient " << k;
            EXPECT_EQ((mask >> k) & 1, coef[k] != 0 ? 1u : 0u);
          }
          ++b;
        }
      }
      // EndMcu is called between MCUs only, never after the last.
      if (mcu + 1 < g.columns * g.rows) blocks.EndMcu();
    }
  }
}

}  // namespace
}  // namespace jpegscan
