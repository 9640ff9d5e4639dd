// Protected settings values: a secret text (a dial-up password, for instance) kept in a profile
// file enciphered with the QB7Cryptogram plug-in under three fresh random keys.
//
// The keys are written as "Time Data1", "Time Data2" and "Time Data3" in `keys_section`; the
// value under [section] key is the enciphered buffer written as letter pairs. Needs an
// initialised plug-in core that can make a "QB7Cryptogram" object.
#ifndef OVALIN_PLUGIN_PROTECTED_VALUE_H_
#define OVALIN_PLUGIN_PROTECTED_VALUE_H_

#include <string>
#include <string_view>

namespace qb7 {

// False when the cipher object cannot be made or the file cannot be written.
bool WriteProtectedProfileString(std::string_view ini_path, std::string_view keys_section,
                                 std::string_view section, std::string_view key,
                                 std::string_view value);

// The stored text, or `default_value` on any failure (missing keys or value, a damaged
// buffer, a stored length outside the buffer, no cipher object).
std::string GetProtectedProfileString(std::string_view ini_path, std::string_view keys_section,
                                      std::string_view section, std::string_view key,
                                      std::string_view default_value);

// The letter-pair form of a buffer: 'A' + low nibble, then 'A' + high nibble. Decoding maps any
// pair (c0, c1) to (c0 + 16 * c1 - 81) mod 256 and drops an odd last character; an empty text fails.
std::string EncodeLetterPairs(std::string_view bytes);
bool DecodeLetterPairs(std::string_view text, std::string* bytes);

}  // namespace qb7

#endif  // OVALIN_PLUGIN_PROTECTED_VALUE_H_
