// A small registry of typed values under slash- or backslash-separated key paths, kept in one
// file ($XDG_CONFIG_HOME/ovalin/registry, mode 0600). Every change is written atomically and
// serialised among processes. Key paths compare without regard to ASCII case, as value names do.
// A damaged registry file is never overwritten: every call then fails until it is repaired.
#ifndef OVALIN_PLATFORM_REGISTRY_H_
#define OVALIN_PLATFORM_REGISTRY_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

enum class RegistryType : uint32_t { kString = 1, kBinary = 3, kDword = 4 };

struct RegistryValue {
  RegistryType type = RegistryType::kBinary;
  std::string data;  // a string's bytes (no terminator), a binary value, or 4 little-endian bytes
};

// The file that holds the registry.
std::string RegistryFilePath();

// Creates the key when missing. False for a DWORD whose data is not 4 bytes.
bool RegistrySetValue(std::string_view key, std::string_view name, const RegistryValue& value);
// Sets several values of one key in one change: after a crash either all of them or none are
// written. False, and nothing written, when any value is refused.
bool RegistrySetValues(std::string_view key,
                       const std::vector<std::pair<std::string, RegistryValue>>& values);
// False when the key or the value does not exist or the file cannot be read; *out is then reset.
bool RegistryGetValue(std::string_view key, std::string_view name, RegistryValue* out);
// False when the value does not exist. The key stays, even without values.
bool RegistryDeleteValue(std::string_view key, std::string_view name);
// Removes the key with all its values and sub-keys; its parent stays. False when it does not exist.
bool RegistryDeleteKey(std::string_view key);
bool RegistryKeyExists(std::string_view key);

}  // namespace platform

#endif  // OVALIN_PLATFORM_REGISTRY_H_
