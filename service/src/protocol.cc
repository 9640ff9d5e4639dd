/*
 * Turns one parsed request into an Answer. Handle checks header sizes, the CLIENTID and COMMAND
 * headers and the certificate's name, then dispatches to one handler per command. Handlers read
 * and change client state through the Store, issue certificates through the Authority and serve
 * published content through PublishedItems. A poll hands pushed data to the HTTP layer in a shared
 * buffer; releasing that buffer confirms the store's claim and returns its bytes to the memory
 * budget. HttpDate formats the DATE header of a login answer.
 */
#include "protocol.h"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <optional>

#include "platform/text.h"

namespace qb7serv {
namespace {

// Strips spaces and tabs only, at both ends. A value made only of them gives an empty string, and
// " a\t" becomes "a".
std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// Every failure answer carries the STATUS "ERROR" and the reason as a one-line plain-text body.
Answer Error(int http_status, const std::string& why) {
  Answer a;
  a.http_status = http_status;
  a.status = "ERROR";
  a.body = why + "\n";
  return a;
}

Answer Status(const std::string& status) {
  Answer a;
  a.status = status;
  return a;
}

// The single value of a header; nullopt when it is missing or repeated.
std::optional<std::string> One(const Request& r, const std::string& name) {
  // Names are looked up exactly as given, so callers pass upper-case names, matching the
  // upper-cased keys the server builds.
  auto it = r.headers.find(name);
  if (it == r.headers.end() || it->second.size() != 1) return std::nullopt;
  return it->second.front();
}

bool IsIdChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         c == '-' || c == '_' || c == '.';
}

// Accepts 1 to kMaxClientId characters from digits, ASCII letters, '-', '_' and '.'. The same rule
// checks CLIENTKEY and both halves of PICTUREID.
bool IsValidId(const std::string& id) {
  if (id.empty() || id.size() > kMaxClientId) return false;
  for (char c : id)
    if (!IsIdChar(c)) return false;
  return true;
}

// Rejects control bytes below 0x20 and DEL. Bytes from 0x80 up pass, since the cast makes them
// compare as large unsigned values.
bool IsPrintable(const std::string& s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
  return true;
}

// Accepts only a whole, non-negative decimal. from_chars must consume every character, so "12x"
// fails; a leading '-' parses but fails the sign check; a value too large for long fails as out of
// range.
bool ParseNumber(const std::string& text, long* out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && end == text.data() + text.size() && *out >= 0;
}

// USERINFO is several lines of user data in one header value: a line break travels as "\\n"
// and a backslash as "\\\\". Any other backslash stays as it came.
std::string DecodeUserInfo(const std::string& value) {
  // Example: the header text a\nb\\c decodes to a, a line break, b, one backslash, c. A backslash
  // at the very end, or before any other character, is copied unchanged.
  std::string text;
  for (size_t n = 0; n < value.size(); ++n) {
    const bool escape =
        value[n] == '\\' && n + 1 < value.size() && (value[n + 1] == 'n' || value[n + 1] == '\\');
    if (escape) {
      text += value[n + 1] == 'n' ? '\n' : '\\';
      ++n;
    } else {
      text += value[n];
    }
  }
  return text;
}

}  // namespace

