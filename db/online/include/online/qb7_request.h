// The item store's HTTP request layer: composes the request text, chooses direct or proxy
// addressing, tunnels through a proxy for secure requests, follows redirects and repeats a
// conditional request that was answered wrongly. Sockets, TLS and the bytes are the network
// plug-in's (QB7Http, QB7Ftp). The head parser, the settings and the error texts have headers of
// their own, included here for the layer's callers.
#ifndef OVALIN_DB_ONLINE_QB7_REQUEST_H_
#define OVALIN_DB_ONLINE_QB7_REQUEST_H_

#include <cstdint>
#include <string>

#include "online/http_head.h"
#include "online/net_errors.h"
#include "online/net_settings.h"
#include "platform/kernel_objects.h"
#include "plugin/qb7_interfaces.h"
#include "qb7db/qb7db_export.h"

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
// The transport stays connected only after a 200, so that the caller can read the body and then
// disconnect; after any other answer nothing more is read and the connection is closed here.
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

// The accept list of a resource path, chosen by its ending.
QB7DB_EXPORT const char* QB7AcceptList(const char* path);

#endif  // OVALIN_DB_ONLINE_QB7_REQUEST_H_
