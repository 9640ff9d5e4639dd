// Registration with the content service: a new client id and key, the user's data, and the
// certificate the service issues.
#include "online/qb7_online.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "net_wait.h"
#include "online/qb7_dialup.h"
#include "online/qb7_request.h"
#include "online_protocol.h"
#include "platform/file.h"
#include "platform/kana_width.h"
#include "platform/path.h"
#include "platform/profile.h"
#include "platform/random.h"
#include "platform/url.h"
#include "plugin/protected_value.h"
#include "plugin/qb7_objects.h"
#include "plugin/qb7_plugin.h"
#include "request_text.h"

namespace {

using platform::Handle;
using platform::ScopedHandle;
using qb7online::LeftTrimmed;
using qb7online::ServerTarget;
using qb7online::ServiceRequest;
using qb7online::Settings;
using qb7online::TransportError;

// The caller's registration pump, for the request layer's pump that takes a reason.
thread_local QB7RegisterPump t_register_pump = nullptr;
// Drops the reason the request layer passes and calls the caller's pump with the cookie. The pump
// comes from the thread-local that RegisterClient sets, since this signature has no room for it.
// With no pump set it answers 1.
int32_t RegisterPumpAdapter(int32_t, int32_t cookie) {
  return t_register_pump != nullptr ? t_register_pump(cookie) : 1;
}

// The user data as one header value, as the service reads it back: each line end (CR LF, CR or
// LF) as "\\n", a backslash as "\\\\"; a NUL is dropped.
std::string EncodeUserInfo(const std::string& text) {
  // Keeps the whole user data on one header line. For example, "ab" CR LF "c\d" becomes ab\nc\\d,
  // with a literal backslash before n and a doubled backslash. The doubling lets the reader tell
  // an escaped line end from a real backslash followed by n.
  std::string value;
  for (size_t n = 0; n < text.size(); ++n) {
    const char c = text[n];
    if (c == '\r' || c == '\n') {
      // A CR followed by LF is one line end: the LF is skipped so the pair yields a single "\n".
      if (c == '\r' && n + 1 < text.size() && text[n + 1] == '\n') ++n;
      value += "\\n";
    } else if (c == '\\') {
      value += "\\\\";
    } else if (c != '\0') {
      value += c;
    }
  }
  return value;
}

}  // namespace

// Draws 64 random bits and keeps them modulo 10^16, printed zero-padded to exactly 16 decimal
// digits; a value of 42 gives "0000000000000042". When the random source fails it answers an empty
// string, which callers treat as failure. It serves both as a client id and as the CLIENTKEY of
// each request.
std::string CQB7Online::NewClientNumber() {
  uint64_t value = 0;
  if (!platform::SecureRandomBytes(&value, sizeof value)) return "";
  return qb7online::Format("%016llu", static_cast<unsigned long long>(value % 10000000000000000ull));
}

