/*
 * Sends HTTP GET requests and opens FTP sessions, running every blocking step through a Waiter.
 * The Waiter supplies cancel and completion handles and watches the caller's abort handles. The
 * two HTTP entry points fill an ExchangeArgs and hand it to Exchange. Exchange loops: it re-reads
 * the net settings, builds the request head, connects with retries, tunnels through a proxy with
 * CONNECT and starts TLS where needed, sends, and parses the reply head. A followable 301–303
 * restarts the loop at the new location, as does a 304 that contradicts the cached copy, which is
 * refetched without the condition. QB7FtpSessionStart connects and logs in under the same retry
 * rule.
 */
#include "online/qb7_request.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "net_wait.h"
#include "plugin/qb7_objects.h"
#include "request_text.h"

namespace {

using platform::Handle;
using qb7online::EndsWithNoCase;
using qb7online::FailureResult;
using qb7online::Format;
using qb7online::Outcome;
using qb7online::ParseNumber;
using qb7online::StartsWithNoCase;
using qb7online::Waiter;

// Each fixed header line carries its own CRLF, so it is appended to the head as it stands.
constexpr char kUserAgentLine[] = "User-Agent: Verazed/1.0 (QB7 Drop/1.0)\r\n";
constexpr char kLanguageLine[] = "Accept-Language: ja\r\n";
constexpr char kNoCacheLines[] = "Pragma: no-cache\r\nCache-Control: no-cache\r\n";

struct Target {
  bool secure = false;
  std::string host;
  uint16_t port = 80;
  std::string path;
};

// Applies a redirect location to `target`; false when the location is not one to follow.
bool FollowLocation(const std::string& location, Target* target) {
  // A location starting with '/' replaces only the path; host, port and the secure flag stay.
  if (!location.empty() && location.front() == '/') {
    target->path = location;
    return true;
  }
  // Only an absolute http location, in any letter case, is followed; anything else leaves the
  // caller to return the 3xx status.
  if (!StartsWithNoCase(location, "http://")) return false;
  const std::string rest = location.substr(7);
  const size_t slash = rest.find('/');
  // The authority runs up to the first '/', and the path defaults to "/". A rest of "h:81" gives
  // host "h", port 81 and path "/". A port outside 1–65535, or no host, refuses the location.
  const std::string authority = rest.substr(0, slash);
  const std::string path = slash == std::string::npos ? "/" : rest.substr(slash);
  const size_t colon = authority.find(':');
  uint16_t port = 80;
  if (colon != std::string::npos) {
    int value = 0;
    if (!ParseNumber(std::string_view(authority).substr(colon + 1), 1, 65535, &value)) {
      return false;
    }
    port = static_cast<uint16_t>(value);
  }
  const std::string host = authority.substr(0, colon);
  if (host.empty()) return false;
  // Following an http location drops TLS even when the previous target was secure.
  target->secure = false;
  target->host = host;
  target->port = port;
  target->path = path;
  return true;
}

// A null response makes Exchange parse into a local scratch object.
struct ExchangeArgs {
  QB7Http* http;
  Target target;
  const char* certificate_file;  // TLS trusted certificates ("" for the system's store)
  const char* key_file;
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
  // After a 200 the connection stays open for the caller to read the body.
  if (status != 200) http->Disconnect();
  return status;
}

int32_t Exchange(ExchangeArgs& args) {
  QB7Http* http = args.http;
  Waiter waiter(*args.wait);
  if (!waiter.Init()) return 0;
  // One head buffer serves both the proxy's CONNECT reply and the server's reply.
  CQB7Malloc head(qb7::Lifetime::kUncounted);
  QB7HttpResponse scratch;
  QB7HttpResponse* response = args.response != nullptr ? args.response : &scratch;
  Target target = args.target;
  bool conditional = args.cached != nullptr;
  int redirects = 0;

  for (;;) {
    // Settings are read again on each pass, so a redirect or a refetch sees the current proxy and
    // timeouts.
    const QB7NetSettings settings = QB7ReadNetSettings(args.settings_file);
    // A path such as "a.htm" becomes "/a.htm".
    if (target.path.empty() || target.path.front() != '/') target.path.insert(0, "/");
    const bool via_proxy = settings.use_proxy;
    // No-cache lines go only to a proxy on plain HTTP, and only for server requests or when the
    // settings ask for them.
    const bool no_cache =
        via_proxy && !target.secure && (args.server_request || settings.no_cache);

    std::string request_line;
    // Direct or tunnelled requests use the origin form; a plain proxy gets the absolute form, with
    // the port written only when it is not 80.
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
      // A cached length of 1234 adds "; length=1234" after the date; a length of 0 adds nothing.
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
    // Caller lines come last and must each end in CRLF, since only the blank line that ends the
    // head follows them.
    text += args.caller_lines;
    text += "\r\n";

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
        // A refused tunnel leaves its head in the response and returns the status negated, so 407
        // gives -407.
        if (status != 200) {
          http->Disconnect();
          *response = tunnel;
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

    // Only 301–303 are followed; other 3xx codes are returned as they are.
    if (status >= 301 && status <= 303) {
      if (!FollowLocation(response->Field("LOCATION"), &target)) return Answered(http, status);
      // A new connection is made for the next target; once kQB7MaxRedirects redirects are
      // exceeded, 0 is returned.
      http->Disconnect();
      // A chain of redirects ends somewhere or fails; it never runs on for ever.
      if (++redirects > kQB7MaxRedirects) return 0;
      continue;
    }
    // A 304 to an unconditional request is returned unchecked.
    if (status == 304 && conditional) {
      bool stale = false;
      int64_t modified = 0;
      if (QB7ParseHttpDate(response->Field("LAST-MODIFIED").c_str(), &modified) &&
          args.cached->time < modified) {
        stale = true;
      }
      // A length answer overrides the date test: a cached length of 1000 with a Content-Length of
      // 1000 is current even when the date is newer.
      if (args.cached->length != 0 && response->Has("CONTENT-LENGTH")) {
        stale = std::strtoul(response->Field("CONTENT-LENGTH").c_str(), nullptr, 10) !=
                args.cached->length;
      }
      // The refetch drops If-Modified-Since and does not count as a redirect.
      if (stale) {
        conditional = false;
        http->Disconnect();
        continue;
      }
    }
    return Answered(http, status);
  }
}

}  // namespace

const char* QB7AcceptList(const char* path) {
  const std::string_view text = path != nullptr ? path : "";
  // Endings match in any case, so "/a.JPG" asks for images first.
  for (const char* ending : {".jpg", ".gif", ".tif", ".bmp"}) {
    if (EndsWithNoCase(text, ending)) return "image/*, */*";
  }
  if (EndsWithNoCase(text, ".htm") || EndsWithNoCase(text, ".html")) return "text/*, */*";
  return "text/*, image/*, */*";
}

int32_t QB7HttpResourceRequest(QB7Http* http, bool secure, const char* host, uint16_t port,
                               const char* path, const QB7CachedCopy* cached,
                               const char* settings_file, const QB7NetWait& wait,
                               QB7NetErrorCall on_error, QB7HttpResponse* response) {
  // A null path becomes "", which Exchange turns into "/".
  if (http == nullptr || host == nullptr) return 0;
  // Resource requests carry no caller lines and no key file, and "" for the certificates selects
  // the system's store.
  ExchangeArgs args{http,    {secure, host, port, path != nullptr ? path : ""},
                    "",      nullptr,
                    false,   std::string(),
                    cached,  settings_file,
                    &wait,   on_error,
                    response};
  return Exchange(args);
}

int32_t QB7HttpServerRequest(QB7Http* http, const char* certificate_file, const char* key_file,
                             const char* host, uint16_t port, const char* path,
                             const char* header_lines, const char* settings_file,
                             const QB7NetWait& wait, QB7NetErrorCall on_error,
                             QB7HttpResponse* response) {
  if (http == nullptr || host == nullptr) return 0;
  // TLS is used only when a certificate file is given; server requests are never conditional.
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

int32_t QB7FtpSessionStart(QB7Ftp* ftp, const char* host, uint16_t port, const char* user,
                           const char* password, const char* settings_file,
                           const QB7NetWait& wait, QB7NetErrorCall on_error) {
  if (ftp == nullptr || host == nullptr) return 0;
  Waiter waiter(wait);
  if (!waiter.Init()) return 0;
  const QB7NetSettings settings = QB7ReadNetSettings(settings_file);
  int32_t repeats = settings.connect_repeats;
  for (;;) {
    // A failed login also retries from a fresh connection, drawing on the same repeat count as a
    // failed connect.
    Outcome outcome = waiter.Run([&](Handle cancel, Handle completion, bool* done) {
      return ftp->Connect(host, port, nullptr, 0, cancel, completion, done,
                          settings.connect_timeout_ms);
    });
    if (outcome == Outcome::kDone) {
      outcome = waiter.Run([&](Handle cancel, Handle completion, bool* done) {
        return ftp->Login(user != nullptr ? user : "", password != nullptr ? password : "",
                          cancel, completion, done, settings.send_recv_timeout_ms);
      });
      // A session counts as started only once both connect and login are done.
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
