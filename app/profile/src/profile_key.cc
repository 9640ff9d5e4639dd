/*
 * Hides a profile key in the registry and reads it back. StoreProfileKey places each key byte in
 * 16 bytes of secure random noise, records where, scrambles the noise and the positions, and
 * writes everything in one call. LoadProfileKey reads the same values, each with its exact type
 * and size, undoes the scramble and picks the key bytes back out. Both sides take the layout from
 * kNoiseValues and kIndexValue.
 */
#include <openssl/crypto.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/random.h"
#include "platform/registry.h"
#include "profile/profile_file.h"
#include "profile/scramble.h"

namespace ovalin {
namespace {

// Sixteen noise bytes give each of the eight key bytes its own pair of slots, 2i and 2i + 1; eight
// 4-bit positions fill the four index bytes.
constexpr size_t kNoiseSize = 16;
constexpr size_t kIndexSize = 4;

// Where the noise block goes, in the order the values are written.
struct NoiseValue {
  const char* name;
  platform::RegistryType type;
  size_t offset;
  size_t size;
};
// The slices cover noise bytes 0..15 once each: 2 + 1 + 1 + 4 + 2 + 4 + 2 = 16. The two DWORD
// values take their four bytes as they lie in the noise.
constexpr NoiseValue kNoiseValues[] = {
    {"Address", platform::RegistryType::kBinary, 0, 2},
    {"Port", platform::RegistryType::kBinary, 2, 1},
    {"User", platform::RegistryType::kBinary, 3, 1},
    {"TabProperty", platform::RegistryType::kDword, 4, 4},
    {"Password", platform::RegistryType::kBinary, 8, 2},
    {"SkinProperty", platform::RegistryType::kDword, 10, 4},
    {"ID", platform::RegistryType::kBinary, 14, 2},
};
constexpr char kIndexValue[] = "Proxy";

// A wrong type or size fails the whole load, so a value of another shape is never read in part.
bool ReadExact(const std::string& key, const char* name, platform::RegistryType type, size_t size,
               uint8_t* out) {
  platform::RegistryValue value;
  if (!platform::RegistryGetValue(key, name, &value)) return false;
  if (value.type != type || value.data.size() != size) return false;
  std::memcpy(out, value.data.data(), size);
  return true;
}

}  // namespace

std::string ProfileRegistryKey(std::string_view user) {
  return "HKEY_LOCAL_MACHINE\\Software\\Ovalin\\" + std::string(user);
}

bool StoreProfileKey(std::string_view user, const ProfileKey& key) {
  uint8_t noise[kNoiseSize];
  uint8_t bits[sizeof(ProfileKey)];
  if (!platform::SecureRandomBytes(noise, sizeof noise) ||
      !platform::SecureRandomBytes(bits, sizeof bits)) {
    return false;
  }
  uint8_t positions[sizeof(ProfileKey)];
  for (size_t i = 0; i < key.size(); ++i) {
    // The low bit of a random byte picks the slot of the pair. For example, i = 3 with an odd
    // random byte gives position 7. Every position stays below 16.
    positions[i] = static_cast<uint8_t>(2 * i + (bits[i] & 1));
    noise[positions[i]] = key[i];
  }
  uint8_t index[kIndexSize];
  for (size_t i = 0; i < kIndexSize; ++i) {
    // The even key byte's position goes in the high nibble and the odd one's in the low nibble.
    // Positions 0 and 3 give 0x03; positions 13 and 15 give 0xDF.
    index[i] = static_cast<uint8_t>((positions[2 * i] << 4) | positions[2 * i + 1]);
  }
  Scramble3(index, sizeof index);
  Scramble3(noise, sizeof noise);

  // All eight values in one change: a crash in between must not leave half of a key.
  std::vector<std::pair<std::string, platform::RegistryValue>> values;
  values.push_back({kIndexValue, {platform::RegistryType::kBinary,
                                  std::string(reinterpret_cast<char*>(index), sizeof index)}});
  for (const NoiseValue& v : kNoiseValues) {
    values.push_back(
        {v.name, {v.type, std::string(reinterpret_cast<char*>(noise + v.offset), v.size)}});
  }
  const bool ok = platform::RegistrySetValues(ProfileRegistryKey(user), values);
  for (auto& [name, value] : values) OPENSSL_cleanse(value.data.data(), value.data.size());
  std::memset(noise, 0, sizeof noise);
  return ok;
}

bool LoadProfileKey(std::string_view user, ProfileKey* key) {
  const std::string reg_key = ProfileRegistryKey(user);
  uint8_t index[kIndexSize];
  uint8_t noise[kNoiseSize];
  if (!ReadExact(reg_key, kIndexValue, platform::RegistryType::kBinary, kIndexSize, index)) {
    return false;
  }
  for (const NoiseValue& v : kNoiseValues) {
    if (!ReadExact(reg_key, v.name, v.type, v.size, noise + v.offset)) return false;
  }
  Unscramble3(index, sizeof index);
  Unscramble3(noise, sizeof noise);
  // Each nibble is at most 15, so even a damaged index reads inside the noise block. It then
  // yields a wrong key rather than an out-of-range read.
  for (size_t i = 0; i < key->size(); ++i) {
    const uint8_t pair = index[i / 2];
    const uint8_t position = (i % 2 == 0) ? pair >> 4 : pair & 0x0F;
    (*key)[i] = noise[position];
  }
  std::memset(noise, 0, sizeof noise);
  return true;
}

}  // namespace ovalin