// Splits the time into whole days and the seconds within the day; floor rounds down, so times
// before the epoch still land on the right calendar day. The weekday's C encoding counts from 0
// for Sunday, matching kDays. Months run 1 to 12, hence the minus one.
std::string HttpDate(std::time_t t) {
  using namespace std::chrono;
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  sys_seconds at{seconds{t}};
  sys_days day = floor<days>(at);
  year_month_day ymd{day};
  hh_mm_ss<seconds> time{at - day};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02u %s %04d %02d:%02d:%02d GMT",
                kDays[weekday{day}.c_encoding()], static_cast<unsigned>(ymd.day()),
                kMonths[static_cast<unsigned>(ymd.month()) - 1], static_cast<int>(ymd.year()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return buf;
}

Answer Protocol::Handle(const Request& request) {
  // Sizes are checked first, for every header and every repeated value, so an oversized value is
  // refused before any command runs. Names starting with LOG, LOGNUM included, get the longer text
  // limit.
  for (const auto& [name, values] : request.headers) {
    size_t limit = name == "PROPERTY"                                        ? kMaxPropertyValue
                   : name == "REFERER" || name.compare(0, 3, "LOG") == 0 ? kMaxTextValue
                                                                             : kMaxHeaderValue;
    for (const std::string& v : values)
      if (v.size() > limit) return Error(400, "header " + name + " too long");
  }
  // One() refuses a repeated header, so two CLIENTID values are an error rather than a choice
  // between them.
  std::optional<std::string> id = One(request, "CLIENTID");
  std::optional<std::string> command = One(request, "COMMAND");
  if (!id || !command) return Error(400, "exactly one CLIENTID and one COMMAND are required");
  *id = Trim(*id);
  if (!IsValidId(*id)) return Error(400, "malformed CLIENTID");
  // A certificate vouches for one client: it may not be used to speak for another.
  if (request.certificate_presented && request.certificate_name != *id)
    return Error(403, "the client certificate names another client");

  // Fixed commands must match the whole trimmed text. The content verbs take a path after the
  // first space, so "GET /a" goes to Content, while a bare "GET" is refused for lacking one.
  std::string cmd = Trim(*command);
  if (cmd == "REGIST") return Register(request, *id, false);
  if (cmd == "REREGIST") return Register(request, *id, true);
  if (cmd == "LOGIN") return Login(request, *id);
  if (cmd == "LOGOUT") return Logout(*id);
  if (cmd == "IAA") return Poll(*id);
  if (cmd == "PUTLOG") return PutLog(request, *id);
  size_t blank = cmd.find(' ');
  std::string verb = cmd.substr(0, blank);
  if (verb == "GET" || verb == "UPDATE" || verb == "OGET" || verb == "OUPDATE") {
    if (blank == std::string::npos) return Error(400, "no path in COMMAND");
    return Content(request, cmd);
  }
  return Error(400, "unknown COMMAND");
}

// REGIST needs an unknown id (409 otherwise) and REREGIST a known one (403 otherwise). The
// certificate is issued before anything is stored, and a failed store answers 500 instead of
// sending it.
Answer Protocol::Register(const Request& request, const std::string& id, bool again) {
  std::optional<std::string> userinfo = One(request, "USERINFO");
  std::optional<std::string> key = One(request, "CLIENTKEY");
  if (!userinfo || !key) return Error(400, "USERINFO and CLIENTKEY are required");
  std::string utf8;
  // The EUC-JP conversion serves only as a check here. What is stored is the header value with its
  // escapes decoded, not the converted text.
  if (Trim(*userinfo).empty() || !platform::EucJpToUtf8(*userinfo, &utf8))
    return Error(400, "USERINFO is not EUC-JP text");
  *key = Trim(*key);
  if (key->empty() || !IsValidId(*key)) return Error(400, "malformed CLIENTKEY");

  std::optional<Client> existing = store_->FindClient(id);
  if (again != existing.has_value())
    return Error(again ? 403 : 409, again ? "unknown client" : "client id already registered");
  KeyMaterial material;
  if (!authority_->Issue(id, false, &material)) return Error(500, "cannot issue a certificate");

  // On REREGIST the stored client is the base, so its login state, log limit and any other refusal
  // carry over. Only the id, user info and key are replaced.
  Client client = existing.value_or(Client{});
  client.id = id;
  client.userinfo = DecodeUserInfo(*userinfo);
  client.client_key = *key;
  // Registering again is the answer to "YAI": that refusal has done its work.
  if (client.refusal == "YAI") client.refusal.clear();
  bool stored = again ? store_->UpdateClient(client) : store_->AddClient(client);
  if (!stored) return Error(500, "cannot store the client");

  Answer a = Status((again ? "REREGIST_OK " : "REGIST_OK ") + id);
  a.headers.emplace_back("CLIENTID", id);
  a.content_type = "application/x-pem-file";
  // The body is the certificate PEM followed directly by the private key PEM.
  a.body = material.certificate_pem + material.key_pem;
  return a;
}

// The key must have the client-id form. A refused client gets its refusal as the status and
// nothing is changed; otherwise the new key and the login are written in one update.
Answer Protocol::Login(const Request& request, const std::string& id) {
  std::optional<std::string> key = One(request, "CLIENTKEY");
  if (!key || !IsValidId(Trim(*key))) return Error(400, "CLIENTKEY is required");
  std::optional<Client> client = store_->FindClient(id);
  if (!client) return Error(403, "unknown client");
  if (!client->refusal.empty()) return Status(client->refusal);
  client->logged_in = true;
  client->client_key = Trim(*key);
  if (!store_->UpdateClient(*client)) return Error(500, "cannot store the login");
  Answer a = Status("YAA");
  // The current time, to the second, in the HttpDate form.
  a.headers.emplace_back(
      "DATE", HttpDate(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now())));
  return a;
}