// Answers 0 on success, a positive code for a failure before or in the transport, and a negative
// code when the service's answer is refused or unusable. On success the body of the answer goes to
// the caller in *registration.
int32_t CQB7Online::RegisterClient(const char* user_data, bool again, char* client_id,
                                   uint32_t client_id_size, QB7Malloc** registration,
                                   QB7RegisterPump pump, int32_t cookie) {
  // Cleared first, so every early return leaves the caller with no block.
  if (registration != nullptr) *registration = nullptr;
  // Initialization is tried again on each call until it succeeds once; this flag is separate from
  // the session's own.
  static bool plugin_initialized = false;
  if (!plugin_initialized) plugin_initialized = QB7Initialize();
  void* out = nullptr;
  if (QB7CreateClassObject(nullptr, "QB7Http", &out) != QB7_OK || out == nullptr) return 1;
  // The HTTP object is owned here and released on every return.
  QB7Ptr<QB7Http> http(static_cast<QB7Http*>(out));
  const std::string settings = Settings();
  const std::string service = platform::GetProfileString(settings, "DefAddress", "AS", "");
  if (service.empty()) return 2;
  ServerTarget target;
  if (!platform::SplitUrl(service, &target.url) ||
      (target.url.scheme != platform::UrlScheme::kHttp &&
       target.url.scheme != platform::UrlScheme::kHttps)) {
    return 3;
  }
  if (target.url.scheme == platform::UrlScheme::kHttps) {
    // For HTTPS, the certificate path is the value stored in the same section under the full
    // service URL as the key.
    target.certificate = platform::GetProfileString(settings, "DefAddress", service, "");
    if (target.certificate.empty() || !platform::FileExists(target.certificate)) return 4;
    const std::string key_file = CQB7DialUp::SSLKeyFile();
    // The key file is used only for a re-registration and only when it exists on disk.
    if (again && !key_file.empty() && platform::FileExists(key_file)) target.key_file = key_file;
  }
  // Registration comes before the program's own dial-up starts, so it dials on a manager of its
  // own, which its destructor ends.
  const bool dial = platform::GetProfileInt(settings, "Dialup", "Enable", 0) != 0;
  CQB7DialUp dialup;
  if (dial) {
    const std::string entry = platform::GetProfileString(settings, "Dialup", "Name", "");
    const std::string user = platform::GetProfileString(settings, "Dialup", "User", "");
    const std::string password =
        qb7::GetProtectedProfileString(settings, "Client Data", "Dialup", "Pass", "");
    // An empty entry name fails before any dialing; RasBegine must answer exactly 1.
    if (entry.empty() || dialup.RasBegine(entry.c_str(), user.c_str(), password.c_str()) != 1) {
      return 5;
    }
  }

  std::string id;
  if (again) {
    if (client_id == nullptr || client_id[0] == '\0') return 6;
    id = client_id;
  } else {
    id = NewClientNumber();
    if (id.empty()) return 6;
  }
  const std::string info =
      EncodeUserInfo(platform::Cp932ToEucJpWidened(user_data != nullptr ? user_data : ""));
  if (info.empty()) return 7;

  // Set before the wait is built, so that the adapter can reach the pump during the request.
  t_register_pump = pump;
  QB7NetWait wait;
  wait.timeout_ms = 1000;
  wait.pump = pump != nullptr ? RegisterPumpAdapter : nullptr;
  wait.cookie = cookie;
  QB7HttpResponse response;
  int32_t status = 0;
  // There are at most two attempts. Only a first registration tries again, and only on 409, with a
  // fresh id. Any other status, or any re-registration, leaves after the first attempt.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (dial) {
      char name[260];
      if (dialup.RasDialToPPP(0, nullptr, platform::kInfinite, 0, nullptr, 0, name,
                              sizeof name) != 0) {
        return 9;
      }
    }
    // Each attempt sends a fresh CLIENTKEY; the key is neither kept nor returned.
    const std::string lines = "CLIENTID: " + id + "\r\nCOMMAND: " +
                              (again ? "REREGIST" : "REGIST") + "\r\nUSERINFO: " + info +
                              "\r\nCLIENTKEY: " + NewClientNumber() + "\r\n";
    status = ServiceRequest(http.get(), target, lines, settings, wait, nullptr, &response);
    // An id that is taken already: another one, once.
    if (status != 409 || again) break;
    // The refused attempt's connection is closed before the next one.
    http->Disconnect();
    id = NewClientNumber();
  }
  // A status outside 100..900 is taken as a transport failure. The code is 12 when the transport
  // offers no error object, its own error when that is positive, and 11 otherwise.
  if (status < 100 || status > 900) {
    http->Disconnect();
    bool has_error = false;
    const int32_t error = TransportError(http.get(), &has_error);
    if (!has_error) return 12;
    return error > 0 ? error : 11;
  }
  if (status != 200) {
    http->Disconnect();
    return -10;
  }
  if (!response.Has("STATUS")) {
    http->Disconnect();
    return -11;
  }
  const std::string value = LeftTrimmed(response.fields["STATUS"]);
  // A re-registration needs only a STATUS starting with REREGIST_OK (any case). No id is checked
  // and no body is read.
  if (again) {
    http->Disconnect();
    return qb7online::StartsWithNoCase(value, "REREGIST_OK") ? 0 : -12;
  }
  if (!qb7online::StartsWithNoCase(value, "REGIST_OK")) {
    http->Disconnect();
    return -13;
  }
  // The substring from 9 skips the nine characters of "REGIST_OK". The trimmed rest must equal the
  // id sent, which after a 409 retry is the second id, for example "REGIST_OK 0000000000000042".
  if (std::string(qb7online::Trim(std::string_view(value).substr(9))) != id) {
    http->Disconnect();
    return -14;
  }
  // The CLIENTID field must be present, but its value is not compared.
  if (!response.Has("CLIENTID")) {
    http->Disconnect();
    return -15;
  }
  // The id is copied with truncation and a closing NUL. A 16-digit id in a 10-byte buffer keeps
  // its first 9 digits; a zero size writes nothing.
  if (client_id != nullptr && client_id_size > 0) {
    const size_t n = std::min<size_t>(id.size(), client_id_size - 1);
    std::memcpy(client_id, id.data(), n);
    client_id[n] = '\0';
  }
  auto* block = new CQB7Malloc(qb7::Lifetime::kCounted);
  const uint32_t length =
      static_cast<uint32_t>(std::strtoul(response.Field("CONTENT-LENGTH").c_str(), nullptr, 10));
  qb7online::Waiter waiter(wait);
  if (!waiter.Init()) {
    block->Destroy();
    http->Disconnect();
    return -16;
  }
  const qb7online::Outcome outcome =
      waiter.Run([&](Handle cancel, Handle completion, bool* done) {
        return http->ReceiveToMemory(block, length, cancel, completion, done, 30000);
      });
  http->Disconnect();
  // A short body fails as well. The code is -20 without an error object, the negated transport
  // error when that is positive, and -19 otherwise.
  if (outcome != qb7online::Outcome::kDone || block->GetSize() < length) {
    block->Destroy();
    bool has_error = false;
    const int32_t error = TransportError(http.get(), &has_error);
    if (!has_error) return -20;
    return error > 0 ? -error : -19;
  }
  // On success the block belongs to the caller; otherwise it is destroyed here.
  if (registration != nullptr) {
    *registration = block;
  } else {
    block->Destroy();
  }
  return 0;
}
