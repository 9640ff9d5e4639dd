#include "online_protocol.h"

#include <cctype>

#include "online/qb7_dialup.h"
#include "online/qb7_online.h"
#include "platform/path.h"
#include "platform/profile.h"
#include "platform/settings_file.h"
#include "request_text.h"

namespace qb7online {

std::string Settings() { return platform::SettingsFilePath(kQB7SettingsFileName); }

std::string Upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string LeftTrimmed(const std::string& text) {
  const size_t start = text.find_first_not_of(" \t");
  return start == std::string::npos ? std::string() : text.substr(start);
}

// The STATUS value split into its code (up to the first blank) and the trimmed rest.
void SplitStatus(const QB7HttpResponse& response, std::string* code, std::string* argument) {
  auto it = response.fields.find("STATUS");
  const std::string value = it == response.fields.end() ? "" : LeftTrimmed(it->second);
  const size_t blank = value.find(' ');
  *code = Upper(value.substr(0, blank));
  *argument = blank == std::string::npos ? "" : std::string(qb7online::Trim(value.substr(blank)));
}

// The refusal callback value of a code, or -1.
int32_t RefusalOf(std::string_view code) {
  if (code == "YSU") return QB7ONLINE_YSU;
  if (code == "YSD") return QB7ONLINE_YSD;
  if (code == "YAI") return QB7ONLINE_YAI;
  return -1;
}

// A server URL with its certificate file ("DefAddress" / the URL); for HTTPS the certificate
// and the process's key file must exist.
bool TargetOf(const std::string& settings, const std::string& server_url, ServerTarget* target) {
  if (!platform::SplitUrl(server_url, &target->url)) return false;
  if (target->url.scheme == platform::UrlScheme::kHttp) return true;
  if (target->url.scheme != platform::UrlScheme::kHttps) return false;
  target->certificate = platform::GetProfileString(settings, "DefAddress", server_url, "");
  target->key_file = CQB7DialUp::SSLKeyFile();
  return !target->certificate.empty() && platform::FileExists(target->certificate) &&
         !target->key_file.empty() && platform::FileExists(target->key_file);
}

int32_t ServiceRequest(QB7Http* http, const ServerTarget& target, const std::string& lines,
                const std::string& settings, const QB7NetWait& wait, QB7NetErrorCall on_error,
                QB7HttpResponse* response) {
  return QB7HttpServerRequest(
      http, target.certificate.empty() ? nullptr : target.certificate.c_str(),
      target.key_file.empty() ? nullptr : target.key_file.c_str(), target.url.host.c_str(),
      target.url.port, kServicePath, lines.c_str(), settings.c_str(), wait, on_error, response);
}

// Log lines as an upload sends them: the non-empty lines of the file, without their ends.
std::vector<std::string> LogLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
      line.pop_back();
    }
    if (line.empty()) continue;
    lines.push_back(qb7online::OneLine(line));
  }
  return lines;
}

// The text after the first `count` non-empty lines of `text`.
std::string AfterLines(const std::string& text, size_t count) {
  size_t pos = 0;
  while (count > 0 && pos < text.size()) {
    size_t end = text.find('\n', pos);
    end = end == std::string::npos ? text.size() : end + 1;
    if (!LogLines(text.substr(pos, end - pos)).empty()) --count;
    pos = end;
  }
  return text.substr(pos);
}

int32_t TransportError(QB7Base* transport, bool* has_error_object) {
  QB7Base* base = nullptr;
  *has_error_object = false;
  if (transport == nullptr || !transport->QueryInterface("QB7LastError", &base) ||
      base == nullptr) {
    return 0;
  }
  QB7Ptr<QB7LastError> error(static_cast<QB7LastError*>(base));
  *has_error_object = true;
  return error->GetLastError();
}

}  // namespace qb7online
