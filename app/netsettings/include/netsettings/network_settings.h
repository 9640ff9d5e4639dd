// The proxy and dial-up settings of qb7win.ini that the network settings dialog edits, and the
// checks its OK runs, in their order. Texts are system text (CP932).
#ifndef OVALIN_APP_NETSETTINGS_NETWORK_SETTINGS_H_
#define OVALIN_APP_NETSETTINGS_NETWORK_SETTINGS_H_

#include <string>
#include <string_view>

namespace ovalin {

struct NetworkSettings {
  bool proxy = false;
  std::string address;
  std::string port;  // as typed; checked by CheckNetworkSettings
  bool no_cache = false;
  bool dialup = false;
  std::string user;
  std::string password;
  std::string entry;  // "" when none is selected
};

enum class NetworkSettingsProblem {
  kNone,
  kAddressAndPort,    // "アドレスとポート番号を設定してください"
  kDialupIncomplete,  // "エントリ・ユーザ名・パスワードを設定してください"
  kAddressNotAscii,   // "アドレスには英数字以外の文字は含めません" (the address field is selected)
};

// The first problem, in the dialog's order. The address is taken with blanks trimmed; a port
// must be all digits, 1 to 65535.
NetworkSettingsProblem CheckNetworkSettings(const NetworkSettings& settings);
// The message of a problem, UTF-8; "" for none.
const char* NetworkSettingsMessage(NetworkSettingsProblem problem);

// Reads the keys (the password through the protected read; "" when it cannot be read).
NetworkSettings LoadNetworkSettings(std::string_view ini);
// Writes every key, the address trimmed. A password that cannot be protected (no cipher
// plug-in) keeps its old value; the other keys are written all the same. False when any
// plain key cannot be written.
bool SaveNetworkSettings(std::string_view ini, const NetworkSettings& settings);

}  // namespace ovalin

#endif  // OVALIN_APP_NETSETTINGS_NETWORK_SETTINGS_H_
