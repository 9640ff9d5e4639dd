/*
 * Keeps a text value in a settings file in encrypted form. Writing prefixes the value with its
 * little-endian length, zero-pads it, has a cryptogram object from the plug-in core encrypt it
 * under three random numeric keys, and stores the keys in one section and the result as letter
 * pairs in another. Reading reverses each step and answers the default on any failure.
 */
#include "plugin/protected_value.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/clock.h"
#include "platform/profile.h"
#include "platform/random.h"
#include "plugin/qb7_interfaces.h"
#include "plugin/qb7_plugin.h"

namespace qb7 {
namespace {

constexpr const char* kKeyNames[3] = {"Time Data1", "Time Data2", "Time Data3"};
// Short texts share one buffer size so the stored length does not give the text's length away.
constexpr size_t kMinBuffer = 260;

// The class is taken from the registry entry of the interface; any nonzero code leaves the pointer
// empty, so callers test only the pointer.
QB7Ptr<QB7Cryptogram> MakeCryptogram() {
  QB7Ptr<QB7Cryptogram> crypt;
  if (QB7CreateClassObject(nullptr, "QB7Cryptogram", crypt.out_void()) != 0) crypt.reset();
  return crypt;
}

}  // namespace

// Each byte becomes two capital letters, low nibble first: 0x3A gives 'K' (10) then 'D' (3).
std::string EncodeLetterPairs(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    text.push_back(static_cast<char>('A' + (b & 15)));
    text.push_back(static_cast<char>('A' + (b >> 4)));
  }
  return text;
}

bool DecodeLetterPairs(std::string_view text, std::string* bytes) {
  bytes->clear();
  if (text.empty()) return false;
  bytes->resize(text.size() / 2);
  // An odd last letter is ignored. 81 is ('A' + 16*'A') mod 256, so 'K','D' gives 75 + 16*68 - 81
  // = 1082, whose low byte is 0x3A.
  for (size_t i = 0; i < bytes->size(); ++i) {
    unsigned c0 = static_cast<unsigned char>(text[2 * i]);
    unsigned c1 = static_cast<unsigned char>(text[2 * i + 1]);
    (*bytes)[i] = static_cast<char>((c0 + 16 * c1 - 81) & 0xFF);
  }
  return true;
}

bool WriteProtectedProfileString(std::string_view ini_path, std::string_view keys_section,
                                 std::string_view section, std::string_view key,
                                 std::string_view value) {
  QB7Ptr<QB7Cryptogram> crypt = MakeCryptogram();
  if (!crypt) return false;

  platform::SeedRand(platform::GetTickCount());
  char keys[3][16];
  // Each key is one Rand value written with %08ld, so zero-padded to at least eight digits, and
  // cut by snprintf to fit its 16 bytes.
  for (auto& k : keys) std::snprintf(k, sizeof k, "%08ld", static_cast<long>(platform::Rand()));

  // Unused bytes are zero: the buffer must not carry stale memory into the settings file.
  std::vector<unsigned char> buffer(value.size() < 256 ? kMinBuffer : value.size() + 4, 0);
  const uint32_t length = static_cast<uint32_t>(value.size());
  // Example: a 3-byte value makes a 260-byte buffer that begins 3,0,0,0, then the value, then
  // zeros.
  for (int i = 0; i < 4; ++i) buffer[i] = static_cast<unsigned char>(length >> (8 * i));
  std::memcpy(buffer.data() + 4, value.data(), value.size());
  if (!crypt->Encrypt(keys[0], keys[1], keys[2], buffer.data(), static_cast<uint32_t>(buffer.size())))
    return false;

  for (int i = 0; i < 3; ++i) {
    if (!platform::WriteProfileString(ini_path, keys_section, kKeyNames[i], keys[i])) return false;
  }
  std::string_view bytes(reinterpret_cast<const char*>(buffer.data()), buffer.size());
  return platform::WriteProfileString(ini_path, section, key, EncodeLetterPairs(bytes));
}

std::string GetProtectedProfileString(std::string_view ini_path, std::string_view keys_section,
                                      std::string_view section, std::string_view key,
                                      std::string_view default_value) {
  QB7Ptr<QB7Cryptogram> crypt = MakeCryptogram();
  if (!crypt) return std::string(default_value);

  std::string keys[3];
  for (int i = 0; i < 3; ++i) keys[i] = platform::GetProfileString(ini_path, keys_section, kKeyNames[i], "");
  std::string buffer;
  if (!DecodeLetterPairs(platform::GetProfileString(ini_path, section, key, ""), &buffer))
    return std::string(default_value);
  if (!crypt->Decrypt(keys[0].c_str(), keys[1].c_str(), keys[2].c_str(),
                      reinterpret_cast<unsigned char*>(buffer.data()), static_cast<uint32_t>(buffer.size())))
    return std::string(default_value);
  if (buffer.size() < 4) return std::string(default_value);

  uint32_t raw = 0;
  for (int i = 0; i < 4; ++i) raw |= static_cast<uint32_t>(static_cast<unsigned char>(buffer[i])) << (8 * i);
  const int32_t length = static_cast<int32_t>(raw);
  // The length is read as signed, so one with its top bit set, or one longer than the bytes after
  // the prefix, counts as corrupt.
  if (length < 0 || static_cast<size_t>(length) > buffer.size() - 4) return std::string(default_value);
  return buffer.substr(4, static_cast<size_t>(length));
}

}  // namespace qb7
