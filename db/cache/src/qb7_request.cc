/*
 * Builds and runs plain and TLS HTTP requests and FTP logins over caller-supplied transport
 * objects, and parses and formats HTTP headers and dates. Exchange composes the request text,
 * connects (directly or through a configured proxy, with repeats), optionally opens a CONNECT
 * tunnel and TLS, sends, parses the response head, and loops again for followable redirects and
 * for a stale 304. Each transport step goes through Waiter, which either calls the operation
 * synchronously or waits on caller abort handles plus a completion event, pumping when asked.
 * Results are the HTTP status, 0 on failure, or a negative value for an abort or a refused tunnel.
 */
#include "cache/qb7_request.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string_view>

#include "platform/clock.h"
#include "platform/message_box.h"
#include "platform/profile.h"
#include "platform/text.h"
#include "plugin/qb7_objects.h"

namespace {

using platform::Handle;
using platform::ScopedHandle;

constexpr char kUserAgentLine[] = "User-Agent: Verazed/1.0 (QB7 Drop/1.0)\r\n";
constexpr char kLanguageLine[] = "Accept-Language: ja\r\n";
constexpr char kNoCacheLines[] = "Pragma: no-cache\r\nCache-Control: no-cache\r\n";
// Caps the caller's abort handles so that the wait array in Waiter::Run, which also holds the
// completion event, never exceeds kMaxWaitAborts + 1 entries.
constexpr uint32_t kMaxWaitAborts = 63;
// ShowNetError shows no box for this error code.
constexpr int32_t kCancelledCode = 10004;

// Indexed by the weekday computed in QB7FormatHttpDate, so Sunday must stay at index 0.
constexpr const char* kDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
// Full names: QB7FormatHttpDate takes the first three letters, and ParseMonth accepts any prefix
// of three or more letters.
constexpr const char* kMonthNames[] = {"January", "February", "March",     "April",
                                       "May",     "June",     "July",      "August",
                                       "September", "October", "November", "December"};

// Case-insensitive prefix test; characters are cast to unsigned char because passing a negative
// char to std::toupper is undefined.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(text[i])) !=
        std::toupper(static_cast<unsigned char>(prefix[i]))) {
      return false;
    }
  }
  return true;
}

bool EndsWithNoCase(std::string_view text, std::string_view suffix) {
  // Checks the length first, so substr never receives an out-of-range start.
  return text.size() >= suffix.size() &&
         StartsWithNoCase(text.substr(text.size() - suffix.size()), suffix);
}

// Strips leading blanks and tabs, and trailing blanks, tabs and carriage returns, so a header
// value keeps no CR when lines end in CRLF.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Measures first with a copied va_list because vsnprintf consumes the list, then formats into a
// string of exactly that length. For example, "Host: %s\r\n" with "a" measures 9; writing size()+1
// bytes fits because std::string keeps room for its terminator.
std::string Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  const int length = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
  if (length > 0) std::vsnprintf(text.data(), text.size() + 1, format, args);
  va_end(args);
  return text;
}

uint32_t SecondsToTimeout(int32_t seconds) {
  // Zero or negative seconds from the settings mean no timeout; otherwise seconds become
  // milliseconds, e.g. 30 gives 30000.
  if (seconds <= 0) return platform::kInfinite;
  return static_cast<uint32_t>(seconds) * 1000u;
}

// Days since 1970-01-01 of a proleptic Gregorian date (month 1 .. 12).
int64_t DaysFromCivil(int64_t year, int64_t month, int64_t day) {
  // Counts years from March so the leap day falls at the end of the year. Worked case: 1970-01-01
  // becomes year 1969, era 4, year_of_era 369, day_of_year 306, day_of_era 135080, and 4 * 146097
  // + 135080 - 719468 = 0.
  year -= month <= 2 ? 1 : 0;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t year_of_era = year - era * 400;
  const int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

void CivilFromDays(int64_t days, int* year, int* month, int* day) {
  // Inverse of DaysFromCivil: shifts the epoch to 0000-03-01, splits into 400-year eras, and maps
  // the March-based month back to 1..12, bumping the year for January and February. Day 0 gives
  // 1970-01-01.
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t day_of_era = days - era * 146097;
  const int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const int64_t mp = (5 * day_of_year + 2) / 153;
  *day = static_cast<int>(day_of_year - (153 * mp + 2) / 5 + 1);
  *month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *year = static_cast<int>(year_of_era + era * 400 + (*month <= 2 ? 1 : 0));
}

// A whole decimal number in `text` (leading blanks already skipped), within [low, high].
bool ParseNumber(std::string_view text, int low, int high, int* value) {
  // More than nine digits is rejected up front, so the running value stays below 1,000,000,000 and
  // cannot overflow int; signs and blanks inside fail the digit test.
  if (text.empty() || text.size() > 9) return false;
  int result = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    result = result * 10 + (c - '0');
  }
  if (result < low || result > high) return false;
  *value = result;
  return true;
}

