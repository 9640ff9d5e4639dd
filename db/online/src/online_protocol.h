// Internal to the online session: what registration and the session share of the protocol with
// the content service: the service's address and certificate, one request on the service path,
// the STATUS line, and the lines of a usage log as an upload sends them.
#ifndef OVALIN_DB_ONLINE_SRC_ONLINE_PROTOCOL_H_
#define OVALIN_DB_ONLINE_SRC_ONLINE_PROTOCOL_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "online/qb7_request.h"
#include "platform/url.h"
#include "plugin/qb7_interfaces.h"

namespace qb7online {

inline constexpr char kServicePath[] = "/qb7serv";

// The settings file beside the program.
std::string Settings();

std::string Upper(std::string_view text);
// Without leading blanks and tabs.
std::string LeftTrimmed(const std::string& text);

// The STATUS value split into its code (up to the first blank, upper case) and the trimmed rest.
void SplitStatus(const QB7HttpResponse& response, std::string* code, std::string* argument);

// The refusal callback value of a code (YSU, YSD, YAI), or -1.
int32_t RefusalOf(std::string_view code);

// Where and how one server is spoken to.
struct ServerTarget {
  platform::UrlParts url;
  std::string certificate;  // empty for plain HTTP
  std::string key_file;
};

// A server URL with its certificate file ("DefAddress" / the URL); for HTTPS the certificate
// and the process's key file must exist.
bool TargetOf(const std::string& settings, const std::string& server_url, ServerTarget* target);

// One request on the service path with the caller's command lines.
int32_t ServiceRequest(QB7Http* http, const ServerTarget& target, const std::string& lines,
                       const std::string& settings, const QB7NetWait& wait,
                       QB7NetErrorCall on_error, QB7HttpResponse* response);

// Log lines as an upload sends them: the non-empty lines of the file, without their ends.
std::vector<std::string> LogLines(const std::string& text);

// The text after the first `count` non-empty lines of `text`.
std::string AfterLines(const std::string& text, size_t count);

// The transport's last error; *has_error_object tells whether it offers one at all.
int32_t TransportError(QB7Base* transport, bool* has_error_object);

}  // namespace qb7online

#endif  // OVALIN_DB_ONLINE_SRC_ONLINE_PROTOCOL_H_
