// The enciphered profile file "user.prof" and the key that opens it.
//
// File: 2 bytes little-endian plain length (11540), then the record enciphered with DES in CBC
// mode, zero-padded to 11544 bytes. The DES key is made from an 8-character key text with
// DES_string_to_key and serves as the initial vector too.
//
// Key storage: the eight key bytes hide in a 16-byte block of random noise, each at position
// 2i or 2i + 1; the positions, packed two per byte, and the noise are scrambled (Scramble3) and
// spread over eight values of the user's registry key (see ProfileRegistryKey).
#ifndef OVALIN_APP_PROFILE_PROFILE_FILE_H_
#define OVALIN_APP_PROFILE_PROFILE_FILE_H_

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "profile/user_profile.h"

namespace ovalin {

// Eight key bytes; a zero byte ends the key text early (files written elsewhere may hold one).
using ProfileKey = std::array<uint8_t, 8>;

inline constexpr size_t kProfileFileSize = 2 + (kProfileRecordSize + 7) / 8 * 8;

// A fresh key from the secure random source, every byte 1..255 so none shortens the key text.
bool DrawProfileKey(ProfileKey* key);

// False when DES refuses the key (a weak key); *file is then empty.
bool EncipherProfile(const UserProfile& profile, const ProfileKey& key, std::string* file);
// True only when the deciphered record starts with "DATADATA"; *profile is then replaced.
bool DecipherProfile(std::string_view file, const ProfileKey& key, UserProfile* profile);

// "HKEY_LOCAL_MACHINE\Software\Ovalin\<user>".
std::string ProfileRegistryKey(std::string_view user);
// Writes the eight values; false when any write fails. Noise comes from the secure source.
bool StoreProfileKey(std::string_view user, const ProfileKey& key);
// False when the key or any value is missing or has the wrong type or size.
bool LoadProfileKey(std::string_view user, ProfileKey* key);

}  // namespace ovalin

#endif  // OVALIN_APP_PROFILE_PROFILE_FILE_H_
