/*
 * Reads the proxy, timeout and connect-repeat settings from the settings file. A null file name
 * gives the defaults of QB7NetSettings.
 */
#include "online/net_settings.h"

#include <string_view>

#include "platform/kernel_objects.h"
#include "platform/profile.h"

namespace {

// Zero or negative seconds mean no limit; 30 gives 30000 ms.
uint32_t SecondsToTimeout(int32_t seconds) {
  if (seconds <= 0) return platform::kInfinite;
  return static_cast<uint32_t>(seconds) * 1000u;
}

}  // namespace

QB7NetSettings QB7ReadNetSettings(const char* settings_file) {
  QB7NetSettings settings;
  if (settings_file == nullptr) return settings;
  const std::string_view file = settings_file;
  // The proxy keys are read only when "Enable" is nonzero. The proxy is used only with a non-empty
  // address, and a port outside 1 to 65535 is stored as 0.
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
  // A negative repeat count becomes 0.
  settings.connect_repeats = repeats > 0 ? repeats : 0;
  return settings;
}
