/*
 * Tests ReadJpegFileHeader, which reads a JPEG header from an open platform::File, starting at the
 * file's current position, into a JpegInfo. Each case writes its bytes to a temporary file named
 * after the running test, opens it, seeks to the offset and reads. Result codes separate files too
 * short to finish the headers (kJpegShortRead), input that is not a single-frame baseline JPEG of
 * one or three components (kJpegNotSupported), and success.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jpeg_decoder.h"
#include "jpeg_test_writer.h"
#include "platform/file.h"
#include "test_support/files.h"

namespace jpegdec {
namespace {

using Bytes = std::vector<uint8_t>;

class JpegFileHeader : public testing::Test {
 protected:
  // Writes the bytes to a file and reads its header from `offset`.
  int32_t Read(const Bytes& bytes, JpegInfo* info, int64_t offset = 0) {
    // The folder is static, so all tests share it. Cases within one test reuse the same file name
    // and overwrite the file each time.
    static const test_support::TempFolder folder("jpeg-file-header");
    const std::string path =
        folder.Child(std::string(testing::UnitTest::GetInstance()->current_test_info()->name()) +
                     ".jpg");
    EXPECT_TRUE(platform::WriteFileAtomically(
        path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
    platform::File file;
    EXPECT_TRUE(file.Open(path, platform::kModeRead | platform::kShareDenyNone | platform::kTypeBinary));
    // Seek returns the new position, which must equal the requested offset.
    EXPECT_EQ(file.Seek(offset, static_cast<uint32_t>(platform::SeekOrigin::kBegin)), offset);
    return ReadJpegFileHeader(file, info);
  }
};

Bytes Baseline(uint16_t width, uint16_t height, std::vector<jpegtest::Component> components) {
  jpegtest::Picture p;
  p.width = width;
  p.height = height;
  p.components = std::move(components);
  // The 3000-byte comment segment comes before the frame, so the reader must skip it to reach the
  // frame.
  p.comment = std::string(3000, 'c');  // a long segment to skip
  const int blocks = jpegtest::McuColumns(p) * jpegtest::McuRows(p) * jpegtest::BlocksPerMcu(p);
  p.blocks.assign(static_cast<size_t>(blocks), jpegtest::Block{});
  return jpegtest::Write(p);
}

TEST_F(JpegFileHeader, BaselineFrameIsRead) {
  JpegInfo info;
  ASSERT_EQ(Read(Baseline(321, 123, jpegtest::Colour(2, 2)), &info), kJpegOk);
  EXPECT_EQ(info.precision, 8);
  EXPECT_EQ(info.width, 321);
  EXPECT_EQ(info.height, 123);
  EXPECT_EQ(info.components, 3);
  // Unlike the decoder's analysis record, the file header reader leaves header_flags at zero.
  EXPECT_EQ(info.header_flags, 0u);
  ASSERT_EQ(Read(Baseline(5, 7, jpegtest::Grey()), &info), kJpegOk);
  EXPECT_EQ(info.components, 1);
  EXPECT_EQ(info.width, 5);
}

TEST_F(JpegFileHeader, ReadsFromTheCurrentPosition) {
  Bytes data = {'B', 'M', 0, 0};
  const Bytes jpeg = Baseline(9, 9, jpegtest::Grey());
  data.insert(data.end(), jpeg.begin(), jpeg.end());
  JpegInfo info;
  // At offset 0 the file starts with 'B' and 'M', not SOI; from offset 4 the JPEG begins.
  EXPECT_EQ(Read(data, &info, 0), kJpegNotSupported);
  EXPECT_EQ(Read(data, &info, 4), kJpegOk);
  EXPECT_EQ(info.height, 9);
}

TEST_F(JpegFileHeader, ResultCodes) {
  const Bytes baseline = Baseline(16, 16, jpegtest::Colour(1, 1));
  Bytes progressive = baseline;
  Bytes two_components = baseline;
  for (size_t i = 0; i + 9 < baseline.size(); ++i) {
    if (baseline[i] == 0xFF && baseline[i + 1] == 0xC0) {
      progressive[i + 1] = 0xC2;
      // In FF C0 the component count sits nine bytes after the marker, following length,
      // precision, height and width.
      two_components[i + 9] = 2;
      break;
    }
  }
  Bytes no_frame = {0xFF, 0xD8, 0xFF, 0xE1, 0, 4, 1, 2, 0xFF, 0xD9};
  Bytes fill_bytes = {0xFF, 0xD8, 0xFF, 0xFF, 0xFF, 0xC0, 0, 11, 8, 0, 1, 0, 2, 1, 1, 0x11, 0, 0xFF, 0xD9};
  struct Case {
    const char* what;
    Bytes data;
    int32_t code;
  };
  // Cuts before the frame give kJpegShortRead, while headers that end cleanly without a usable
  // frame give kJpegNotSupported. Extra 0xFF fill bytes before a marker are accepted.
  const Case cases[] = {
      {"empty file", {}, kJpegShortRead},
      {"one byte", {0xFF}, kJpegShortRead},
      {"not SOI", {0xFF, 0xD9, 0xFF, 0xD8}, kJpegNotSupported},
      {"BMP", {'B', 'M', 0, 0, 0, 0}, kJpegNotSupported},
      {"progressive", progressive, kJpegNotSupported},
      {"two components", two_components, kJpegNotSupported},
      {"no frame before EOI", no_frame, kJpegNotSupported},
      {"garbage between segments", {0xFF, 0xD8, 0x00}, kJpegNotSupported},
      {"cut in a segment header", Bytes(baseline.begin(), baseline.begin() + 5), kJpegShortRead},
      {"cut before SOS", Bytes(baseline.begin(), baseline.begin() + 100), kJpegShortRead},
      {"fill bytes before a marker", fill_bytes, kJpegOk},
  };
  for (const Case& c : cases) {
    JpegInfo info;
    EXPECT_EQ(Read(c.data, &info), c.code) << c.what;
  }
}

}  // namespace
}  // namespace jpegdec