bool ParseMonth(std::string_view text, int* month) {
  // A leading digit means a numeric month 1..12; otherwise the text must be a prefix of at least
  // three letters of an English month name, matched with its case as written, e.g. "Sep" or "Sept"
  // gives 9.
  if (!text.empty() && text.front() >= '0' && text.front() <= '9') {
    return ParseNumber(text, 1, 12, month);
  }
  if (text.size() < 3) return false;
  for (int i = 0; i < 12; ++i) {
    const std::string_view name = kMonthNames[i];
    if (text.size() <= name.size() && name.substr(0, text.size()) == text) {
      *month = i + 1;
      return true;
    }
  }
  return false;
}

// The next blank-separated piece of `rest`, leading blanks skipped.
std::string_view NextPiece(std::string_view* rest) {
  while (!rest->empty() && rest->front() == ' ') rest->remove_prefix(1);
  // Splits at the next blank; with none, the whole remainder is the piece and rest becomes empty.
  // For "  06 Nov" the piece is "06" and rest is " Nov".
  const size_t end = rest->find(' ');
  const std::string_view piece = rest->substr(0, end);
  rest->remove_prefix(end == std::string_view::npos ? rest->size() : end);
  return piece;
}

// ---- Waiting for transport operations ------------------------------------------------------

// One transport operation: gets the cancel event, the completion event (null: synchronous) and
// the done flag; answers whether it was done (synchronous) or started.
using Operation = std::function<bool(Handle cancel, Handle completion, bool* done)>;

// kAborted means a caller abort handle fired, kCancelled means a timeout or the pump declined to
// continue, kFailed covers every other unsuccessful end.
enum class Outcome { kDone, kFailed, kAborted, kCancelled };

class Waiter {
 public:
  // Only the first kMaxWaitAborts abort handles are used. More than one abort handle, or any pump,
  // needs the asynchronous path; a single handle can be handed to the operation directly as its
  // cancel event.
  explicit Waiter(const QB7NetWait& wait) : wait_(wait) {
    abort_count_ = wait.abort_handles == nullptr ? 0 : std::min(wait.abort_count, kMaxWaitAborts);
    asynchronous_ = abort_count_ > 1 || wait.pump != nullptr;
  }

  bool Init() {
    // The synchronous path with exactly one abort handle uses that handle as the cancel event, so
    // no own event is created then; the completion event exists only for the asynchronous path,
    // and Cancel relies on that.
    if (asynchronous_ || abort_count_ == 0) {
      cancel_.Reset(platform::CreateEvent(nullptr, true, false));
      if (!cancel_) return false;
    }
    if (asynchronous_) {
      completion_.Reset(platform::CreateEvent(nullptr, true, false));
      if (!completion_) return false;
    }
    return true;
  }