// Unlike Login, only the logged-in flag is written, through SetLoggedIn. An unknown client gets
// 403 and a refused one gets its refusal.
Answer Protocol::Logout(const std::string& id) {
  std::optional<Client> client = store_->FindClient(id);
  if (!client) return Error(403, "unknown client");
  if (!client->refusal.empty()) return Status(client->refusal);
  if (!store_->SetLoggedIn(id, false)) return Error(500, "cannot store the logout");
  return Status("YAD");
}

// A refused client gets its refusal and takes nothing from its queue. A text push travels in the
// status after "YSG ", with an empty body. A picture push goes as the body under "YAA PUSH".
Answer Protocol::Poll(const std::string& id) {
  std::optional<Client> client = store_->FindClient(id);
  if (!client) return Error(403, "unknown client");
  if (!client->refusal.empty()) return Status(client->refusal);
  std::optional<ClaimedPush> claimed = store_->ClaimPush(id);
  if (!claimed) return Status("NONE");
  Push& push = claimed->push;
  Answer a = Status(push.is_picture ? "YAA PUSH" : "YSG " + push.data);
  if (push.is_picture) a.content_type = "image/qb7jpeg";
  std::string body = push.is_picture ? std::move(push.data) : std::string();
  // Without a claim object there is nothing to confirm, so the body goes out as an ordinary
  // answer.
  if (!claimed->claim) {
    a.body = std::move(body);
    return a;
  }
  // The push is taken for good once the answer has been written: a service killed before
  // that leaves it queued for the client's next poll. The body is counted while it is sent.
  struct WhenSent {
    std::string body;
    std::unique_ptr<PushClaim> claim;
    MemoryBudget* budget = nullptr;
    ~WhenSent() {
      claim->Confirm();
      if (budget) budget->Give(body.size());
    }
  };
  MemoryBudget* budget = published_->budget();
  // Taken with the same size that the destructor gives back, since the body is moved, not changed,
  // into the holder.
  if (budget) budget->Take(body.size());
  auto sent = std::make_shared<WhenSent>();
  sent->body = std::move(body);
  sent->claim = std::move(claimed->claim);
  sent->budget = budget;
  // The aliasing constructor makes the answer point at the body string while sharing ownership of
  // the whole holder, so the claim lives exactly as long as the body is held.
  a.shared_body = std::shared_ptr<const std::string>(sent, &sent->body);
  return a;
}

