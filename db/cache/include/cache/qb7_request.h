// The item store's HTTP request layer: composes the request text, chooses direct or proxy
// addressing, tunnels through a proxy for secure requests, follows redirects, repeats a
// conditional request that was answered wrongly, and parses the response head and its dates.
// Sockets, TLS and the bytes are the network plug-in's (QB7Http, QB7Ftp).
#ifndef OVALIN_DB_CACHE_QB7_REQUEST_H_
#define OVALIN_DB_CACHE_QB7_REQUEST_H_

#include <cstdint>
#include <map>
#include <string>

#include "platform/kernel_objects.h"
#include "plugin/qb7_interfaces.h"
#include "share/qb7db_export.h"

// The system's settings file, whose network keys every request reads.
inline constexpr char kQB7SettingsFileName[] = "qb7win.ini";

// The network settings of one request.
struct QB7NetSettings {
  bool use_proxy = false;
  std::string proxy_host;
  uint16_t proxy_port = 0;
  bool no_cache = false;
  uint32_t connect_timeout_ms = 10000;     // platform::kInfinite: no limit
  uint32_t send_recv_timeout_ms = 30000;   // platform::kInfinite: no limit
  int32_t connect_repeats = 3;
};

// Reads the settings from `settings_file`; null gives the fixed values (no proxy, 10 s, 30 s,
// three repeats).
QB7DB_EXPORT QB7NetSettings QB7ReadNetSettings(const char* settings_file);

// Called while an asynchronous exchange waits, with 0 and the cookie, when the wait time ran
// out or window messages arrived; 0 cancels the exchange.
using QB7NetPump = int32_t (*)(int32_t reason, int32_t cookie);

// Handed the transport's last error after a failed transport operation.
using QB7NetErrorCall = void (*)(QB7LastError* error);

// How an exchange waits. With no abort handle, one abort handle and no pump, every transport
// call completes on the caller's thread. Otherwise the calls run on the transport's worker and
// the caller waits for the abort handles (at most 63 are used) and the call's end, for at most
// `timeout_ms` at a time; with a wake mask and a pump the wait also ends for window messages.
struct QB7NetWait {
  uint32_t abort_count = 0;
  const platform::Handle* abort_handles = nullptr;
  uint32_t timeout_ms = platform::kInfinite;
  uint32_t wake_mask = 0;
  QB7NetPump pump = nullptr;
  int32_t cookie = 0;
};

// A parsed response head. Keys are upper case and trimmed; values are as sent (leading blanks
// kept).
struct QB7DB_EXPORT QB7HttpResponse {
  int32_t status = -1;
  std::string status_line;
  std::map<std::string, std::string> fields;
  // The trimmed value of `key`, or empty.
  std::string Field(const std::string& key) const;
  bool Has(const std::string& key) const { return fields.count(key) != 0; }
};

// The cached copy of a resource, for a conditional request.
struct QB7CachedCopy {
  int64_t time = 0;     // seconds since 1970
  uint32_t length = 0;  // 0: unknown
};

// Redirects followed by one exchange; one more ends it in failure.
inline constexpr int kQB7MaxRedirects = 10;

// Results of the exchanges: the status code (> 0) once a response head was read; 0 when the
// exchange failed before (connect, TLS, send, too many redirects) or was cancelled by the pump;
// the negated 0-based position of the abort handle that stopped it; the negated status when a
// proxy refused the tunnel; -1 for a head that does not begin with "HTTP".
//
// The transport stays connected when the result is a status, so that the caller can read the
// body; the caller disconnects.
QB7DB_EXPORT int32_t QB7HttpResourceRequest(QB7Http* http, bool secure, const char* host,
                                            uint16_t port, const char* path,
                                            const QB7CachedCopy* cached, const char* settings_file,
                                            const QB7NetWait& wait, QB7NetErrorCall on_error,
                                            QB7HttpResponse* response);

// A request to the online service: secure when `certificate_file` is not null (it and
// `key_file` go to the TLS start); `header_lines` are the caller's command lines (each ending
// in CR LF). Never conditional.
QB7DB_EXPORT int32_t QB7HttpServerRequest(QB7Http* http, const char* certificate_file,
                                          const char* key_file, const char* host, uint16_t port,
                                          const char* path, const char* header_lines,
                                          const char* settings_file, const QB7NetWait& wait,
                                          QB7NetErrorCall on_error, QB7HttpResponse* response);

// Connects (always directly) and logs in; 1 when logged in, else as the exchanges (0 or the
// negated abort position).
QB7DB_EXPORT int32_t QB7FtpSessionStart(QB7Ftp* ftp, const char* host, uint16_t port,
                                        const char* user, const char* password,
                                        const char* settings_file, const QB7NetWait& wait,
                                        QB7NetErrorCall on_error);

// Splits a response head into status, status line and fields. Answers the status.
QB7DB_EXPORT int32_t QB7ParseHttpHeader(const char* text, QB7HttpResponse* response);

// Parses "Sun, 06 Nov 1994 08:49:37 GMT" and its relatives into seconds since 1970; false
// when any piece is missing or out of range (years 1970 .. 2038).
QB7DB_EXPORT bool QB7ParseHttpDate(const char* text, int64_t* seconds);

// "Sun, 06 Nov 1994 08:49:37 GMT" for a time in seconds since 1970.
QB7DB_EXPORT std::string QB7FormatHttpDate(int64_t seconds);

// The accept list of a resource path, chosen by its ending.
QB7DB_EXPORT const char* QB7AcceptList(const char* path);

// The system's two error callbacks: they show the transport's error code in a message box,
// except 10004 (a cancelled call). The first is for resource requests and FTP, the second for
// requests to the online service.
QB7DB_EXPORT void QB7ResourceNetError(QB7LastError* error);
QB7DB_EXPORT void QB7ServiceNetError(QB7LastError* error);

// The texts those callbacks show for `code` (system text).
QB7DB_EXPORT std::string QB7ResourceNetErrorText(int32_t code);
QB7DB_EXPORT std::string QB7ServiceNetErrorText(int32_t code);

// The caption of the system's message boxes.
QB7DB_EXPORT const char* QB7MessageCaption();

#endif  // OVALIN_DB_CACHE_QB7_REQUEST_H_