  // Runs one operation to its end. kAborted sets abort_position().
  Outcome Run(const Operation& operation) {
    bool done = false;
    // Synchronous path: the call itself runs to the end; afterwards a signalled single abort
    // handle turns a failure into an abort at position 0.
    if (!asynchronous_) {
      const Handle cancel = abort_count_ == 1 ? wait_.abort_handles[0] : cancel_.get();
      const bool ok = operation(cancel, nullptr, &done);
      if (ok && done) return Outcome::kDone;
      if (abort_count_ == 1 && platform::WaitForSingleObject(cancel, 0) == 0) {
        abort_position_ = 0;
        return Outcome::kAborted;
      }
      return Outcome::kFailed;
    }
    // Reset before each start so a signal left from the previous operation is not taken as this
    // one's completion.
    platform::ResetEvent(completion_.get());
    if (!operation(cancel_.get(), completion_.get(), &done)) return Outcome::kFailed;
    // Abort handles come first and the completion event last, so a wait result below abort_count_
    // names the abort that fired and a result equal to abort_count_ means the operation finished.
    Handle handles[kMaxWaitAborts + 1];
    for (uint32_t i = 0; i < abort_count_; ++i) handles[i] = wait_.abort_handles[i];
    handles[abort_count_] = completion_.get();
    const uint32_t count = abort_count_ + 1;
    const bool message_wait = wait_.wake_mask != 0 && wait_.pump != nullptr;
    for (;;) {
      const uint32_t result =
          message_wait ? platform::MsgWaitForMultipleObjects(count, handles, wait_.timeout_ms,
                                                             wait_.wake_mask)
                       : platform::WaitForMultipleObjects(count, handles, wait_.timeout_ms);
      // The completion event only says the operation ended; the done flag it filled in decides
      // between kDone and kFailed.
      if (result == abort_count_) return done ? Outcome::kDone : Outcome::kFailed;
      if (result < abort_count_) {
        abort_position_ = static_cast<int32_t>(result);
        Cancel();
        return Outcome::kAborted;
      }
      // A timeout, or the result one past the handles that the message wait gives, lets the pump
      // decide: a nonzero answer keeps waiting, otherwise the operation is cancelled.
      if (result == platform::kWaitTimeout || result == count) {
        if (wait_.pump != nullptr && wait_.pump(0, wait_.cookie) != 0) continue;
        Cancel();
        return Outcome::kCancelled;
      }
      Cancel();
      return Outcome::kFailed;
    }
  }

  int32_t abort_position() const { return abort_position_; }

 private:
  // Stops the running operation and waits for it to end, so that nothing of it outlives us.
  void Cancel() {
    // Must only run on the asynchronous path, where completion_ exists; the infinite wait keeps
    // the operation's captured locals alive until it has stopped.
    platform::SetEvent(cancel_.get());
    platform::WaitForSingleObject(completion_.get(), platform::kInfinite);
  }

  const QB7NetWait& wait_;
  // Number of caller abort handles in use, 0 to kMaxWaitAborts.
  uint32_t abort_count_ = 0;
  bool asynchronous_ = false;
  ScopedHandle cancel_;
  ScopedHandle completion_;
  // Index of the abort handle that ended the last kAborted run.
  int32_t abort_position_ = 0;
};

// Hands the transport's last error, when it has one, to the caller's callback.
void ReportError(QB7Base* transport, QB7NetErrorCall on_error) {
  // The error object is found through QueryInterface and held by QB7Ptr only for the duration of
  // the callback.
  if (on_error == nullptr || transport == nullptr) return;
  QB7Base* base = nullptr;
  if (!transport->QueryInterface("QB7LastError", &base) || base == nullptr) return;
  QB7Ptr<QB7LastError> error(static_cast<QB7LastError*>(base));
  on_error(error.get());
}

// The result of an exchange that ended with `outcome`.
int32_t FailureResult(Outcome outcome, const Waiter& waiter, QB7Base* transport,
                      QB7NetErrorCall on_error) {
  // An abort yields the negated handle index and reports nothing; a failure or cancellation
  // reports the transport's error and yields 0.
  if (outcome == Outcome::kAborted) return -waiter.abort_position();
  ReportError(transport, on_error);
  return 0;
}

// Where a request goes; FollowLocation rewrites it on each redirect.
struct Target {
  bool secure = false;
  std::string host;
  uint16_t port = 80;
  std::string path;
};

