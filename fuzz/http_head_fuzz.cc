// Request heads from the network, as the service reads them: finding the end of a head in bytes
// that arrive in two parts, and parsing it. The first input byte picks where the bytes are split.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "http_head.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t end = qb7serv::FindHeadEnd(bytes, 0);

  // A reader that searched the first part and then got the rest finds the same end.
  const size_t split = data[0] % (bytes.size() + 1);
  if (qb7serv::FindHeadEnd(bytes.substr(0, split), 0) == std::string_view::npos)
    Check(qb7serv::FindHeadEnd(bytes, split) == end);

  qb7serv::RequestHead head;
  const std::string_view whole = end == std::string_view::npos ? bytes : bytes.substr(0, end);
  const int status = qb7serv::ParseRequestHead(whole, &head);
  Check(status == 0 || status == 400 || status == 431 || status == 501 || status == 505);
  if (status != 0) return 0;
  Check(end != std::string_view::npos);  // a head without its blank line is never taken
  Check(!head.method.empty() && !head.path.empty() && head.path[0] == '/');
  Check(head.path.find('\0') == std::string::npos);
  Check(head.headers.size() <= qb7serv::kMaxHeaderLines);
  for (const auto& [name, value] : head.headers) {
    Check(!name.empty() && name.find_first_of(": \t\r\n") == std::string::npos);
    Check(value.find('\n') == std::string::npos && value.find('\0') == std::string::npos);
  }
  return 0;
}
