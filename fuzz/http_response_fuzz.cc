// Response heads from servers and proxies, as the request layer reads them: the head parser's
// invariants, the date reader on every field value, and the date writer read back by the reader.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "online/http_head.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

// Seconds that the reader accepts: 1970-01-01 up to the end of 2038.
constexpr int64_t kLastReadableSecond = 2177452799;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  QB7HttpResponse response;
  const int32_t status = QB7ParseHttpHeader(text.c_str(), &response);
  Check(status == response.status);
  // Only a status line that begins with "HTTP" (in any case) carries a status.
  bool http = response.status_line.size() >= 4;
  for (size_t i = 0; http && i < 4; ++i)
    http = std::toupper(static_cast<unsigned char>(response.status_line[i])) == "HTTP"[i];
  if (!http) Check(status == -1);
  for (const auto& [key, value] : response.fields) {
    for (char c : key) Check(!std::islower(static_cast<unsigned char>(c)) && c != '\n');
    Check(value.find('\n') == std::string::npos);
    const std::string field = response.Field(key);
    Check(field.empty() || (field.front() != ' ' && field.back() != ' '));
    int64_t seconds = 0;
    if (QB7ParseHttpDate(value.c_str(), &seconds) && value.find("GMT") != std::string::npos) {
      Check(seconds >= 0);
    }
  }

  // The writer's text reads back as the same second.
  if (size >= 8) {
    int64_t raw = 0;
    std::memcpy(&raw, data, sizeof raw);
    const int64_t seconds = static_cast<int64_t>(static_cast<uint64_t>(raw) %
                                                 static_cast<uint64_t>(kLastReadableSecond + 1));
    int64_t back = -1;
    Check(QB7ParseHttpDate(QB7FormatHttpDate(seconds).c_str(), &back));
    Check(back == seconds);
  }
  return 0;
}