// Applies a redirect location to `target`; false when the location is not one to follow.
bool FollowLocation(const std::string& location, Target* target) {
  // A location starting with "/" keeps the current host, port and scheme and only replaces the
  // path.
  if (!location.empty() && location.front() == '/') {
    target->path = location;
    return true;
  }
  // Only plain http absolute locations are followed. For authority "h:8080" and path "/a" the
  // target becomes host h, port 8080, path "/a", not secure; without a port it is 80, without a
  // path "/".
  if (!StartsWithNoCase(location, "http://")) return false;
  const std::string rest = location.substr(7);
  const size_t slash = rest.find('/');
  const std::string authority = rest.substr(0, slash);
  const std::string path = slash == std::string::npos ? "/" : rest.substr(slash);
  const size_t colon = authority.find(':');
  uint16_t port = 80;
  if (colon != std::string::npos) {
    int value = 0;
    // A port outside 1..65535 or with non-digits makes the whole location unfollowable, and the
    // target stays unchanged.
    if (!ParseNumber(std::string_view(authority).substr(colon + 1), 1, 65535, &value)) {
      return false;
    }
    port = static_cast<uint16_t>(value);
  }
  const std::string host = authority.substr(0, colon);
  if (host.empty()) return false;
  target->secure = false;
  target->host = host;
  target->port = port;
  target->path = path;
  return true;
}

// Everything Exchange needs for one request; a null cached means no conditional request, and a
// null response makes Exchange parse into its own scratch object.
struct ExchangeArgs {
  QB7Http* http;
  Target target;
  const char* certificate_file;  // TLS trusted certificates ("" for the system's store)
  const char* key_file;
  // True for server requests: such a request always asks a proxy for no-cache and sends no Accept
  // line.
  bool server_request;
  std::string caller_lines;  // the lines after the conditional line
  const QB7CachedCopy* cached;
  const char* settings_file;
  const QB7NetWait* wait;
  QB7NetErrorCall on_error;
  QB7HttpResponse* response;
};

// The result of an exchange that read a response head. The callers read a body only after a 200;
// after any other answer (a current 304, an error) nothing more comes over the connection.
int32_t Answered(QB7Http* http, int32_t status) {
  // Disconnecting here means a non-200 answer never leaves the connection open for the caller.
  if (status != 200) http->Disconnect();
  return status;
}

