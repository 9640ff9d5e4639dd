/*
 * Appends lines to per-server usage logs and builds the digest-ended event lines written to them.
 * A process-wide log folder, guarded by a mutex, is set by SetLogFilePath and read by
 * QB7LogFileOf, which maps a server URL to a file name kept in the settings file's GS List section
 * and creates that name when none is listed. QB7WriteLogEvent formats an event through
 * QB7FormatLogLine, which stamps local time and appends MD5 words, then OutPutLog appends the line
 * under a cross-process write lock named after the log file.
 */
#include "online/usage_log.h"

#include <openssl/evp.h>

#include <cctype>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string_view>

#include "online/net_settings.h"
#include "platform/file.h"
#include "platform/local_time.h"
#include "platform/profile.h"
#include "platform/settings_file.h"
#include "platform/url.h"
#include "request_text.h"
#include "share/qb7_share_lock.h"

namespace {

// Guards Folder(), which any thread may set or read.
std::mutex& FolderMutex() {
  static std::mutex mutex;
  return mutex;
}

std::string& Folder() {
  static std::string folder;
  return folder;
}

uint16_t DefaultPort(platform::UrlScheme scheme) {
  return scheme == platform::UrlScheme::kHttps ? 443 : 80;
}

// An ASCII case-insensitive comparison that needs equal lengths.
bool SameHost(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t n = 0; n < a.size(); ++n) {
    if (std::tolower(static_cast<unsigned char>(a[n])) !=
        std::tolower(static_cast<unsigned char>(b[n]))) {
      return false;
    }
  }
  return true;
}

bool SplitWebUrl(std::string_view url, platform::UrlParts* parts) {
  return platform::SplitUrl(url, parts) && (parts->scheme == platform::UrlScheme::kHttp ||
                                            parts->scheme == platform::UrlScheme::kHttps);
}

std::string KeyOf(const platform::UrlParts& parts) {
  std::string key = parts.scheme == platform::UrlScheme::kHttps ? "https://" : "http://";
  key += parts.HostForUrl();
  if (parts.port != DefaultPort(parts.scheme)) key += ":" + std::to_string(parts.port);
  return key;
}

// The MD5 words of `text`: four 32-bit little-endian words in lower-case hexadecimal.
bool DigestWords(std::string_view text, uint8_t digest[16], std::string* words) {
  unsigned int size = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_md5(), nullptr) != 1 ||
      size != 16) {
    return false;
  }
  words->clear();
  char buffer[16];
  // Each word is printed with %x without zero padding, so bytes 01 00 00 00 give "1", and the text
  // can be shorter than 32 characters.
  for (int w = 0; w < 4; ++w) {
    const uint32_t word = uint32_t{digest[4 * w]} | uint32_t{digest[4 * w + 1]} << 8 |
                          uint32_t{digest[4 * w + 2]} << 16 | uint32_t{digest[4 * w + 3]} << 24;
    std::snprintf(buffer, sizeof buffer, "%x", word);
    *words += buffer;
  }
  return true;
}

std::string CutText(std::string text, size_t limit) {
  text = qb7online::OneLine(text);
  if (text.size() > limit) text.resize(limit);
  return text;
}

}  // namespace

int32_t SetLogFilePath(const char* path) {
  std::lock_guard<std::mutex> lock(FolderMutex());
  // A null path clears the folder, so logs then go relative to the working directory.
  Folder() = path != nullptr ? path : "";
  return 1;
}

std::string GetLogFilePath() {
  std::lock_guard<std::mutex> lock(FolderMutex());
  return Folder();
}

std::string QB7LogServerKey(const char* server_url) {
  platform::UrlParts parts;
  if (server_url == nullptr || !SplitWebUrl(server_url, &parts)) return "";
  return KeyOf(parts);
}

