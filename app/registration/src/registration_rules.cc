/*
 * Applies the registration form's rules to a UserProfile: the fixed genre and prefecture lists,
 * the checks that gather error messages, the choice of introducer id, and the "^"-joined record
 * sent to the service. Lengths are byte counts of the stored text. A "^" inside any field would
 * split the record into extra fields, which is why validation refuses it.
 */
#include "registration/registration_rules.h"

#include "platform/text.h"

namespace ovalin {
namespace {

// Fields held in CP932: their byte counts are the service's limits.
size_t Bytes(const UserProfile& p, int field) { return p.Field(field).size(); }

bool HasCaret(const UserProfile& p, std::initializer_list<int> fields) {
  for (int f : fields) {
    if (p.Field(f).find('^') != std::string::npos) return true;
  }
  return false;
}

}  // namespace

// The list is built once, on the first call; its positions follow the form, so entries must not be
// reordered.
const std::vector<std::string>& GenreNames() {
  static const std::vector<std::string> kNames = {
      "映画", "音楽", "旅行･レジャー", "家電製品", "ｺﾝﾋﾟｭｰﾀ･ｲﾝﾀｰﾈｯﾄ", "ゲーム", "車･ｵｰﾄﾊﾞｲ",
      "スポーツ", "グルメ", "ﾌｧｯｼｮﾝ･化粧品", "本･雑誌", "ﾋﾞｼﾞﾈｽ･ﾆｭｰｽ", "マネー･保険",
      "ｴﾝﾀｰﾃｲﾝﾒﾝﾄ", "ｼｮｯﾋﾟﾝｸﾞ･ｵ-ｸｼｮﾝ", "雑貨･生活", "結婚･育児", "占い･懸賞", "健康関連",
      "習い事･資格"};
  return kNames;
}

const std::vector<std::string>& PrefectureNames() {
  static const std::vector<std::string> kNames = {
      "北海道", "青森県", "岩手県", "宮城県", "秋田県", "山形県", "福島県", "茨城県",
      "栃木県", "群馬県", "埼玉県", "千葉県", "東京都", "神奈川県", "新潟県", "富山県",
      "石川県", "福井県", "山梨県", "長野県", "岐阜県", "静岡県", "愛知県", "三重県",
      "滋賀県", "京都府", "大阪府", "兵庫県", "奈良県", "和歌山県", "島根県", "鳥取県",
      "岡山県", "広島県", "山口県", "徳島県", "香川県", "愛媛県", "高知県", "福岡県",
      "佐賀県", "長崎県", "熊本県", "大分県", "宮崎県", "鹿児島県", "沖縄県"};
  return kNames;
}

std::string ValidateRegistration(const UserProfile& p) {
  std::string messages;
  // Postal parts may total 16 bytes but phone parts only 15: 5 + 5 + 5 passes, 5 + 5 + 6 fails.
  if (Bytes(p, kFieldMail) > 128 || Bytes(p, kFieldFamilyName) > 32 ||
      Bytes(p, kFieldGivenName) > 32 || Bytes(p, kFieldPostal1) + Bytes(p, kFieldPostal2) > 16 ||
      Bytes(p, kFieldAddress2) > 128 ||
      Bytes(p, kFieldPhone1) + Bytes(p, kFieldPhone2) + Bytes(p, kFieldPhone3) >= 16) {
    messages += "文字数が制限を超えています。\n";
  }
  if (HasCaret(p, {kFieldMail, kFieldFamilyName, kFieldGivenName, kFieldPostal1, kFieldPostal2,
                   kFieldAddress2, kFieldPhone1, kFieldPhone2, kFieldPhone3, kFieldIntroducer})) {
    messages += "文字に ^ は使用できません。\n";
  }
  const std::string mail = p.Field(kFieldMail);
  if (mail.empty() || mail.find('@') == std::string::npos ||
      mail.find('.') == std::string::npos || mail.find(' ') != std::string::npos ||
      mail.find('\t') != std::string::npos || mail.find("\x81\x40") != std::string::npos) {
    messages += "メールアドレスが不正です。\n";
  }
  // Each message appears at most once, always in the order length, caret, mail.
  return messages;
}

std::string ChooseIntroducer(std::string_view typed, std::string_view file_text) {
  auto usable = [](std::string_view id) {
    return !id.empty() && id.find('^') == std::string_view::npos;
  };
  std::string id(typed);
  if (id.empty()) {
    // With no '\n', find returns npos and substr keeps the whole text as the line.
    std::string_view line = file_text.substr(0, file_text.find('\n'));
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    id = std::string(line);
  }
  // The cut comes before the caret check, so a '^' past byte 64 is dropped with the tail and the
  // id is still used.
  if (id.size() > kIntroducerMax) id.resize(kIntroducerMax);
  return usable(id) ? id : "0";
}

std::string BuildRegistrationRecord(const UserProfile& p, std::string_view introducer) {
  std::string record;
  // Fields 10..12 are skipped; 18 fields each followed by "^", plus the introducer, make 19.
  for (int f = 0; f <= 9; ++f) record += p.Field(f) + "^";
  for (int f = 13; f <= 20; ++f) record += p.Field(f) + "^";
  record += introducer;
  return record;
}

}  // namespace ovalin
