#include "ftp_reply.h"

#include <string>

#include <gtest/gtest.h>

namespace qb7net {
namespace {

using State = FtpReplyReader::State;

struct Case {
  std::string bytes;
  State state;
  int code;
  size_t used;  // bytes taken
};

const Case kCases[] = {
    {"220 Ready\r\n", State::kDone, 220, 11},
    {"220-Welcome\r\n220-to the\r\n220 server\r\n", State::kDone, 220, 37},
    // A reply ends with its first "code text" line; what follows is the next reply.
    {"230 OK\r\n200 Next\r\n", State::kDone, 230, 8},
    // Inner lines of a multi-line reply may look like anything but "ddd text".
    {"150-a\r\n 226 not the end\r\n226x\r\n150 end\r\n", State::kDone, 150, 40},
    // The first line gives the code, even when the last one has another.
    {"220\r\n221 later\r\n", State::kDone, 220, 16},
    {"2x0 odd\r\n", State::kDone, 2, 9},
    {"abc text\r\n", State::kDone, 0, 10},
    // A first line shorter than three characters gives no code.
    {"12\r\n345 x\r\n", State::kDone, 0, 11},
    // Not ended yet: no CR LF, a bare LF, a first blank elsewhere, a CR inside a line.
    {"220 Ready", State::kMore, 0, 9},
    {"220 Ready\n", State::kMore, 0, 10},
    {"22 short\r\n", State::kMore, 0, 10},
    {"2200 long\r\n", State::kMore, 0, 11},
    {"220 a\rb\r\n", State::kDone, 220, 9},
    {"", State::kMore, 0, 0},
};

TEST(FtpReplyTest, ReadsOneReply) {
  for (const Case& c : kCases) {
    FtpReplyReader reader(1024);
    size_t used = 99;
    EXPECT_EQ(reader.Add(c.bytes, &used), c.state) << c.bytes;
    EXPECT_EQ(used, c.used) << c.bytes;
    EXPECT_EQ(reader.code(), c.code) << c.bytes;
  }
}

// The socket loop feeds one byte at a time: that must read exactly as the whole does.
TEST(FtpReplyTest, ByteByByteReadsAsTheWhole) {
  for (const Case& c : kCases) {
    FtpReplyReader reader(1024);
    size_t taken = 0;
    for (char byte : c.bytes) {
      size_t used = 0;
      reader.Add(std::string_view(&byte, 1), &used);
      taken += used;
    }
    EXPECT_EQ(reader.state(), c.state) << c.bytes;
    EXPECT_EQ(taken, c.used) << c.bytes;
    EXPECT_EQ(reader.code(), c.code) << c.bytes;
  }
}

TEST(FtpReplyTest, BoundsTheReplyLength) {
  const struct {
    std::string bytes;
    State state;
    size_t used;
  } cases[] = {
      {"220 0123456789\r\n", State::kDone, 16},     // exactly the limit
      {"220-0123456789\r\n2", State::kTooLong, 16},  // one byte more than the limit
      {std::string(100, 'x'), State::kTooLong, 16},
  };
  for (const auto& c : cases) {
    FtpReplyReader reader(16);
    size_t used = 0;
    EXPECT_EQ(reader.Add(c.bytes, &used), c.state) << c.bytes;
    EXPECT_EQ(used, c.used) << c.bytes;
    // Once ended, nothing more is taken.
    EXPECT_EQ(reader.Add("220 x\r\n", &used), c.state) << c.bytes;
    EXPECT_EQ(used, 0u) << c.bytes;
  }
}

}  // namespace
}  // namespace qb7net
