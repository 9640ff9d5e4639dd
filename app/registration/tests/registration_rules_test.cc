/*
 * Tests the registration rules: validation collects every failing message in order, the introducer
 * id is chosen from the typed value or the file text, the record picks its fields, and the lists
 * have their sizes.
 */
#include "registration/registration_rules.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace ovalin {
namespace {

const std::string kLength = "文字数が制限を超えています。\n";
const std::string kCaret = "文字に ^ は使用できません。\n";
const std::string kMail = "メールアドレスが不正です。\n";

// Starts from a valid mail so each case trips only what it sets; a kFieldMail entry in the map
// replaces it because it is written afterwards.
UserProfile Profile(const std::map<int, std::string>& fields) {
  UserProfile p;
  p.SetField(kFieldMail, "user@example.jp");
  for (const auto& [field, text] : fields) p.SetField(field, text);
  return p;
}

TEST(RegistrationRulesTest, ValidationGathersEveryMessageInOrder) {
  struct Case {
    const char* what;
    std::map<int, std::string> fields;
    std::string messages;
  };
  // Limits are probed on both sides: 120 + 8 = 128 mail bytes pass and 129 fail. In "all three",
  // "a^b" trips both the caret and the mail check, and the 200-byte address trips the length
  // check, giving length, caret, mail.
  const Case kCases[] = {
      {"plain", {}, ""},
      {"mail of 128 bytes", {{kFieldMail, std::string(120, 'a') + "@b.co.jp"}}, ""},
      {"mail of 129 bytes", {{kFieldMail, std::string(121, 'a') + "@b.co.jp"}}, kLength},
      {"family name of 33 and no dot",
       {{kFieldFamilyName, std::string(33, 'f')}, {kFieldMail, "user@example"}},
       kLength + kMail},
      {"given name of 32", {{kFieldGivenName, std::string(32, 'g')}}, ""},
      {"postal 8 + 8", {{kFieldPostal1, "12345678"}, {kFieldPostal2, "12345678"}}, ""},
      {"postal 8 + 9", {{kFieldPostal1, "12345678"}, {kFieldPostal2, "123456789"}}, kLength},
      {"phone 5 + 5 + 5", {{kFieldPhone1, "12345"}, {kFieldPhone2, "12345"}, {kFieldPhone3, "12345"}}, ""},
      {"phone 5 + 5 + 6", {{kFieldPhone1, "12345"}, {kFieldPhone2, "12345"}, {kFieldPhone3, "123456"}},
       kLength},
      {"address 2 of 129", {{kFieldAddress2, std::string(129, 'x')}}, kLength},
      {"caret in the mail", {{kFieldMail, "a^b@example.jp"}}, kCaret},
      {"caret in a phone part", {{kFieldPhone2, "1^2"}}, kCaret},
      {"caret in the introducer", {{kFieldIntroducer, "12^3"}}, kCaret},
      {"empty mail", {{kFieldMail, ""}}, kMail},
      {"no at", {{kFieldMail, "user.example.jp"}}, kMail},
      {"blank in the mail", {{kFieldMail, "us er@example.jp"}}, kMail},
      {"full-width blank in the mail", {{kFieldMail, "us\x81\x40r@example.jp"}}, kMail},
      {"all three", {{kFieldMail, "a^b"}, {kFieldAddress2, std::string(200, 'x')}}, kLength + kCaret + kMail},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(ValidateRegistration(Profile(c.fields)), c.messages) << c.what;
  }
}

TEST(RegistrationRulesTest, TheIntroducerId) {
  struct Case {
    const char* typed;
    const char* file;
    std::string chosen;
  };
  // An empty typed value falls back to the file; CR before LF is stripped; "\r\n" alone leaves an
  // empty line and so "0".
  const Case kCases[] = {
      {"", "", "0"},
      {"", "12345\n", "12345"},
      {"", "12345\r\n99\n", "12345"},   // CR goes too
      {"", "12345", "12345"},
      {"777", "12345\n", "777"},        // the form's value first
      {"", "12^34\n", "0"},             // would break the record into more fields
      {"", "\r\n", "0"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(ChooseIntroducer(c.typed, c.file), c.chosen) << c.typed << "|" << c.file;
  }
  // 100 digits are cut to kIntroducerMax, 64 bytes.
  EXPECT_EQ(ChooseIntroducer("", std::string(100, '7') + "\n"), std::string(kIntroducerMax, '7'));
}

TEST(RegistrationRulesTest, TheRecordHasNineteenFieldsAndEndsWithTheIntroducer) {
  UserProfile p;
  for (int f = 0; f < kProfileFieldCount; ++f) p.SetField(f, "f" + std::to_string(f));
  // Fields 10, 11 and 12 do not appear between f9 and f13.
  EXPECT_EQ(BuildRegistrationRecord(p, "0"),
            "f0^f1^f2^f3^f4^f5^f6^f7^f8^f9^f13^f14^f15^f16^f17^f18^f19^f20^0");
  UserProfile empty;
  // An empty profile gives 18 empty fields, each followed by "^", and ChooseIntroducer("", "")
  // yields "0".
  EXPECT_EQ(BuildRegistrationRecord(empty, ChooseIntroducer("", "")), std::string(18, '^') + "0");
}

TEST(RegistrationRulesTest, TheListsAreComplete) {
  EXPECT_EQ(GenreNames().size(), 20u);
  EXPECT_EQ(GenreNames().front(), "映画");
  EXPECT_EQ(GenreNames().back(), "習い事･資格");
  ASSERT_EQ(PrefectureNames().size(), 47u);
  // Indices 30 and 31 pin the list's order at that point.
  EXPECT_EQ(PrefectureNames()[30], "島根県");
  EXPECT_EQ(PrefectureNames()[31], "鳥取県");
}

}  // namespace
}  // namespace ovalin
