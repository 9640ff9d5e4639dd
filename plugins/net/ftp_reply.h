// Reading one FTP control reply from the bytes of the control connection, apart from the socket
// so that it can be tested and fuzzed on its own. A reply is one or more lines, each ending in
// CR LF; it ends with the first line whose first blank stands at position 3 ("226 Done"), so
// the lines of a multi-line reply ("220-Hello") are taken until then. The reply's code is the
// number its first line starts with, within the first three characters.
#ifndef OVALIN_PLUGINS_NET_FTP_REPLY_H_
#define OVALIN_PLUGINS_NET_FTP_REPLY_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace qb7net {

class FtpReplyReader {
 public:
  enum class State { kMore, kDone, kTooLong };

  // `max_length` bounds the reply, all its lines together.
  explicit FtpReplyReader(size_t max_length) : max_length_(max_length) {}

  // Takes bytes up to and including the end of the reply and answers the state; *used says how
  // many bytes of `bytes` were taken (the bytes after the reply belong to what follows). After
  // kDone or kTooLong nothing more is taken.
  State Add(std::string_view bytes, size_t* used);

  State state() const { return state_; }
  // The code of a complete reply; 0 when its first line holds fewer than 3 characters or does not
  // start with a digit, and before the reply is complete.
  int code() const;

 private:
  size_t max_length_;
  State state_ = State::kMore;
  size_t length_ = 0;
  std::string first_line_;  // with its CR LF once complete
  std::string line_;        // the line being read
  bool first_done_ = false;
};

}  // namespace qb7net

#endif  // OVALIN_PLUGINS_NET_FTP_REPLY_H_