// Runs one logical request, looping for redirects and for a stale 304. Returns the final status, 0
// on failure or too many redirects, the negated abort index, or the negated status of a refused
// CONNECT tunnel.
int32_t Exchange(ExchangeArgs& args) {
  QB7Http* http = args.http;
  Waiter waiter(*args.wait);
  if (!waiter.Init()) return 0;
  CQB7Malloc head(qb7::Lifetime::kUncounted);
  QB7HttpResponse scratch;
  QB7HttpResponse* response = args.response != nullptr ? args.response : &scratch;
  Target target = args.target;
  // Becomes false after a 304 that proved stale, so the repeated request fetches unconditionally.
  bool conditional = args.cached != nullptr;
  int redirects = 0;

  for (;;) {
    // Settings are read again on each pass, so a redirect or retry sees the current proxy and
    // timeout values.
    const QB7NetSettings settings = QB7ReadNetSettings(args.settings_file);
    // A relative or empty path gets a leading slash, e.g. "" becomes "/".
    if (target.path.empty() || target.path.front() != '/') target.path.insert(0, "/");
    const bool via_proxy = settings.use_proxy;
    const bool no_cache =
        via_proxy && !target.secure && (args.server_request || settings.no_cache);

    std::string request_line;
    // Direct and tunnelled requests use the origin path; a plain request through a proxy names the
    // absolute target, adding the port only when it is not 80.
    if (!via_proxy || target.secure) {
      request_line = Format("GET %s HTTP/1.0\r\n", target.path.c_str());
    } else if (target.port == 80) {
      request_line = Format("GET HTTP://%s%s HTTP/1.1\r\n", target.host.c_str(),
                            target.path.c_str());
    } else {
      request_line = Format("GET HTTP://%s:%ld%s HTTP/1.1\r\n", target.host.c_str(),
                            static_cast<long>(target.port), target.path.c_str());
    }
    std::string text = request_line;
    if (no_cache) text += kNoCacheLines;
    text += Format("Host: %s\r\n", target.host.c_str());
    if (conditional) {
      // Emits the cached time as an HTTP date, plus "; length=N" when a cached length is known,
      // e.g. a length of 500 gives "; length=500".
      text += "If-Modified-Since: " + QB7FormatHttpDate(args.cached->time);
      if (args.cached->length != 0) {
        text += Format("; length=%lu", static_cast<unsigned long>(args.cached->length));
      }
      text += "\r\n";
    }
    if (!args.server_request) {
      text += Format("Accept: %s\r\n", QB7AcceptList(target.path.c_str()));
    }
    text += kLanguageLine;
    text += kUserAgentLine;
    // The caller's header lines come last before the blank line that ends the head, so they must
    // already end in CRLF each.
    text += args.caller_lines;
    text += "\r\n";

    // Through a proxy, the TCP connection always goes to the proxy, even for a secure target.
    const std::string connect_host = via_proxy ? settings.proxy_host : target.host;
    const uint16_t connect_port = via_proxy ? settings.proxy_port : target.port;

    // Connect, repeating as the settings allow.
    int32_t repeats = settings.connect_repeats;
    for (;;) {
      const Outcome outcome = waiter.Run([&](Handle cancel, Handle completion, bool* done) {
        return http->Connect(connect_host.c_str(), connect_port, nullptr, 0, cancel, completion,
                             done, settings.connect_timeout_ms);
      });
      if (outcome == Outcome::kDone) break;
      // Only a plain failure is retried; an abort or cancellation returns at once. With
      // connect_repeats 2, at most three connects are tried.
      if (outcome == Outcome::kFailed && repeats > 0) {
        http->Disconnect();
        --repeats;
        continue;
      }
      const int32_t result = FailureResult(outcome, waiter, http, args.on_error);
      http->Disconnect();
      return result;
    }

    if (target.secure) {
      if (via_proxy) {
        // Asks the proxy for a tunnel to the target; only a 200 answer lets the TLS handshake run
        // over it.
        const std::string connect =
            Format("CONNECT %s:%ld HTTP/1.0\r\n\r\n", target.host.c_str(),
                   static_cast<long>(target.port));
        const Outcome outcome = waiter.Run([&](Handle cancel, Handle completion, bool* done) {
          return http->SendRequest(connect.c_str(), &head, cancel, completion, done,
                                   settings.send_recv_timeout_ms);
        });
        if (outcome != Outcome::kDone) {
          const int32_t result = FailureResult(outcome, waiter, http, args.on_error);
          http->Disconnect();
          return result;
        }
        QB7HttpResponse tunnel;
        const int32_t status =
            QB7ParseHttpHeader(static_cast<const char*>(head.GetData()), &tunnel);
        if (status != 200) {
          http->Disconnect();
          *response = tunnel;
          // A refused tunnel hands the proxy's response to the caller and returns its status
          // negated, e.g. 407 gives -407.
          return -status;
        }
      }
      // Through a tunnel the connection went to the proxy; the certificate must name the target.
      http->SetTlsHostName(target.host.c_str());
      const Outcome outcome = waiter.Run([&](Handle cancel, Handle completion, bool* done) {
        return http->StartClientTls(args.certificate_file, args.key_file, cancel, completion,
                                    done, settings.send_recv_timeout_ms);
      });
      if (outcome != Outcome::kDone) {
        const int32_t result = FailureResult(outcome, waiter, http, args.on_error);
        http->Disconnect();
        return result;
      }
    }

    const Outcome outcome = waiter.Run([&](Handle cancel, Handle completion, bool* done) {
      return http->SendRequest(text.c_str(), &head, cancel, completion, done,
                               settings.send_recv_timeout_ms);
    });
    if (outcome != Outcome::kDone) {
      const int32_t result = FailureResult(outcome, waiter, http, args.on_error);
      http->Disconnect();
      return result;
    }
    *response = QB7HttpResponse();
    const char* data = static_cast<const char*>(head.GetData());
    const int32_t status = QB7ParseHttpHeader(data != nullptr ? data : "", response);

    // Statuses 301, 302 and 303 are followed when FollowLocation accepts the location; otherwise
    // the redirect status itself is returned.
    if (status >= 301 && status <= 303) {
      if (!FollowLocation(response->Field("LOCATION"), &target)) return Answered(http, status);
      http->Disconnect();
      // A chain of redirects ends somewhere or fails; it never runs on for ever.
      if (++redirects > kQB7MaxRedirects) return 0;
      continue;
    }
    // A 304 is checked against the cached copy: a later Last-Modified marks it stale, and when
    // both the cached length and a Content-Length are known, the length comparison decides
    // instead. A stale copy repeats the request unconditionally on a new connection.
    if (status == 304 && conditional) {
      bool stale = false;
      int64_t modified = 0;
      if (QB7ParseHttpDate(response->Field("LAST-MODIFIED").c_str(), &modified) &&
          args.cached->time < modified) {
        stale = true;
      }
      if (args.cached->length != 0 && response->Has("CONTENT-LENGTH")) {
        stale = std::strtoul(response->Field("CONTENT-LENGTH").c_str(), nullptr, 10) !=
                args.cached->length;
      }
      if (stale) {
        conditional = false;
        http->Disconnect();
        continue;
      }
    }
    // Any other status, including a current 304, ends the exchange.
    return Answered(http, status);
  }
}

