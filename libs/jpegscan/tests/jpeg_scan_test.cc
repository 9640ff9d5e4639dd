/*
 * Tests the scan walk from outside: CJpegDecoder must be given AnalysisHeader before WalkScan.
 * CompressedImageLength and MarkedImageLength work on whole buffers. Pictures come from
 * jpegtest::Write, which reports where the scan starts and ends, so the expected lengths are
 * exact. Error cases check three things: that the walk answers 0, that error_message holds the
 * expected text after platform::Cp932 conversion, and the marker search's rules on which marker
 * ends the image.
 */
#include "jpegscan/jpeg_scan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jpeg_test_writer.h"
#include "platform/text.h"

namespace jpegscan {
namespace {

using Bytes = std::vector<uint8_t>;

// 7 layouts over 6 rounds make 42 pictures. Odd rounds use the wide tables, and rounds 3 to 5 add
// extreme values.
TEST(JpegScan, LengthEndsWithTheLastBlock) {
  std::mt19937 rng(11);
  struct Layout {
    std::vector<jpegtest::Component> components;
    uint16_t width, height;
  };
  const Layout layouts[] = {
      {jpegtest::Grey(), 1, 1},           {jpegtest::Grey(), 33, 17},
      {jpegtest::Colour(1, 1), 24, 8},    {jpegtest::Colour(2, 1), 17, 9},
      {jpegtest::Colour(2, 2), 17, 9},    {jpegtest::Colour(2, 2), 64, 48},
      {jpegtest::Colour(4, 1), 40, 16},
  };
  int checked = 0;
  for (int round = 0; round < 6; ++round) {
    for (const Layout& l : layouts) {
      const auto tables = round % 2 ? jpegtest::Tables::kWide : jpegtest::Tables::kStandard;
      jpegtest::Picture p =
          jpegtest::RandomPicture(rng, l.width, l.height, l.components, tables, round >= 3);
      size_t scan_start = 0, scan_end = 0;
      Bytes data = jpegtest::Write(p, &scan_start, &scan_end);
      // What follows the image (an item's data) does not change its length.
      const Bytes appended = {0x40, 0x40, 0x00, 0x01, 0xFF, 0xD9, 0xFF};
      data.insert(data.end(), appended.begin(), appended.end());
      CJpegDecoder walker;
      // AnalysisHeader answers 1 when the headers were accepted.
      ASSERT_EQ(walker.AnalysisHeader(data.data(), data.size()), 1) << walker.error_message();
      // The walk must end at the last scan byte and ignore the appended bytes, even though they
      // hold an EOI.
      EXPECT_EQ(walker.WalkScan(), scan_end) << "restart interval " << p.restart_interval;
      EXPECT_EQ(walker.error_message(), "");
      // Walking again gives the same answer.
      EXPECT_EQ(walker.WalkScan(), scan_end);
      EXPECT_EQ(CompressedImageLength(data.data(), data.size()), scan_end);
      // The marker search finds the EOI right after the last block, past every restart marker
      // and stuffed byte.
      EXPECT_EQ(MarkedImageLength(data.data(), data.size()), scan_end + 2)
          << "restart interval " << p.restart_interval;
      ++checked;
    }
  }
  EXPECT_EQ(checked, 42);
}

// A one-block greyscale picture whose scan is given byte by byte.
Bytes OneBlock(const Bytes& scan) {
  // A default Picture with one zero block is written, cut at its scan start, and given the
  // caller's scan bytes. The result carries no EOI unless the caller adds one.
  jpegtest::Picture p;
  p.blocks.push_back(jpegtest::Block{});
  size_t start, end;
  Bytes data = jpegtest::Write(p, &start, &end);
  data.resize(start);
  data.insert(data.end(), scan.begin(), scan.end());
  return data;
}

// Scan bytes from a string of bits: padded with 1s, 0xFF stuffed.
Bytes ScanBits(const std::string& bits) {
  // Bits are packed eight at a time, most significant first. Any 0xFF byte is followed by 0x00, as
  // in a real scan.
  Bytes out;
  std::string padded = bits;
  while (padded.size() % 8 != 0) padded += '1';
  for (size_t i = 0; i < padded.size(); i += 8) {
    out.push_back(static_cast<uint8_t>(std::stoi(padded.substr(i, 8), nullptr, 2)));
    if (out.back() == 0xFF) out.push_back(0x00);
  }
  return out;
}

// Codes of the typical luminance tables.
const std::string kDcZero = "00";
// DC size 0, end-of-block, sixteen-zero run and AC run 0 size 1, as coded by the writer's standard
// luminance tables.
const std::string kEob = "1010";
const std::string kZrl = "11111111001";
const std::string kRun0Size1 = "00";

// Header faults make AnalysisHeader answer 0, while scan faults let it answer 1 and make WalkScan
// answer 0. Either way CompressedImageLength answers 0.
TEST(JpegScan, ErrorsAnswerZeroWithTheirMessage) {
  struct Case {
    const char* what;
    Bytes data;
    std::u8string message;
    bool in_analysis;
  };
  // DC 0, AC run 0 size 1 with value bit 0, and ones to fill the byte. The block has no EOB, so
  // its next code must be read from the following 0xFF 0xD9.
  Bytes marker_in_block = ScanBits(kDcZero + kRun0Size1 + "0" + "1111");
  marker_in_block.insert(marker_in_block.end(), {0xFF, 0xD9});
  const Case cases[] = {
      {"empty", {}, u8"GetByte:", true},
      {"scan cut short", OneBlock(ScanBits(kDcZero + "111111")), u8"GetByte:", false},
      {"marker in a block", OneBlock(marker_in_block), u8"DecodeHuffmanBlock:マーカ", false},
      // The fourth ZRL would reach past coefficient 63.
      {"too many coefficients", OneBlock(ScanBits(kDcZero + kZrl + kZrl + kZrl + kZrl)),
       u8"DecodeHuffmanBlock:係数が多すぎる", false},
      {"sixteen ones", OneBlock(ScanBits(kDcZero + std::string(16, '1') + "0")),
       u8"Decode1HuffmanCode:係数が多すぎる", false},
      {"progressive", {0xFF, 0xD8, 0xFF, 0xC2, 0, 11}, u8"AnalysisMarker:非対応フレーム処理", true},
      {"bad marker", {0xFF, 0xD8, 0xFF, 0xD0}, u8"AnalysisMarker:エラー", true},
      {"two components", {0xFF, 0xD8, 0xFF, 0xC0, 0, 14, 8, 0, 8, 0, 8, 2},
       u8"成分数が3または1でない場合", true},
      {"DHT without data", {0xFF, 0xD8, 0xFF, 0xC4, 0, 2}, u8"AnalysisDHT:解析開始", true},
      {"DHT with 257 codes",
       {0xFF, 0xD8, 0xFF, 0xC4, 0x01, 0x14, 0x00, 0, 0, 0, 0, 0, 0, 0, 255, 2, 0, 0, 0, 0, 0, 0, 0},
       u8"AnalysisDHT:符号語総数がオーバー", true},
      {"DHT past its segment",
       {0xFF, 0xD8, 0xFF, 0xC4, 0, 5, 0x00, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2},
       u8"AnalysisDHT:終了アドレス", true},
      {"DC table 3", {0xFF, 0xD8, 0xFF, 0xDA, 0, 8, 1, 1, 0x30, 0, 63, 0},
       u8"AnalysisScan:m_SComp[i].Td > 2", true},
      {"AC table 3", {0xFF, 0xD8, 0xFF, 0xDA, 0, 8, 1, 1, 0x03, 0, 63, 0},
       u8"AnalysisScan:m_SComp[i].Ta > 2", true},
      {"APP length 0", {0xFF, 0xD8, 0xFF, 0xE2, 0, 0}, u8"SkipByte:", true},
  };
  for (const Case& c : cases) {
    CJpegDecoder walker;
    const int analysed = walker.AnalysisHeader(c.data.data(), c.data.size());
    EXPECT_EQ(analysed, c.in_analysis ? 0 : 1) << c.what;
    // WalkScan is tried only after an accepted analysis, as the decoder requires.
    if (analysed) {
      EXPECT_EQ(walker.WalkScan(), 0u) << c.what;
    }
    // The expected UTF-8 text is converted with platform::Cp932 before comparing.
    EXPECT_EQ(walker.error_message(), platform::Cp932(c.message)) << c.what;
    EXPECT_EQ(CompressedImageLength(c.data.data(), c.data.size()), 0u) << c.what;
  }
}

// The scan is one block, DC 0 then EOB. The cases show that stuffed bytes, RST markers and extra
// 0xFF bytes before EOI are passed over. SOS, DNL or an invalid code seen first gives 0, and so
// does data that ends without an EOI.
TEST(JpegScan, TheMarkerSearchStopsAtTheFirstMarkerThatEndsTheScan) {
  // A one-block picture (its scan: DC 0, EOB) followed by the bytes given.
  const Bytes block = ScanBits(kDcZero + kEob);
  const auto picture = [&block](const Bytes& after) {
    Bytes out = OneBlock(block);
    out.insert(out.end(), after.begin(), after.end());
    return out;
  };
  // Length of the headers plus the scan, so each expected length is this plus the bytes up to and
  // including the EOI.
  const size_t image = OneBlock(block).size();
  struct Case {
    const char* what;
    Bytes data;
    size_t length;  // what MarkedImageLength answers
  };
  const Case cases[] = {
      {"EOI", picture({0xFF, 0xD9, 0x40, 0x40}), image + 2},
      {"stuffed bytes and restart markers go by",
       picture({0xFF, 0x00, 0x12, 0xFF, 0xD0, 0xFF, 0xD7, 0xFF, 0x00, 0xFF, 0xD9}), image + 11},
      {"fill bytes before EOI", picture({0xFF, 0xFF, 0xFF, 0xD9}), image + 4},
      {"EOI after 100 plain bytes", picture([] {
         Bytes b(100, 0x12);
         b.insert(b.end(), {0xFF, 0x00, 0xFF, 0xD9});
         return b;
       }()),
       image + 104},
      {"the first EOI counts", picture({0xFF, 0xD9, 0xFF, 0xD9}), image + 2},
      {"another scan first", picture({0xFF, 0xDA, 0xFF, 0xD9}), 0},
      {"DNL first", picture({0xFF, 0xDC, 0, 4, 0, 8, 0xFF, 0xD9}), 0},
      {"an invalid code first", picture({0xFF, 0x01, 0xFF, 0xD9}), 0},
      {"no EOI", picture(Bytes(200, 0x12)), 0},
      {"a lone 0xFF at the end", picture({0xFF}), 0},
      {"headers without a scan", {0xFF, 0xD8, 0xFF, 0xD9}, 0},
      {"progressive", {0xFF, 0xD8, 0xFF, 0xC2, 0, 11, 0xFF, 0xD9}, 0},
      {"empty", {}, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MarkedImageLength(c.data.data(), c.data.size()), c.length) << c.what;
  }
  // An EOI inside a header segment is no end of the image.
  jpegtest::Picture p;
  p.comment = "\xFF\xD9";
  p.blocks.push_back(jpegtest::Block{});
  size_t start = 0, end = 0;
  const Bytes commented = jpegtest::Write(p, &start, &end);
  EXPECT_EQ(MarkedImageLength(commented.data(), commented.size()), end + 2);
}

// Without analysis, and after headers that end at EOI with no scan, WalkScan answers 0. The second
// case also sets a message.
TEST(JpegScan, WalkingNeedsAnAnalysedScan) {
  CJpegDecoder walker;
  EXPECT_EQ(walker.WalkScan(), 0u);
  const Bytes eoi = {0xFF, 0xD8, 0xFF, 0xD9};
  EXPECT_EQ(walker.AnalysisHeader(eoi.data(), eoi.size()), 1);
  EXPECT_EQ(walker.WalkScan(), 0u);
  EXPECT_FALSE(walker.error_message().empty());
}

// Interval 1 puts RST0 after the first MCU and resets the writer's predictor, so both blocks code
// DC 50 as a difference of 50.
TEST(JpegScan, RestartMarkersResetThePredictors) {
  // Two MCUs with a restart between them: the second block's DC is coded from 0 again.
  jpegtest::Picture p;
  p.width = 16;
  p.restart_interval = 1;
  jpegtest::Block a{}, b{};
  a[0] = 50;
  b[0] = 50;
  p.blocks = {a, b};
  size_t start, end;
  const Bytes data = jpegtest::Write(p, &start, &end);
  EXPECT_EQ(CompressedImageLength(data.data(), data.size()), end);
  // Without the marker the second DC difference would be read from the marker bytes.
  Bytes cut = data;
  // Finds the first RST0 within the scan bytes and erases the pair, which makes the cut data
  // exactly two bytes shorter.
  for (size_t i = start; i + 1 < end; ++i) {
    if (cut[i] == 0xFF && cut[i + 1] == 0xD0) {
      cut.erase(cut.begin() + static_cast<std::ptrdiff_t>(i), cut.begin() + static_cast<std::ptrdiff_t>(i) + 2);
      break;
    }
  }
  ASSERT_EQ(cut.size(), data.size() - 2);
  EXPECT_NE(CompressedImageLength(cut.data(), cut.size()), end - 2);
}

}  // namespace
}  // namespace jpegscan
