/*
 * Converts between a JSON item description and the writer's ItemFields, in both directions.
 * Reading runs ItemFromJson, then ReadItem, which walks the keys with small readers. Each reader
 * throws a JsonError that carries a dotted path such as "menus[2].state", and ItemFromJson turns
 * it into error text. Texts become code page 932 on reading and go back to UTF-8 lossily on
 * writing, so showing never fails on a text. BlobToJson decodes the blob twice: ReadItemFields
 * gives the description, and QB7ItemData gives the header cipher and the "status" values. The Name
 * tables map named values both ways.
 */
#include "item_json.h"

#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <limits>
#include <string_view>
#include <vector>

#include "platform/text.h"
#include "store/item_data.h"

namespace qb7item {
namespace {

using nlohmann::ordered_json;
using namespace qb7data;  // NOLINT: the format's names

// Reading fails by throwing this; ItemFromJson turns it into its error text.
struct JsonError {
  // Always "where: what", as Throw builds it.
  std::string message;
};

// Top-level readers pass an empty `where`, so their messages start with a dot. For example, a
// non-text title gives ".title: expected a text".
[[noreturn]] void Throw(const std::string& where, const std::string& what) {
  throw JsonError{where + ": " + what};
}

// Only JSON integers pass, so 3.0 is rejected. Unsigned values are checked only against the
// maximum, and signed ones against both ends. For example, Number<uint16_t> gives 70000 "out of
// range" through the first branch and -1 through the second.
template <class T>
T Number(const ordered_json& j, const std::string& where) {
  if (!j.is_number_integer()) Throw(where, "expected a whole number");
  if (j.is_number_unsigned()) {
    const auto v = j.get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<T>::max())) Throw(where, "out of range");
    return static_cast<T>(v);
  }
  const auto v = j.get<int64_t>();
  if (v < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
      (v > 0 && static_cast<uint64_t>(v) > static_cast<uint64_t>(std::numeric_limits<T>::max()))) {
    Throw(where, "out of range");
  }
  return static_cast<T>(v);
}

// Only a missing key gives the fallback. A null value is not an integer, so it throws.
template <class T>
T NumberOr(const ordered_json& object, const char* key, T fallback, const std::string& where) {
  const auto it = object.find(key);
  return it == object.end() ? fallback : Number<T>(*it, where + "." + key);
}

// Fails on non-strings and on any character that code page 932 lacks.
std::string Text(const ordered_json& j, const std::string& where) {
  if (!j.is_string()) Throw(where, "expected a text");
  std::string cp932;
  if (!platform::Utf8ToCp932(j.get<std::string>(), &cp932)) {
    Throw(where, "has a character that code page 932 cannot carry");
  }
  return cp932;
}

// A missing key reads as an empty text.
std::string TextOr(const ordered_json& object, const char* key, const std::string& where) {
  const auto it = object.find(key);
  return it == object.end() ? std::string() : Text(*it, where + "." + key);
}

// A missing key gives the fallback. Present values must be real booleans, so 0 and "true" are
// rejected.
bool BoolOr(const ordered_json& object, const char* key, bool fallback, const std::string& where) {
  const auto it = object.find(key);
  if (it == object.end()) return fallback;
  if (!it->is_boolean()) Throw(where + "." + key, "expected true or false");
  return it->get<bool>();
}

// A missing key yields a reference to a function-static empty array. Callers can then loop without
// checking, and the reference outlives the call.
const ordered_json& ArrayOr(const ordered_json& object, const char* key,
                            const std::string& where) {
  static const ordered_json kEmpty = ordered_json::array();
  const auto it = object.find(key);
  if (it == object.end()) return kEmpty;
  if (!it->is_array()) Throw(where + "." + key, "expected a list");
  return *it;
}

void RequireObject(const ordered_json& j, const std::string& where) {
  if (!j.is_object()) Throw(where, "expected an object");
}

// A misspelt key would otherwise be dropped without a word.
void RejectUnknownKeys(const ordered_json& j, std::initializer_list<std::string_view> known) {
  // Runs only on the top-level object. Nested objects such as info, actions, menus and schedules
  // do not reject unknown keys. The bare key is used as the location, for example "titel: unknown
  // key".
  for (const auto& [key, value] : j.items()) {
    if (std::find(known.begin(), known.end(), key) == known.end()) Throw(key, "unknown key");
  }
}

// Inside a menu or schedule, "actions" is a list of plain numbers, each reported with a path like
// "menus[1].actions[0]".
std::vector<uint16_t> ActionList(const ordered_json& object, const std::string& where) {
  std::vector<uint16_t> out;
  const ordered_json& list = ArrayOr(object, "actions", where);
  for (size_t i = 0; i < list.size(); ++i) {
    out.push_back(Number<uint16_t>(list[i], where + ".actions[" + std::to_string(i) + "]"));
  }
  return out;
}