// Picks the service or resource wording and shows it in a system-modal warning box with only an OK
// button.
void ShowNetError(QB7LastError* error, bool service) {
  if (error == nullptr) return;
  const int32_t code = error->GetLastError();
  if (code == kCancelledCode) return;
  const std::string text = service ? QB7ServiceNetErrorText(code) : QB7ResourceNetErrorText(code);
  // The exclamation mark, as on every error box of the system.
  platform::MessageBox(text.c_str(), QB7MessageCaption(),
                       platform::kMessageBoxOk | platform::kMessageBoxIconWarning |
                           platform::kMessageBoxSystemModal);
}

}  // namespace

// Keys are stored uppercased by QB7ParseHttpHeader, so callers must ask in uppercase; a missing
// field gives an empty string, a present one its trimmed value.
std::string QB7HttpResponse::Field(const std::string& key) const {
  const auto it = fields.find(key);
  return it == fields.end() ? std::string() : std::string(Trim(it->second));
}

// A null file gives the defaults of QB7NetSettings. The proxy is used only when it is enabled and
// has a nonempty address; a port outside 1..65535 becomes 0 and a negative repeat count becomes 0.
QB7NetSettings QB7ReadNetSettings(const char* settings_file) {
  QB7NetSettings settings;
  if (settings_file == nullptr) return settings;
  const std::string_view file = settings_file;
  if (platform::GetProfileInt(file, "Proxy", "Enable", 0) != 0) {
    settings.proxy_host = platform::GetProfileString(file, "Proxy", "Address", "");
    const int32_t port = platform::GetProfileInt(file, "Proxy", "Port", 0);
    settings.proxy_port = port > 0 && port <= 65535 ? static_cast<uint16_t>(port) : 0;
    settings.no_cache = platform::GetProfileInt(file, "Proxy", "NoCache", 0) != 0;
    settings.use_proxy = !settings.proxy_host.empty();
  }
  settings.connect_timeout_ms =
      SecondsToTimeout(platform::GetProfileInt(file, "Net Timeout", "Connect", 0));
  settings.send_recv_timeout_ms =
      SecondsToTimeout(platform::GetProfileInt(file, "Net Timeout", "Send And Recv", 0));
  const int32_t repeats = platform::GetProfileInt(file, "Net Try", "Connect", 0);
  settings.connect_repeats = repeats > 0 ? repeats : 0;
  return settings;
}

// The test ignores case, so "PHOTO.JPG" also gets the image list; a null path gets the general
// list.
const char* QB7AcceptList(const char* path) {
  const std::string_view text = path != nullptr ? path : "";
  for (const char* ending : {".jpg", ".gif", ".tif", ".bmp"}) {
    if (EndsWithNoCase(text, ending)) return "image/*, */*";
  }
  if (EndsWithNoCase(text, ".htm") || EndsWithNoCase(text, ".html")) return "text/*, */*";
  return "text/*, image/*, */*";
}

// Resource requests send no client certificate, no extra header lines and no forced no-cache;
// secure comes from the caller, and a cached copy makes the first request conditional.
int32_t QB7HttpResourceRequest(QB7Http* http, bool secure, const char* host, uint16_t port,
                               const char* path, const QB7CachedCopy* cached,
                               const char* settings_file, const QB7NetWait& wait,
                               QB7NetErrorCall on_error, QB7HttpResponse* response) {
  if (http == nullptr || host == nullptr) return 0;
  ExchangeArgs args{http,    {secure, host, port, path != nullptr ? path : ""},
                    "",      nullptr,
                    false,   std::string(),
                    cached,  settings_file,
                    &wait,   on_error,
                    response};
  return Exchange(args);
}

