/*
 * Decides whether and where to ask an online service about an item, classifies the service's HTTP
 * answer, builds the request's header lines and finds a client certificate file for an HTTPS
 * service. QB7ServicePlanOf picks an ask, fail or default plan from a property record and download
 * mode. QB7ServiceItemLines turns the request into CR LF ended lines, and QB7ServiceAnswerOf maps
 * a status and content type to an answer kind. QB7ServiceCertificate reads file paths from the
 * settings file's DefAddress section. The anonymous helpers serve only these functions.
 */
#include "online/qb7_service_request.h"

#include <string_view>

#include "online/qb7_download.h"
#include "platform/path.h"
#include "platform/profile.h"
#include "platform/url.h"

namespace {

// A header value must not end its line early or smuggle further lines.
bool SafeHeaderValue(std::string_view value) {
  // The explicit length of 3 keeps the NUL in the set; built from the literal alone, the view
  // would stop before it and only CR and LF would be refused.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Each byte as two capital letters: low four bits first.
void AppendPropertyLetters(const std::vector<uint8_t>& blob, std::string* out) {
  // The two extra bytes leave room for the CR LF the caller appends after the letters.
  out->reserve(out->size() + blob.size() * 2 + 2);
  for (const uint8_t byte : blob) {
    // Each nibble maps onto 'A'..'P'; byte 0x3A gives 'K' (0xA) then 'D' (0x3), so "KD".
    out->push_back(static_cast<char>('A' + (byte & 0x0F)));
    out->push_back(static_cast<char>('A' + (byte >> 4)));
  }
}

// Trimmed of spaces and tabs, in lower case.
std::string Folded(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  // A CR is dropped only at the end, so a value read with its line ending still compares equal.
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  std::string folded(text);
  // Only ASCII capitals are lowered; other bytes pass through unchanged.
  for (char& c : folded)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return folded;
}

}  // namespace

QB7ServicePlan QB7ServicePlanOf(const qb7data::PropertyRecord* record, const std::string& url,
                                uint8_t mode) {
  QB7ServicePlan plan;
  if (record == nullptr) {
    // Without a record, only the two service modes ask, and they ask the caller's URL; every other
    // mode gets the default plan.
    if (mode == kQB7DownloadServiceCommand || mode == kQB7DownloadService) {
      plan.kind = QB7ServicePlan::kAsk;
      plan.service_url = url;
    }
    return plan;
  }
  // A record lacking identifiers or a non-empty service URL cannot be asked about.
  if (!record->has_identifiers || !record->has_service_url || record->service_url.empty()) {
    plan.kind = QB7ServicePlan::kFail;
    return plan;
  }
  const auto& ids = record->identifiers;
  // A non-empty third identifier leaves the default plan, so no request is made.
  if (!qb7data::IsEmptyIdentifier(ids[2])) return plan;
  plan.kind = QB7ServicePlan::kAsk;
  plan.service_url = record->service_url;
  // The identifiers are sent only when the first or second is set; the third is empty here, so the
  // text is the first two joined.
  if (!qb7data::IsEmptyIdentifier(ids[0]) || !qb7data::IsEmptyIdentifier(ids[1]))
    plan.identifiers = ids[0] + ids[1] + ids[2];
  return plan;
}

QB7ServiceAnswer QB7ServiceAnswerOf(int32_t status, const std::string& status_line,
                                    const std::string& content_type) {
  // Any status but 200 fails before the status line or type is looked at.
  if (status != 200) return QB7ServiceAnswer::kFailed;
  // Folding makes " Expired\r" match as well.
  if (Folded(status_line) == "expired") return QB7ServiceAnswer::kExpired;
  const std::string type = Folded(content_type);
  if (type == "image/qb7jpeg") return QB7ServiceAnswer::kJpeg;
  if (type == "image/qb7image") return QB7ServiceAnswer::kImage;
  if (type == "image/qb7property") return QB7ServiceAnswer::kProperty;
  return QB7ServiceAnswer::kFailed;
}

std::string QB7ServiceItemLines(const QB7ServiceItemRequest& request) {
  const bool identifiers = !request.identifiers.empty();
  std::string lines = "CLIENTID: ";
  // An empty client id is sent as the literal "Invalid" so the line is never blank.
  lines += request.client_id.empty() ? std::string("Invalid") : request.client_id;
  lines += "\r\nCOMMAND: ";
  // A command request prefixes the verb with 'O', giving "OGET" or "OUPDATE".
  if (request.command) lines += 'O';
  lines += identifiers ? "UPDATE " : "GET ";
  lines += request.path;
  lines += "\r\n";
  if (identifiers) lines += "PICTUREID: " + request.identifiers + "\r\n";
  // A referrer holding CR, LF or NUL is left out rather than sent.
  if (!request.referrer.empty() && SafeHeaderValue(request.referrer))
    lines += "Referer: " + request.referrer + "\r\n";
  // Property data goes out only with identifiers and only for 1 to 65535 bytes; each byte becomes
  // two letters, so at most 131070 letters.
  if (identifiers && request.item_data != nullptr && !request.item_data->empty() &&
      request.item_data->size() <= 0xFFFF) {
    lines += "Property: ";
    AppendPropertyLetters(*request.item_data, &lines);
    lines += "\r\n";
  }
  return lines;
}

std::string QB7ServiceCertificate(const std::string& settings_file,
                                  const std::string& service_url) {
  platform::UrlParts parts;
  // Only an HTTPS URL can have a certificate; anything else, or a URL that does not split, gives
  // an empty path.
  if (!platform::SplitUrl(service_url, &parts) || parts.scheme != platform::UrlScheme::kHttps)
    return {};
  // The service URL itself is the key; its value is used only if that file exists.
  const std::string own =
      platform::GetProfileString(settings_file, "DefAddress", service_url, "");
  if (!own.empty() && platform::FileExists(own)) return own;
  // Otherwise the "AS" entry names another URL, whose own entry is the fallback path; an empty
  // result means no certificate.
  const std::string as_url = platform::GetProfileString(settings_file, "DefAddress", "AS", "");
  if (as_url.empty()) return {};
  const std::string fallback =
      platform::GetProfileString(settings_file, "DefAddress", as_url, "");
  if (!fallback.empty() && platform::FileExists(fallback)) return fallback;
  return {};
}