// A named value or its number.
struct Name {
  const char* name;
  uint16_t value;
};
// These tables serve both Named when reading and NameOf when showing.
constexpr Name kItemStates[] = {
    {"normal", kStateNormal}, {"update-needed", kStateUpdateNeeded}, {"expired", kStateExpired}};
constexpr Name kMenuStates[] = {{"enabled", kMenuEnabled},
                                {"disabled", kMenuDisabled},
                                {"greyed", kMenuGreyed},
                                {"separator", kMenuSeparator}};

// A missing key gives 0. A string must equal a table name exactly, so "greyed" gives kMenuGreyed
// and "Greyed" throws. Any number in range is taken as is, even one that no table entry names.
template <size_t N>
uint16_t Named(const ordered_json& object, const char* key, const Name (&names)[N],
               const std::string& where) {
  const auto it = object.find(key);
  if (it == object.end()) return 0;
  if (it->is_string()) {
    for (const Name& n : names) {
      if (it->get<std::string>() == n.name) return n.value;
    }
    Throw(where + "." + key, "unknown name \"" + it->get<std::string>() + "\"");
  }
  return Number<uint16_t>(*it, where + "." + key);
}

// Values the table lacks come out as bare numbers, so Named's numeric path reads them back
// unchanged.
template <size_t N>
ordered_json NameOf(uint16_t value, const Name (&names)[N]) {
  for (const Name& n : names) {
    if (n.value == value) return n.name;
  }
  return value;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The "flags" number is read first, then the two booleans OR their bits in. BlobToJson writes
// flags with those bits cleared and the booleans separately, so shown output reads back to the
// same flags.
void ReadInfo(const ordered_json& j, InfoRecord* info) {
  const std::string where = "info";
  RequireObject(j, where);
  info->state = Named(j, "state", kItemStates, where);
  info->flags = NumberOr<uint16_t>(j, "flags", 0, where);
  if (BoolOr(j, "no_save", false, where)) info->flags |= kInfoFlagNoSave;
  if (BoolOr(j, "no_update", false, where)) info->flags |= kInfoFlagNoUpdate;
  info->expiry = NumberOr<uint32_t>(j, "expiry", 0, where);
  info->value68 = NumberOr<uint16_t>(j, "value68", 0, where);
  info->value70 = NumberOr<uint16_t>(j, "value70", 0, where);
  info->value76 = NumberOr<uint16_t>(j, "value76", 0, where);
  info->value78 = NumberOr<uint16_t>(j, "value78", 0, where);
  const auto bytes = j.find("bytes");
  if (bytes != j.end()) {
    // The length must be exactly two digits per byte. When "bytes" is absent, the field stays as
    // the reset item holds it.
    if (!bytes->is_string() || bytes->get<std::string>().size() != 2 * kInfoBytesSize) {
      Throw(where + ".bytes", "expected 128 hexadecimal digits");
    }
    const std::string hex = bytes->get<std::string>();
    for (size_t i = 0; i < kInfoBytesSize; ++i) {
      const int hi = HexDigit(hex[2 * i]);
      const int lo = HexDigit(hex[2 * i + 1]);
      if (hi < 0 || lo < 0) Throw(where + ".bytes", "expected 128 hexadecimal digits");
      // High digit then low digit, so "7f" becomes 0x7f.
      info->bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
  }
}

void ReadItem(const ordered_json& j, qb7writer::ItemFields* item,
              qb7writer::WriteOptions* options) {
  RequireObject(j, "the description");
  RejectUnknownKeys(j, {"identifiers", "info", "description", "service_url", "title", "picture_url",
                        "category", "keywords", "actions", "menus", "schedules", "ciphers",
                        "status"});  // "status" is printed by show and ignored on reading
  // Missing slots get kEmptyIdentifier. More than kIdentifierCount entries are rejected.
  const ordered_json& ids = ArrayOr(j, "identifiers", "");
  if (ids.size() > kIdentifierCount) Throw("identifiers", "at most three");
  for (size_t i = 0; i < kIdentifierCount; ++i) {
    const std::string where = "identifiers[" + std::to_string(i) + "]";
    item->identifiers[i] = i < ids.size() ? Text(ids[i], where) : std::string(kEmptyIdentifier);
    // The length is checked after conversion, so it counts code page 932 bytes, not UTF-8
    // characters.
    if (item->identifiers[i].size() != kIdentifierSize) Throw(where, "must be 32 characters");
  }

  const auto info = j.find("info");
  // There are three cases. An absent "info" gives has_info true with the default record, null
  // gives has_info false, and an object is read in.
  item->has_info = info == j.end() || !info->is_null();
  if (info != j.end() && !info->is_null()) ReadInfo(*info, &item->info);

  // The description flag defaults to true when the key is absent.
  item->has_description = BoolOr(j, "description", true, "");
  item->service_url = TextOr(j, "service_url", "");
  item->title = TextOr(j, "title", "");
  item->picture_url = TextOr(j, "picture_url", "");
  item->category = TextOr(j, "category", "");
  std::vector<std::string> keywords;
  const ordered_json& list = ArrayOr(j, "keywords", "");
  for (size_t i = 0; i < list.size(); ++i) {
    const std::string where = "keywords[" + std::to_string(i) + "]";
    keywords.push_back(Text(list[i], where));
    // SplitKeywords cuts the joined text at each '|' when showing, so a bar inside a keyword would
    // come back as two keywords.
    if (keywords.back().find('|') != std::string::npos) Throw(where, "may not hold \"|\"");
  }
  item->keywords = qb7writer::JoinKeywords(keywords);

  const ordered_json& actions = ArrayOr(j, "actions", "");
  for (size_t i = 0; i < actions.size(); ++i) {
    const std::string where = "actions[" + std::to_string(i) + "]";
    const ordered_json& a = actions[i];
    RequireObject(a, where);
    qb7writer::ActionFields fields;
    fields.number = NumberOr<uint16_t>(a, "number", 0, where);
    fields.command = TextOr(a, "command", where);
    fields.cookie = TextOr(a, "cookie", where);
    fields.note = TextOr(a, "note", where);
    fields.value2 = NumberOr<uint16_t>(a, "value2", 0, where);
    fields.value4 = NumberOr<uint16_t>(a, "value4", 0, where);
    fields.value12 = NumberOr<uint32_t>(a, "value12", 0, where);
    item->actions.push_back(std::move(fields));
  }

  const ordered_json& menus = ArrayOr(j, "menus", "");
  for (size_t i = 0; i < menus.size(); ++i) {
    const std::string where = "menus[" + std::to_string(i) + "]";
    const ordered_json& m = menus[i];
    RequireObject(m, where);
    qb7writer::MenuFields fields;
    fields.number = NumberOr<uint16_t>(m, "number", 0, where);
    fields.caption = TextOr(m, "caption", where);
    fields.parent = NumberOr<uint16_t>(m, "parent", 0, where);
    fields.state = Named(m, "state", kMenuStates, where);
    // A menu's platform defaults to kPlatformAny. Its other numbers default to 0.
    fields.platform = NumberOr<uint16_t>(m, "platform", kPlatformAny, where);
    const ordered_json& extra = ArrayOr(m, "extra", where);
    // There can be no more values than fields.extra holds. Positions not listed keep their
    // default.
    if (extra.size() > fields.extra.size()) Throw(where + ".extra", "at most three values");
    for (size_t e = 0; e < extra.size(); ++e) {
      fields.extra[e] = Number<uint16_t>(extra[e], where + ".extra[" + std::to_string(e) + "]");
    }
    fields.actions = ActionList(m, where);
    item->menus.push_back(std::move(fields));
  }

  const ordered_json& schedules = ArrayOr(j, "schedules", "");
  for (size_t i = 0; i < schedules.size(); ++i) {
    const std::string where = "schedules[" + std::to_string(i) + "]";
    const ordered_json& s = schedules[i];
    RequireObject(s, where);
    qb7writer::ScheduleFields fields;
    fields.number = NumberOr<uint16_t>(s, "number", 0, where);
    fields.kind = NumberOr<uint16_t>(s, "kind", 0, where);
    fields.value = NumberOr<int32_t>(s, "value", 0, where);
    fields.value10 = NumberOr<uint16_t>(s, "value10", 0, where);
    fields.actions = ActionList(s, where);
    item->schedules.push_back(std::move(fields));
  }

  // Only the keys that are given override the options. The values the caller passed in act as
  // defaults, and `options` is never reset here.
  const auto ciphers = j.find("ciphers");
  if (ciphers != j.end()) {
    RequireObject(*ciphers, "ciphers");
    options->header_cipher =
        NumberOr<uint16_t>(*ciphers, "header", options->header_cipher, "ciphers");
    options->trunk_cipher = NumberOr<uint16_t>(*ciphers, "trunks", options->trunk_cipher, "ciphers");
  }
}

std::string Utf8(const std::string& cp932) { return platform::Cp932ToUtf8Lossy(cp932); }

// Empty text gives no keywords. Otherwise "a||b" gives ["a","","b"], and "a|" gives ["a",""],
// because after the last bar start is 2 and substr(2) is empty.
std::vector<std::string> SplitKeywords(const std::string& text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  size_t start = 0;
  for (;;) {
    const size_t bar = text.find('|', start);
    out.push_back(text.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  return out;
}

}  // namespace

// The item is cleared before reading and again on failure, so the caller never receives a partly
// read description. nlohmann exceptions, such as a failed get, are caught too. `error` may be
// null.
bool ItemFromJson(const ordered_json& json, qb7writer::ItemFields* item,
                  qb7writer::WriteOptions* options, std::string* error) {
  *item = {};
  try {
    ReadItem(json, item, options);
    return true;
  } catch (const JsonError& e) {
    if (error) *error = e.message;
  } catch (const nlohmann::json::exception& e) {
    if (error) *error = e.what();
  }
  *item = {};
  return false;
}

// Both decodings must succeed. `json` is assigned only at the end, so on failure the caller's
// value is untouched.
bool BlobToJson(const uint8_t* blob, size_t length, int64_t now, ordered_json* json,
                std::string* error) {
  qb7writer::ItemFields item;
  if (!qb7writer::ReadItemFields(blob, length, &item, error)) return false;
  QB7ItemData data;
  if (!data.Open(blob, length)) {
    if (error) *error = "the item data does not decode";
    return false;
  }
  ordered_json j;
  // Always three identifiers, including empty ones, so reading them back fills every slot.
  j["identifiers"] = {item.identifiers[0], item.identifiers[1], item.identifiers[2]};
  if (item.has_info) {
    ordered_json info;
    info["state"] = NameOf(item.info.state, kItemStates);
    info["no_save"] = (item.info.flags & kInfoFlagNoSave) != 0;
    info["no_update"] = (item.info.flags & kInfoFlagNoUpdate) != 0;
    // The flags are written without the two bits that no_save and no_update already show.
    info["flags"] = item.info.flags & ~(kInfoFlagNoSave | kInfoFlagNoUpdate);
    info["expiry"] = item.info.expiry;
    info["value68"] = item.info.value68;
    info["value70"] = item.info.value70;
    info["value76"] = item.info.value76;
    info["value78"] = item.info.value78;
    std::string hex;
    bool any = false;
    for (uint8_t b : item.info.bytes) {
      char digits[3];
      std::snprintf(digits, sizeof digits, "%02x", b);
      hex += digits;
      any = any || b != 0;
    }
    // "bytes" is written only when at least one byte is nonzero.
    if (any) info["bytes"] = hex;
    j["info"] = info;
  } else {
    j["info"] = nullptr;
  }
  j["description"] = item.has_description;
  j["title"] = Utf8(item.title);
  j["service_url"] = Utf8(item.service_url);
  j["picture_url"] = Utf8(item.picture_url);
  j["category"] = Utf8(item.category);
  ordered_json keywords = ordered_json::array();
  for (const std::string& k : SplitKeywords(item.keywords)) keywords.push_back(Utf8(k));
  j["keywords"] = keywords;
  ordered_json actions = ordered_json::array();
  for (const auto& a : item.actions) {
    actions.push_back({{"number", a.number},
                       {"command", Utf8(a.command)},
                       {"cookie", Utf8(a.cookie)},
                       {"note", Utf8(a.note)},
                       {"value2", a.value2},
                       {"value4", a.value4},
                       {"value12", a.value12}});
  }
  j["actions"] = actions;
  ordered_json menus = ordered_json::array();
  for (const auto& m : item.menus) {
    menus.push_back({{"number", m.number},
                     {"caption", Utf8(m.caption)},
                     {"parent", m.parent},
                     {"state", NameOf(m.state, kMenuStates)},
                     {"platform", m.platform},
                     {"extra", m.extra},
                     {"actions", m.actions}});
  }
  j["menus"] = menus;
  ordered_json schedules = ordered_json::array();
  for (const auto& s : item.schedules) {
    schedules.push_back({{"number", s.number},
                         {"kind", s.kind},
                         {"value", s.value},
                         {"value10", s.value10},
                         {"actions", s.actions}});
  }
  j["schedules"] = schedules;
  const auto& table = data.header()->trunk_table();
  // Only the first trunk's cipher is shown. A blob with no trunks shows kCipherDesCbc.
  j["ciphers"] = {{"header", data.header()->header().encrypt_id},
                  {"trunks", table.empty() ? uint16_t{kCipherDesCbc} : table.front().cipher_id}};
  // These values depend on `now`. ReadItem accepts the "status" key but never reads it.
  j["status"] = {{"length", length},
                 {"may_be_used", data.MayBeUsed(now)},
                 {"expired", data.Expired(now)},
                 {"update_needed", data.UpdateNeeded()},
                 {"saving_allowed", data.SavingAllowed()},
                 {"updating_allowed", data.UpdatingAllowed()}};
  *json = std::move(j);
  return true;
}

}  // namespace qb7item
