// FTP control replies from the network: the reply reader must take exactly one reply, whether
// the bytes arrive whole, in two parts or one by one, and never more than its bound. The first
// input byte picks the split and the bound.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ftp_reply.h"

namespace {

using qb7net::FtpReplyReader;

void Check(bool condition) {
  if (!condition) std::abort();
}

struct Outcome {
  FtpReplyReader::State state;
  size_t used;
  int code;
};

Outcome ReadInParts(std::string_view bytes, size_t max_length, size_t part_size) {
  FtpReplyReader reader(max_length);
  size_t used = 0;
  for (size_t at = 0; at < bytes.size() && reader.state() == FtpReplyReader::State::kMore;
       at += part_size) {
    size_t n = 0;
    reader.Add(bytes.substr(at, part_size), &n);
    Check(n <= part_size);
    used += n;
  }
  return {reader.state(), used, reader.code()};
}

// A line of the reply that ends it: "code text".
bool IsLastLine(std::string_view line) { return line.find(' ') == 3; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t max_length = 1 + data[0] % 64 * 4;
  const size_t split = 1 + data[0] % 7;

  const Outcome whole = ReadInParts(bytes, max_length, bytes.size() + 1);
  for (size_t part : {size_t{1}, split}) {
    const Outcome other = ReadInParts(bytes, max_length, part);
    Check(other.state == whole.state && other.used == whole.used && other.code == whole.code);
  }
  Check(whole.code >= 0 && whole.code <= 999);
  Check(whole.used <= max_length && whole.used <= bytes.size());

  // What was taken is lines ending in CR LF of which only the last is "code text".
  const std::string_view taken = bytes.substr(0, whole.used);
  size_t start = 0;
  bool ended = false;
  for (size_t i = 1; i < taken.size(); ++i) {
    if (taken[i - 1] != '\r' || taken[i] != '\n') continue;
    Check(!ended);
    ended = IsLastLine(taken.substr(start, i + 1 - start));
    start = i + 1;
  }
  switch (whole.state) {
    case FtpReplyReader::State::kDone:
      Check(ended && start == taken.size());
      break;
    case FtpReplyReader::State::kTooLong:
      Check(!ended && whole.used == max_length && whole.code == 0);
      break;
    case FtpReplyReader::State::kMore:
      Check(!ended && whole.used == bytes.size() && whole.code == 0);
      break;
  }
  return 0;
}
