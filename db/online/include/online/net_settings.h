// The network settings that every request reads from the settings file: proxy, time-outs and
// connect repeats.
#ifndef OVALIN_DB_ONLINE_NET_SETTINGS_H_
#define OVALIN_DB_ONLINE_NET_SETTINGS_H_

#include <cstdint>
#include <string>

#include "qb7db/qb7db_export.h"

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

#endif  // OVALIN_DB_ONLINE_NET_SETTINGS_H_