bool QB7LogFileOf(const char* server_url, std::string* log_file) {
  log_file->clear();
  std::string folder = GetLogFilePath();
  while (!folder.empty() && (folder.back() == ' ' || folder.back() == '\t')) folder.pop_back();
  // A folder without a trailing slash or backslash gets one so the file name joins onto it.
  if (!folder.empty() && folder.back() != '/' && folder.back() != '\\') folder += '/';

  platform::UrlParts parts;
  if (server_url == nullptr || !SplitWebUrl(server_url, &parts)) return false;
  const std::string settings = platform::SettingsFilePath(kQB7SettingsFileName);
  // A key written by hand or by the service may carry a path or spell the default port: any
  // key that names the same scheme, host and port is this server's.
  std::string key = KeyOf(parts);
  for (const std::string& listed : platform::GetProfileKeys(settings, "GS List")) {
    platform::UrlParts other;
    if (SplitWebUrl(listed, &other) && other.scheme == parts.scheme && other.port == parts.port &&
        SameHost(other.host, parts.host)) {
      key = listed;
      break;
    }
  }
  std::string name = platform::GetProfileString(settings, "GS List", key, "");
  if (name.empty()) {
    name = KeyOf(parts) + ".reg";
    for (char& c : name) {
      if (std::string_view("\\/:,;*?\"<>|").find(c) != std::string_view::npos) c = '_';
    }
    // The name is stored so later calls, and other processes, find the same file.
    if (!platform::WriteProfileString(settings, "GS List", key, name)) return false;
  }
  *log_file = folder + name;
  return true;
}

int32_t OutPutLog(const char* server_url, const char* line) {
  std::string path;
  if (!QB7LogFileOf(server_url, &path)) return 0;
  // A null line still registers the server's log file and counts as success.
  if (line == nullptr) return 1;

  std::string text = line;
  // At most one LF and then one CR are stripped; any others inside become blanks through OneLine,
  // and CR LF is appended.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (!text.empty() && text.back() == '\r') text.pop_back();
  text = qb7online::OneLine(text) + "\r\n";

  char lock_name[260];
  // Writers in other processes derive the same lock name from the same path, so their appends do
  // not interleave.
  if (!CQB7ShareRWLock::CreateQB7DBShareName(path.c_str(), lock_name, sizeof lock_name)) return 0;
  CQB7ShareRWLock lock;
  if (lock.Init(kQB7LogLockTable, kQB7LogLockSlots, lock_name) != 0) return 0;
  CQB7WriteLock hold(&lock, 1);
  if (!hold.IsHeld()) return 0;
  platform::File file;
  if (!file.Open(path, platform::kModeReadWrite | platform::kModeCreate |
                           platform::kModeNoTruncate | platform::kShareExclusive)) {
    return 0;
  }
  if (file.Seek(0, static_cast<uint32_t>(platform::SeekOrigin::kEnd)) < 0) return 0;
  if (!file.Write(text.data(), static_cast<uint32_t>(text.size()))) return 0;
  // The result is 1 only if the line was written and flushed.
  return file.Flush() ? 1 : 0;
}

std::string QB7FormatLogLine(QB7LogEvent* event, int64_t now_seconds, int64_t offset_seconds) {
  platform::LocalTime local;
  // The configured offset shifts the clock before converting to local time.
  platform::UnixToLocalTime(now_seconds + offset_seconds, &local);
  event->time_text = qb7online::Format("%04d%02d%02d,%02d%02d%02d", local.year, local.month,
                                          local.day, local.hour, local.minute, local.second);
  // A zero b is written as 1.
  if (event->b == 0) event->b = 1;
  const std::string c = CutText(event->c, kQB7LogTextMax);
  const std::string d = CutText(event->d, kQB7LogTextMax);
  // Unlike c and d, i is flattened but not shortened.
  const std::string i = qb7online::OneLine(event->i);
  std::string text = qb7online::Format(
      "%d,%d,%s,%s,%d,%d,%d,%d,%s,%d,%s,%d,", event->a, event->b, c.c_str(), d.c_str(), event->e,
      event->f, event->g, event->h, i.c_str(), event->j, event->time_text.c_str(), event->k);
  std::string words;
  // If the digest fails the whole line is dropped and the caller writes nothing.
  if (!DigestWords(text, event->digest, &words)) return "";
  return text + words;
}

int32_t QB7WriteLogEvent(QB7LogEvent* event) {
  int32_t result = 0;
  // Nothing is written for an event with empty c, one marked written, or one with e 2 and f 0.
  if (!event->c.empty() && event->written == 0 && !(event->e == 2 && event->f == 0)) {
    const int64_t offset = platform::GetProfileInt(
        platform::SettingsFilePath(kQB7SettingsFileName), "Log", "offset", 0);
    const std::string line =
        QB7FormatLogLine(event, static_cast<int64_t>(std::time(nullptr)), offset);
    if (!line.empty()) result = OutPutLog(event->server_url.c_str(), line.c_str());
  }
  // Whether or not a line was written, the written mark and d are reset for the next event.
  event->written = 0;
  event->d.clear();
  return result;
}
