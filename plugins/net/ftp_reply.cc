/*
 * Collects the control connection's bytes into the current line, keeps the first complete line for
 * the code, and stops at the reply's last line or at the length bound.
 */
#include "ftp_reply.h"

namespace qb7net {

FtpReplyReader::State FtpReplyReader::Add(std::string_view bytes, size_t* used) {
  size_t taken = 0;
  while (state_ == State::kMore && taken < bytes.size()) {
    // The bound is checked before each byte is taken. With a bound of 10, "226 Done\r\n" still
    // completes, but an 11th byte needed for the reply gives kTooLong.
    if (length_ == max_length_) {
      state_ = State::kTooLong;
      break;
    }
    const char c = bytes[taken++];
    ++length_;
    line_ += c;
    const size_t size = line_.size();
    if (size < 2 || line_[size - 2] != '\r' || line_[size - 1] != '\n') continue;
    if (!first_done_) {
      first_line_ = line_;
      first_done_ = true;
    }
    // The last line of a reply is "code text": its first blank stands right after the code.
    if (line_.find(' ') == 3) state_ = State::kDone;
    line_.clear();
  }
  *used = taken;
  return state_;
}

int FtpReplyReader::code() const {
  if (state_ != State::kDone || first_line_.size() < 3 + 2) return 0;
  int code = 0;
  for (size_t i = 0; i < 3; ++i) {
    const char digit = first_line_[i];
    // A non-digit ends the number early, so "2x6 Done\r\n" gives 2.
    if (digit < '0' || digit > '9') break;
    code = code * 10 + (digit - '0');
  }
  return code;
}

}  // namespace qb7net
