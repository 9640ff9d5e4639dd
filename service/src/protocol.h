// The service's answers to the client's requests, independent of the HTTP server: a request is
// its header lines (names compared without regard to case) and the client id named by the TLS
// client certificate, if one was presented.
#ifndef OVALIN_SERVICE_PROTOCOL_H_
#define OVALIN_SERVICE_PROTOCOL_H_

#include <cstddef>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "authority.h"
#include "published_items.h"
#include "store.h"

namespace qb7serv {

// Longest accepted header values. A "Property" line carries up to 65,535 bytes of item data,
// two letters each; log lines and the referrer may be long texts; everything else is short.
inline constexpr size_t kMaxHeaderValue = 1024;
inline constexpr size_t kMaxTextValue = 8192;
inline constexpr size_t kMaxPropertyValue = 2 * 65535;
inline constexpr size_t kMaxClientId = 64;
inline constexpr long kMaxLogLines = 10000;

struct Request {
  // Header name (upper case) → values, exactly as sent, in the order they came.
  std::map<std::string, std::vector<std::string>> headers;
  bool certificate_presented = false;
  std::string certificate_name;  // common name of the presented client certificate
};

struct Answer {
  int http_status = 200;
  std::string status;  // the "STATUS" header; empty = none
  std::vector<std::pair<std::string, std::string>> headers;
  std::string content_type = "text/plain";
  std::string body;
  std::shared_ptr<const std::string> shared_body;  // instead of `body`: published content
};

class Protocol {
 public:
  Protocol(Store* store, Authority* authority, PublishedItems* published)
      : store_(store), authority_(authority), published_(published) {}
  Answer Handle(const Request& request);

 private:
  Answer Register(const Request& request, const std::string& id, bool again);
  Answer Login(const Request& request, const std::string& id);
  Answer Logout(const std::string& id);
  Answer Poll(const std::string& id);
  Answer PutLog(const Request& request, const std::string& id);
  Answer Content(const Request& request, const std::string& command);

  Store* store_;
  Authority* authority_;
  PublishedItems* published_;
};

// "Sat, 12 Dec 2026 15:00:00 GMT".
std::string HttpDate(std::time_t t);

}  // namespace qb7serv

#endif  // OVALIN_SERVICE_PROTOCOL_H_