// A server request is secure exactly when a certificate file is given, is never conditional, and
// carries the caller's header lines.
int32_t QB7HttpServerRequest(QB7Http* http, const char* certificate_file, const char* key_file,
                             const char* host, uint16_t port, const char* path,
                             const char* header_lines, const char* settings_file,
                             const QB7NetWait& wait, QB7NetErrorCall on_error,
                             QB7HttpResponse* response) {
  if (http == nullptr || host == nullptr) return 0;
  ExchangeArgs args{http,
                    {certificate_file != nullptr, host, port, path != nullptr ? path : ""},
                    certificate_file,
                    key_file,
                    true,
                    header_lines != nullptr ? header_lines : "",
                    nullptr,
                    settings_file,
                    &wait,
                    on_error,
                    response};
  return Exchange(args);
}

// One attempt is a connect followed by a login; a failed login also uses up a repeat and
// reconnects. Returns 1 on success, 0 on failure, or the negated abort index.
int32_t QB7FtpSessionStart(QB7Ftp* ftp, const char* host, uint16_t port, const char* user,
                           const char* password, const char* settings_file,
                           const QB7NetWait& wait, QB7NetErrorCall on_error) {
  if (ftp == nullptr || host == nullptr) return 0;
  Waiter waiter(wait);
  if (!waiter.Init()) return 0;
  const QB7NetSettings settings = QB7ReadNetSettings(settings_file);
  int32_t repeats = settings.connect_repeats;
  for (;;) {
    Outcome outcome = waiter.Run([&](Handle cancel, Handle completion, bool* done) {
      return ftp->Connect(host, port, nullptr, 0, cancel, completion, done,
                          settings.connect_timeout_ms);
    });
    if (outcome == Outcome::kDone) {
      outcome = waiter.Run([&](Handle cancel, Handle completion, bool* done) {
        return ftp->Login(user != nullptr ? user : "", password != nullptr ? password : "",
                          cancel, completion, done, settings.send_recv_timeout_ms);
      });
      if (outcome == Outcome::kDone) return 1;
    }
    if (outcome == Outcome::kFailed && repeats > 0) {
      ftp->Disconnect();
      --repeats;
      continue;
    }
    const int32_t result = FailureResult(outcome, waiter, ftp, on_error);
    ftp->Disconnect();
    return result;
  }
}

// The first line is the status line; its second blank-separated piece is the status, e.g.
// "HTTP/1.1 404 Not Found" gives 404. Later lines with a colon become fields under a trimmed,
// uppercased key with the raw value; a repeated key keeps its last value, and lines without a
// colon are skipped.
int32_t QB7ParseHttpHeader(const char* text, QB7HttpResponse* response) {
  QB7HttpResponse parsed;
  std::string_view rest = text != nullptr ? text : "";
  bool first = true;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (first) {
      first = false;
      parsed.status_line = std::string(line);
      // A first line not starting with "HTTP" keeps its text but leaves the status as
      // QB7HttpResponse initialises it.
      if (StartsWithNoCase(line, "HTTP")) {
        const size_t blank = line.find(' ');
        std::string_view code =
            blank == std::string_view::npos ? std::string_view() : line.substr(blank + 1);
        while (!code.empty() && code.front() == ' ') code.remove_prefix(1);
        code = code.substr(0, code.find(' '));
        parsed.status = std::atoi(std::string(code).c_str());
      }
      continue;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string key(Trim(line.substr(0, colon)));
    for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    parsed.fields[key] = std::string(line.substr(colon + 1));
  }
  if (response != nullptr) *response = std::move(parsed);
  // After the move, the result lives in *response, so the status is read from there.
  return response != nullptr ? response->status : parsed.status;
}

