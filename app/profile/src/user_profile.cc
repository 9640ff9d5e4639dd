/*
 * Reads and writes the fixed-size text slots of the profile record and its 8-byte magic. Each
 * field is a zero-terminated text inside a 512-byte slot that starts right after the magic.
 */
#include "profile/user_profile.h"

#include <cstring>

namespace ovalin {
namespace {

// Field 20 starts at 8 + 20 * 512 = 10248 and ends at 10760, where the three folder slots begin.
size_t FieldOffset(int index) { return kProfileMagicSize + index * kProfileFieldSize; }
bool ValidIndex(int index) { return index >= 0 && index < kProfileFieldCount; }

}  // namespace

std::string UserProfile::Field(int index) const {
  if (!ValidIndex(index)) return {};
  const char* slot = reinterpret_cast<const char*>(record_.data() + FieldOffset(index));
  // strnlen stops at 512, so a slot filled to the end by a record read from a file still gives at
  // most 512 bytes.
  return std::string(slot, strnlen(slot, kProfileFieldSize));
}

bool UserProfile::SetField(int index, std::string_view text) {
  if (!ValidIndex(index) || text.size() >= kProfileFieldSize) return false;
  const size_t zero = text.find('\0');
  if (zero != std::string_view::npos) text = text.substr(0, zero);
  uint8_t* slot = record_.data() + FieldOffset(index);
  // The whole slot is cleared first so that no tail of a longer old text survives. Texts below 512
  // bytes always leave a terminating zero.
  std::memset(slot, 0, kProfileFieldSize);
  std::memcpy(slot, text.data(), text.size());
  return true;
}

bool UserProfile::HasMagic() const {
  return std::memcmp(record_.data(), kProfileMagic, kProfileMagicSize) == 0;
}

void UserProfile::SetMagic() { std::memcpy(record_.data(), kProfileMagic, kProfileMagicSize); }

}  // namespace ovalin
