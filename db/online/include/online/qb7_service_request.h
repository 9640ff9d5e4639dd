// The command lines and the TLS choice of an item request to the content service, shared by
// download and update.
#ifndef OVALIN_DB_ONLINE_QB7_SERVICE_REQUEST_H_
#define OVALIN_DB_ONLINE_QB7_SERVICE_REQUEST_H_

#include <cstdint>
#include <string>
#include <vector>

#include "qb7db/qb7db_export.h"
#include "store/item_data.h"

struct QB7ServiceItemRequest {
  std::string client_id;     // empty sends "Invalid"
  bool command = false;      // the "O" form of the command
  std::string path;          // the service URL's path
  std::string identifiers;   // the 96 identifier characters; empty: none carried ("GET ")
  std::string referrer;      // dropped when empty or when it holds CR, LF or NUL
  const std::vector<uint8_t>* item_data = nullptr;  // sent only with identifiers
};

// The request's lines, each ending in CR LF. The item data's length travels as a 16-bit count,
// so item data longer than 65,535 bytes leaves its line out rather than send a wrapped length.
QB7DB_EXPORT std::string QB7ServiceItemLines(const QB7ServiceItemRequest& request);

// The certificate file for TLS to the service URL: empty for http (no TLS); for https the file
// configured for that URL ("DefAddress"), else the "AS" one; empty when neither exists.
QB7DB_EXPORT std::string QB7ServiceCertificate(const std::string& settings_file,
                                               const std::string& service_url);

// Whether and how a download asks the service about the item it fetched.
struct QB7ServicePlan {
  enum Kind { kSkip, kFail, kAsk } kind = kSkip;
  std::string service_url;
  std::string identifiers;  // 96 characters, or empty: none carried
};

// From the fetched item's property record (null: it has none) and the download's mode. An item
// whose third identifier is set is complete; a record without identifiers or service URL fails;
// an item without a record is asked about by its own URL only in the service modes.
QB7DB_EXPORT QB7ServicePlan QB7ServicePlanOf(const qb7data::PropertyRecord* record,
                                             const std::string& url, uint8_t mode);

// What a service answer asks of the item: it has expired, or its body is a picture, an image
// to merge, or the item data alone. Anything else fails the request.
enum class QB7ServiceAnswer { kFailed, kExpired, kJpeg, kImage, kProperty };

// By the answer's status code, its "STATUS" and "CONTENT-TYPE" values (trimmed, any case).
QB7DB_EXPORT QB7ServiceAnswer QB7ServiceAnswerOf(int32_t status, const std::string& status_line,
                                                 const std::string& content_type);

#endif  // OVALIN_DB_ONLINE_QB7_SERVICE_REQUEST_H_