// Needs a comma, so only dates with a leading weekday name are read; the weekday itself is not
// checked. Years are limited to 1970..2038. For "Thu, 01 Jan 1970 00:00:10 GMT" the result is 10.
bool QB7ParseHttpDate(const char* text, int64_t* seconds) {
  if (text == nullptr || seconds == nullptr) return false;
  std::string_view rest = text;
  const size_t comma = rest.find(',');
  if (comma == std::string_view::npos) return false;
  rest.remove_prefix(comma + 1);
  int day = 0, month = 0, year = 0, hour = 0, minute = 0, second = 0;
  if (!ParseNumber(NextPiece(&rest), 1, 31, &day)) return false;
  if (!ParseMonth(NextPiece(&rest), &month)) return false;
  if (!ParseNumber(NextPiece(&rest), 1970, 2038, &year)) return false;
  std::string_view time = NextPiece(&rest);
  const size_t first_colon = time.find(':');
  if (first_colon == std::string_view::npos) return false;
  const size_t second_colon = time.find(':', first_colon + 1);
  if (second_colon == std::string_view::npos) return false;
  if (!ParseNumber(time.substr(0, first_colon), 0, 23, &hour) ||
      !ParseNumber(time.substr(first_colon + 1, second_colon - first_colon - 1), 0, 59,
                   &minute) ||
      !ParseNumber(time.substr(second_colon + 1), 0, 59, &second)) {
    return false;
  }
  const std::string_view zone = NextPiece(&rest);
  // A GMT zone, in any case, is converted directly; any other or missing zone treats the time as
  // local and leaves the conversion and its success to platform::LocalTimeToUnix.
  if (zone.size() == 3 && StartsWithNoCase(zone, "GMT")) {
    *seconds = DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
    return true;
  }
  return platform::LocalTimeToUnix(year, month, day, hour, minute, second, seconds);
}

std::string QB7FormatHttpDate(int64_t seconds) {
  // Floors toward negative infinity, since C++ division truncates: -1 gives day -1 and 86399
  // seconds, i.e. 1969-12-31 23:59:59.
  int64_t days = seconds / 86400;
  int64_t in_day = seconds % 86400;
  if (in_day < 0) {
    in_day += 86400;
    --days;
  }
  int year = 0, month = 0, day = 0;
  CivilFromDays(days, &year, &month, &day);
  // Day 0 gives (0 + 11) % 7 = 4, index of "Thu"; day -1 gives (-1 + 11) % 7 = 3, "Wed", so
  // negative days stay in range.
  const int weekday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  char month_name[4] = {};
  std::memcpy(month_name, kMonthNames[month - 1], 3);
  return Format("%s, %02d %s %d %02d:%02d:%02d GMT", kDayNames[weekday], day, month_name, year,
                static_cast<int>(in_day / 3600), static_cast<int>(in_day / 60 % 60),
                static_cast<int>(in_day % 60));
}

// The message text is converted with platform::Cp932, then followed by 70 blanks and the error
// code in brackets.
std::string QB7ResourceNetErrorText(int32_t code) {
  return platform::Cp932(
             u8"ネットワーク接続エラーが発生しました。\nインターネットに接続されているかどうかを"
             u8"確認してください。\n問題が解決しない場合は、「オンラインヘルプ」をごらんください。"
             u8"\n\n") +
         std::string(70, ' ') + Format("[%ld]", static_cast<long>(code));
}

// Like the resource text, but the code is preceded by thirty converted copies of one character
// instead of plain blanks.
std::string QB7ServiceNetErrorText(int32_t code) {
  std::string spaces;
  for (int i = 0; i < 30; ++i) spaces += platform::Cp932(u8"\u3000");
  return platform::Cp932(
             u8"サーバーに接続されていないので、オフラインで作業します。\nこのメッセージは"
             u8"ダイヤルアップ環境で接続がキャンセルされた場合にも表示されます。\n詳細については"
             u8"「オンラインヘルプ」を参照してください。\n") +
         spaces + Format("[%ld]", static_cast<long>(code));
}

const char* QB7MessageCaption() { return "Ovalin Folder"; }

// Uses the resource wording for the error box.
void QB7ResourceNetError(QB7LastError* error) { ShowNetError(error, false); }

// Uses the service wording for the error box.
void QB7ServiceNetError(QB7LastError* error) { ShowNetError(error, true); }
