// The registration form's rules without the form: its lists, the checks of the typed data, the
// introducer id, and the record sent to the service. Texts are UTF-8 here; the profile and
// the record hold system text (CP932), so lengths are counted in CP932 bytes.
#ifndef OVALIN_APP_REGISTRATION_REGISTRATION_RULES_H_
#define OVALIN_APP_REGISTRATION_REGISTRATION_RULES_H_

#include <string>
#include <string_view>
#include <vector>

#include "profile/user_profile.h"

namespace ovalin {

inline constexpr char kFixedUserName[] = "Default";
inline constexpr char kFixedPassword[] = "Lnrbjbno";
// Longer introducer ids are cut: the service's ids are short digits.
inline constexpr size_t kIntroducerMax = 64;

const std::vector<std::string>& GenreNames();       // 20, in form order
const std::vector<std::string>& PrefectureNames();  // 47, in form order
inline constexpr int kFirstBirthYear = 1920;
inline constexpr int kLastBirthYear = 2010;

// The checks of a confirmed form, on the profile the form was copied into. All failing
// messages in their order, joined; "" when the data passes.
std::string ValidateRegistration(const UserProfile& profile);

// The introducer id to send: the form's value when not empty, else the first line of the
// "introducer.id" text (CR and LF removed), else "0". A value holding "^" is not used; a long
// one is cut to kIntroducerMax bytes.
std::string ChooseIntroducer(std::string_view typed, std::string_view file_text);

// Fields 0..9, 13..20 and the introducer joined by "^".
std::string BuildRegistrationRecord(const UserProfile& profile, std::string_view introducer);

}  // namespace ovalin

#endif  // OVALIN_APP_REGISTRATION_REGISTRATION_RULES_H_
