// Profile (INI) files with the semantics that the system's settings depend on:
// - section and key names compare without regard to ASCII case;
// - a read of a missing file, section or key gives the caller's default;
// - values are trimmed of surrounding blanks, and one pair of surrounding quotes ("..." or
//   '...') is removed;
// - a write changes one value and keeps every other line (comments, blank lines, order,
//   unknown lines) byte for byte; reads accept CRLF and LF and a write keeps the file's style;
// - writes are atomic (a temporary file renamed over the old one) and serialised among
//   processes, so two processes writing one file lose neither change.
// Paths, names and values are system text (CP932).
#ifndef OVALIN_PLATFORM_PROFILE_H_
#define OVALIN_PLATFORM_PROFILE_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

std::string GetProfileString(std::string_view path, std::string_view section,
                             std::string_view key, std::string_view default_value);

// The leading decimal integer of the value (an optional sign, then digits; "0x" hexadecimal
// also accepted); 0 when the value does not begin with a number; the default when missing.
int32_t GetProfileInt(std::string_view path, std::string_view section, std::string_view key,
                      int32_t default_value);

// Section names in file order; keys of one section in file order (empty for a missing one).
std::vector<std::string> GetProfileSectionNames(std::string_view path);
std::vector<std::string> GetProfileKeys(std::string_view path, std::string_view section);

// Sets one value, creating the file and the section when missing. False when the file cannot
// be written (nothing is changed then).
bool WriteProfileString(std::string_view path, std::string_view section, std::string_view key,
                        std::string_view value);
bool WriteProfileInt(std::string_view path, std::string_view section, std::string_view key,
                     int32_t value);
// Removes one key, or a whole section with its keys. True when it is absent afterwards.
bool DeleteProfileKey(std::string_view path, std::string_view section, std::string_view key);
bool DeleteProfileSection(std::string_view path, std::string_view section);

}  // namespace platform

#endif  // OVALIN_PLATFORM_PROFILE_H_
