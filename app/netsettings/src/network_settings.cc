/*
 * Validates, loads and saves the proxy and dial-up keys of an ini file through the platform
 * profile calls. The dial-up password goes through the protected profile calls under Client Data.
 * The check and the save read the port through the same Trim and PortNumber, so a port that passes
 * the check is saved as its plain digits.
 */
#include "netsettings/network_settings.h"

#include "platform/profile.h"
#include "plugin/protected_value.h"

namespace ovalin {
namespace {

// Only spaces and tabs count as blanks, and an empty or all-blank text yields "". For "  a b ",
// first is 2 and last is 4, giving "a b".
std::string Trim(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(" \t");
  return std::string(text.substr(first, last - first + 1));
}

// 0 when the text is not a port.
uint32_t PortNumber(std::string_view text) {
  const std::string port = Trim(text);
  // Allowing at most five digits keeps value below 100000, so the loop cannot overflow. A text
  // like "4294967297" is refused here by its length.
  if (port.empty() || port.size() > 5) return 0;
  uint32_t value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  // "65536" passes the loop and is refused here. "0" gives 0, the same value that means not a
  // port.
  return value <= 65535 ? value : 0;
}

}  // namespace

NetworkSettingsProblem CheckNetworkSettings(const NetworkSettings& s) {
  const std::string address = Trim(s.address);
  // The address and port are checked only when the proxy is on. The address is trimmed first, so "
  // " counts as empty.
  if (s.proxy && (PortNumber(s.port) == 0 || address.empty())) {
    return NetworkSettingsProblem::kAddressAndPort;
  }
  if (s.dialup && (s.entry.empty() || s.user.empty() || s.password.empty())) {
    return NetworkSettingsProblem::kDialupIncomplete;
  }
  // This byte check runs whether or not the proxy is on, over the trimmed address, and any byte at
  // or above 0x80 fails it.
  for (char c : address) {
    if (static_cast<unsigned char>(c) >= 0x80) return NetworkSettingsProblem::kAddressNotAscii;
  }
  return NetworkSettingsProblem::kNone;
}

const char* NetworkSettingsMessage(NetworkSettingsProblem problem) {
  switch (problem) {
    case NetworkSettingsProblem::kAddressAndPort: return "アドレスとポート番号を設定してください";
    case NetworkSettingsProblem::kDialupIncomplete:
      return "エントリ・ユーザ名・パスワードを設定してください";
    case NetworkSettingsProblem::kAddressNotAscii: return "アドレスには英数字以外の文字は含めません";
    case NetworkSettingsProblem::kNone: break;
  }
  return "";
}

NetworkSettings LoadNetworkSettings(std::string_view ini) {
  NetworkSettings s;
  s.proxy = platform::GetProfileInt(ini, "Proxy", "Enable", 0) != 0;
  s.address = platform::GetProfileString(ini, "Proxy", "Address", "");
  s.port = platform::GetProfileString(ini, "Proxy", "Port", "");
  s.no_cache = platform::GetProfileInt(ini, "Proxy", "NoCache", 0) != 0;
  s.dialup = platform::GetProfileInt(ini, "Dialup", "Enable", 0) != 0;
  s.user = platform::GetProfileString(ini, "Dialup", "User", "");
  s.password = qb7::GetProtectedProfileString(ini, "Client Data", "Dialup", "Pass", "");
  s.entry = platform::GetProfileString(ini, "Dialup", "Name", "");
  return s;
}

bool SaveNetworkSettings(std::string_view ini, const NetworkSettings& s) {
  // The port is written back as its number, so " 3128 " is saved as "3128" and an invalid port is
  // saved as "".
  const uint32_t port = PortNumber(s.port);
  const bool written =
      platform::WriteProfileInt(ini, "Proxy", "Enable", s.proxy ? 1 : 0) &&
      platform::WriteProfileString(ini, "Proxy", "Address", Trim(s.address)) &&
      platform::WriteProfileString(ini, "Proxy", "Port", port ? std::to_string(port) : "") &&
      platform::WriteProfileInt(ini, "Proxy", "NoCache", s.no_cache ? 1 : 0) &&
      platform::WriteProfileInt(ini, "Dialup", "Enable", s.dialup ? 1 : 0) &&
      platform::WriteProfileString(ini, "Dialup", "User", s.user);
  // The result of the protected write is ignored, so a password that cannot be stored does not
  // fail the save. This write runs even when a plain key before it failed.
  qb7::WriteProtectedProfileString(ini, "Client Data", "Dialup", "Pass", s.password);
  return written && platform::WriteProfileString(ini, "Dialup", "Name", s.entry);
}

}  // namespace ovalin