// Example: LOGNUM "2 9" with LOG0 BEGIN, LOG1 "ab", LOG2 "cde" and LOG3 END. Each line counts its
// length plus two bytes, 4 + 5 = 9, so the counts match and two lines go to the store.
Answer Protocol::PutLog(const Request& request, const std::string& id) {
  std::optional<Client> client = store_->FindClient(id);
  if (!client) return Error(403, "unknown client");
  std::optional<std::string> lognum = One(request, "LOGNUM");
  if (!lognum) return Error(400, "LOGNUM is required");
  std::string counts = Trim(*lognum);
  size_t blank = counts.find(' ');
  long lines = 0, bytes = 0;
  if (blank == std::string::npos || !ParseNumber(counts.substr(0, blank), &lines) ||
      !ParseNumber(Trim(counts.substr(blank + 1)), &bytes) || lines > kMaxLogLines)
    return Error(400, "malformed LOGNUM");
  // Only LOG0 … LOG<lines+1> may come, each once.
  for (const auto& [name, values] : request.headers) {
    // A header named just LOG is skipped, as is anything not starting with LOG. A suffix that is
    // not a number, such as LOGX, or a number past lines + 1 is refused.
    if (name.size() <= 3 || name.compare(0, 3, "LOG") != 0 || name == "LOGNUM") continue;
    long n = 0;
    if (!ParseNumber(name.substr(3), &n) || n > lines + 1)
      return Error(400, "unexpected header " + name);
  }
  auto line = [&](long n) { return One(request, "LOG" + std::to_string(n)); };
  // The markers are compared after trimming; the lines themselves are kept untouched.
  std::optional<std::string> first = line(0), last = line(lines + 1);
  if (!first || Trim(*first) != "BEGIN" || !last || Trim(*last) != "END")
    return Error(400, "the log must run from BEGIN to END");
  std::vector<std::string> taken;
  long sum = 0;
  for (long n = 1; n <= lines; ++n) {
    std::optional<std::string> text = line(n);
    if (!text) return Error(400, "log line " + std::to_string(n) + " missing or repeated");
    // The sum stays well inside long: at most kMaxLogLines lines, each within kMaxTextValue bytes.
    sum += static_cast<long>(text->size()) + 2;
    taken.push_back(std::move(*text));
  }
  // The lines arrive exactly as sent, so the client's byte count must match: a difference
  // means a damaged upload, and nothing of it is stored.
  if (sum != bytes) return Error(400, "LOGNUM byte count does not match the lines received");
  // The client's log limit bounds how many lines the store takes. A negative result means nothing
  // could be stored.
  const int64_t took = store_->TakeLogBatch(id, taken, client->log_limit);
  if (took < 0) return Error(500, "cannot store the log");
  // Example: two lines against a store that takes one give "LOG_STOPED 2 1", the count sent and
  // then the count taken.
  if (took < lines)
    return Status("LOG_STOPED " + std::to_string(lines) + " " + std::to_string(took));
  return Status("LOG_DONE");
}

Answer Protocol::Content(const Request& request, const std::string& command) {
  // The command is known to contain a space, so blank is a real index. The path is everything
  // after it, trimmed; it must start with '/' and hold no further space and no control byte.
  size_t blank = command.find(' ');
  std::string verb = command.substr(0, blank);
  std::string path = Trim(command.substr(blank + 1));
  if (path.empty() || path[0] != '/' || path.find(' ') != std::string::npos || !IsPrintable(path))
    return Error(400, "malformed item path");
  bool update = verb == "UPDATE" || verb == "OUPDATE";
  std::optional<std::string> picture_id;
  if (request.headers.count("PICTUREID")) {
    picture_id = One(request, "PICTUREID");
    if (!picture_id) return Error(400, "PICTUREID repeated");
    *picture_id = Trim(*picture_id);
    // The 96 characters split as 64 and 32, and each half must pass IsValidId; the first half
    // meets that check's 64-character ceiling exactly.
    if (picture_id->size() != 96 || !IsValidId(picture_id->substr(0, 64)) ||
        !IsValidId(picture_id->substr(64)))
      return Error(400, "PICTUREID must be 96 characters");
  }
  if (update && !picture_id) return Error(400, "UPDATE needs PICTUREID");
  if (request.headers.count("PROPERTY")) {
    std::optional<std::string> property = One(request, "PROPERTY");
    if (!property) return Error(400, "Property repeated");
    std::string p = Trim(*property);
    // Two letters per byte of item data, each from A to P. An odd count or any other character is
    // refused.
    if (p.size() % 2 != 0) return Error(400, "malformed Property");
    for (char c : p)
      if (c < 'A' || c > 'P') return Error(400, "malformed Property");
  }
  // The published item is looked up only after every header check passes. An expired item answers
  // EXPIRED, and a budget without room for the item's data answers 503.
  std::optional<PublishedItems::Found> item = published_->Find(path);
  if (!item) return Error(404, "no item at " + path);
  if (item->expired) return Status("EXPIRED");
  if (!item->data) return Error(503, "the service is busy");
  Answer a = Status("OK");
  // The content type follows the item's kind; anything that is neither JPEG nor image is sent as
  // property data.
  a.content_type = item->kind == ItemKind::kJpeg    ? "image/qb7jpeg"
                   : item->kind == ItemKind::kImage ? "image/qb7image"
                                                    : "image/qb7property";
  a.shared_body = std::move(item->data);
  return a;
}

}  // namespace qb7serv
