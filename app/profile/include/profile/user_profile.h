// The user profile: one fixed 11540-byte record (the magic "DATADATA", 21 text fields of 512
// bytes each, three folder slots of 260 bytes), the form in which it is enciphered on disk.
#ifndef OVALIN_APP_PROFILE_USER_PROFILE_H_
#define OVALIN_APP_PROFILE_USER_PROFILE_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ovalin {

inline constexpr char kProfileMagic[] = "DATADATA";  // stored without its terminator
inline constexpr size_t kProfileMagicSize = 8;
inline constexpr int kProfileFieldCount = 21;
inline constexpr size_t kProfileFieldSize = 512;
inline constexpr size_t kProfilePathSize = 260;
inline constexpr size_t kProfileRecordSize =
    kProfileMagicSize + kProfileFieldCount * kProfileFieldSize + 3 * kProfilePathSize;
static_assert(kProfileRecordSize == 11540);

// Field numbers; the registration form fills them.
enum ProfileField : int {
  kFieldUserName = 0,
  kFieldPassword = 1,
  kFieldMail = 2,
  kFieldSex = 3,
  kFieldBirthYear = 4,
  kFieldBirthMonth = 5,
  kFieldBirthDay = 6,
  kFieldPrefecture = 7,
  kFieldHtmlMail = 8,
  kFieldGenres = 9,
  kFieldIntroducer = 10,
  kFieldSavePassword = 11,
  kFieldClientId = 12,
  kFieldFamilyName = 13,
  kFieldGivenName = 14,
  kFieldPostal1 = 15,
  kFieldPostal2 = 16,
  kFieldAddress2 = 17,
  kFieldPhone1 = 18,
  kFieldPhone2 = 19,
  kFieldPhone3 = 20,
};

class UserProfile {
 public:
  using Record = std::array<uint8_t, kProfileRecordSize>;

  UserProfile() { record_.fill(0); }

  // "" for an index outside 0..20.
  std::string Field(int index) const;
  // Refused (the field keeps its value) for an index outside 0..20 or a text of 512 bytes or
  // more. A text is cut at an embedded zero byte, as the stored slot would cut it.
  bool SetField(int index, std::string_view text);

  bool HasMagic() const;
  void SetMagic();

  const Record& record() const { return record_; }
  Record& record() { return record_; }

 private:
  Record record_;
};

}  // namespace ovalin

#endif  // OVALIN_APP_PROFILE_USER_PROFILE_H_
