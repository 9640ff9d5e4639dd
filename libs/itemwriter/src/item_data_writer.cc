/*
 * Builds item data blobs and reads them back. ItemLayout turns an ItemFields into numbered trunks
 * through a BlobBuilder. BlobBuilder enciphers each trunk, writes the header section with its
 * trunk table and a digest, and wraps the result in an unenciphered header and a closing digest
 * over everything before it. Trunk numbers start at 1 and follow the order of Reserve calls, so a
 * record that points forward reserves the numbers it names before those trunks are set, and 0
 * stands for no trunk. ReadItemFields reverses the layout through the store's reader, and
 * WriteItemPicture attaches a blob to a picture through the store's writer and accepts it only if
 * it reads back.
 */
#include "itemwriter/item_data_writer.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

#include "byteorder/byte_order.h"
#include "platform/file.h"
#include "platform/path.h"
#include "store/item_cipher.h"
#include "store/item_data.h"
#include "store/qb7_data.h"

namespace qb7writer {

using namespace qb7data;  // NOLINT: the format's names read better unqualified here

namespace {

// Stores the reason only when the caller gave a place for it, and always answers false so a caller
// can return the call directly.
bool Fail(std::string* error, std::string reason) {
  if (error) *error = std::move(reason);
  return false;
}

}  // namespace

bool Cp932ToEucJp(std::string_view cp932, std::string* euc) {
  // The output is built in a local string and moved in only on success, so every refusal leaves
  // euc empty rather than half converted.
  euc->clear();
  std::string out;
  for (size_t i = 0; i < cp932.size();) {
    const auto s1 = static_cast<uint8_t>(cp932[i]);
    // A NUL is refused.
    if (s1 == 0) return false;
    if (s1 < 0x80) {
      out.push_back(static_cast<char>(s1));
      ++i;
      continue;
    }
    // A lead byte in the last position has no trail byte, so the text is refused rather than read
    // past its end.
    if (i + 1 >= cp932.size()) return false;
    const auto s2 = static_cast<uint8_t>(cp932[i + 1]);
    // These are the Shift_JIS double-byte ranges; single-byte katakana (0xA1..0xDF) and leads from
    // 0xF0 fail here.
    const bool lead = (s1 >= 0x81 && s1 <= 0x9F) || (s1 >= 0xE0 && s1 <= 0xEF);
    const bool trail = s2 >= 0x40 && s2 <= 0xFC && s2 != 0x7F;
    if (!lead || !trail) return false;
    // Each lead byte covers two JIS rows, and subtracting 0x40 from leads 0xE0 and up closes the
    // gap after 0x9F. For 0x88 0x9F, j1 = (0x88 - 0x81) * 2 + 0x21 = 0x2F. Because the trail is at
    // least 0x9F, j1 becomes 0x30 and j2 = 0x21, giving EUC-JP 0xB0 0xA1.
    int j1 = ((s1 >= 0xE0 ? s1 - 0x40 : s1) - 0x81) * 2 + 0x21;
    int j2;
    if (s2 >= 0x9F) {
      ++j1;
      j2 = s2 - 0x7E;
    } else {
      // Trails below 0x9F belong to the odd row. Trails above 0x7F drop one more because 0x7F is
      // never a trail byte, so 0x7E maps to 0x5F and 0x80 to 0x60.
      j2 = s2 - 0x1F - (s2 > 0x7F ? 1 : 0);
    }
    // With the ranges accepted above, both values already fall in 0x21..0x7E: lead 0xEF with trail
    // 0xFC gives 0x7E and 0x7E.
    if (j1 < 0x21 || j1 > 0x7E || j2 < 0x21 || j2 > 0x7E) return false;
    // Setting the high bit of both JIS bytes is how EUC-JP stores row and cell.
    out.push_back(static_cast<char>(j1 + 0x80));
    out.push_back(static_cast<char>(j2 + 0x80));
    i += 2;
  }
  *euc = std::move(out);
  return true;
}

// Appends an unset trunk and answers the new count, so numbers are consecutive from 1; Build
// refuses more than 0xFFFF trunks.
uint16_t BlobBuilder::Reserve() {
  trunks_.emplace_back();
  return static_cast<uint16_t>(trunks_.size());
}

void BlobBuilder::Set(uint16_t number, uint16_t type, std::vector<uint8_t> data,
                      uint16_t cipher_id) {
  // `number - 1u` is unsigned, so number 0 becomes a huge index, and at() throws std::out_of_range
  // for it and for any number never reserved. A second Set on the same number replaces the first.
  Pending& t = trunks_.at(number - 1u);
  t.set = true;
  t.type = type;
  t.cipher_id = cipher_id;
  t.data = std::move(data);
}

uint16_t BlobBuilder::Add(uint16_t type, std::vector<uint8_t> data, uint16_t cipher_id) {
  const uint16_t number = Reserve();
  Set(number, type, std::move(data), cipher_id);
  return number;
}

uint16_t BlobBuilder::AddText(std::string_view stored_text, uint16_t cipher_id,
                              size_t max_piece) {
  // A zero piece size would never advance through the text, so it is raised to 1.
  if (max_piece == 0) max_piece = 1;
  std::vector<uint16_t> numbers;
  size_t at = 0;
  // All fragment numbers are reserved before any fragment is set, so each fragment can name the
  // next one. The do-while gives an empty text one fragment; 10000 bytes with max_piece 4096 give
  // fragments of 4096, 4096 and 1808 bytes.
  do {
    numbers.push_back(Reserve());
    at += std::min(max_piece, stored_text.size() - at);
  } while (at < stored_text.size());
  at = 0;
  for (size_t i = 0; i < numbers.size(); ++i) {
    const size_t piece = std::min(max_piece, stored_text.size() - at);
    std::vector<uint8_t> data(kTextPieceOffset + piece);
    byte_order::StoreBE16(data.data() + kTextPieceLengthOffset, static_cast<uint16_t>(piece));
    // The last fragment's next number is 0, which ends the chain.
    byte_order::StoreBE16(data.data() + kTextNextTrunk, i + 1 < numbers.size() ? numbers[i + 1] : 0);
    std::memcpy(data.data() + kTextPieceOffset, stored_text.data() + at, piece);
    Set(numbers[i], kTypeText, std::move(data), cipher_id);
    at += piece;
  }
  return numbers.front();
}

bool BlobBuilder::Build(uint16_t header_cipher, std::vector<uint8_t>* blob,
                        std::string* error) const {
  blob->clear();
  try {
    // The header's trunk count and every table index are 16 bits.
    if (trunks_.size() > 0xFFFF) return Fail(error, "too many trunks");
    // The trunk count goes into a copy of the header record, which leaves record_ untouched and
    // Build const.
    std::vector<uint8_t> section(record_.begin(), record_.end());
    byte_order::StoreBE16(section.data() + kTrunkCountOffset, static_cast<uint16_t>(trunks_.size()));
    std::vector<std::vector<uint8_t>> stored(trunks_.size());
    for (size_t k = 0; k < trunks_.size(); ++k) {
      const Pending& t = trunks_[k];
      if (!t.set) return Fail(error, "trunk " + std::to_string(k + 1) + " was never set");
      // A trunk's plaintext is its 2-byte big-endian type followed by its data, enciphered under
      // its own cipher id.
      std::vector<uint8_t> plain(kTrunkTypeSize + t.data.size());
      byte_order::StoreBE16(plain.data() + 0, t.type);
      std::copy(t.data.begin(), t.data.end(), plain.begin() + kTrunkTypeSize);
      // The stored length must fit the table entry's 16-bit length field.
      if (!Encipher(t.cipher_id, plain.data(), plain.size(), &stored[k]) ||
          stored[k].size() > 0xFFFF) {
        return Fail(error, "trunk " + std::to_string(k + 1) + " is too long");
      }
      section.resize(section.size() + kTrunkTableEntrySize);
      const size_t entry = section.size() - kTrunkTableEntrySize;
      // Each table entry carries the stored length and the cipher id, which a reader needs to
      // split and decipher the trunks that follow the header section.
      byte_order::StoreBE16(section.data() + entry, static_cast<uint16_t>(stored[k].size()));
      byte_order::StoreBE16(section.data() + entry + 2, t.cipher_id);
    }
    uint8_t digest[kDigestSize];
    // This digest covers only the trunk table, from just after the header record to the end of the
    // section.
    if (!Md5Digest(section.data() + kItemHeaderRecordSize,
                   section.size() - kItemHeaderRecordSize, digest)) {
      return Fail(error, "no MD5");
    }
    section.insert(section.end(), digest, digest + kDigestSize);
    std::vector<uint8_t> header_section;
    // The header record, the table and the table's digest are enciphered together under
    // header_cipher.
    if (!Encipher(header_cipher, section.data(), section.size(), &header_section)) {
      return Fail(error, "the header section is too long for its cipher");
    }

    // The total counts the plain header, the enciphered header section, every stored trunk and the
    // closing digest, and it must fit the 32-bit total length field.
    size_t total = kUnencHeaderSize + header_section.size() + kDigestSize;
    for (const auto& s : stored) total += s.size();
    if (total > 0xFFFFFFFFu) return Fail(error, "the blob is too long");
    std::vector<uint8_t> out(kUnencHeaderSize);
    // The plain header holds two magic bytes, the version, the header cipher id, a zero reserved
    // field, the header section length and the total length.
    out[0] = kMagicByte;
    out[1] = kMagicByte;
    byte_order::StoreBE16(out.data() + kVersionOffset, kVersion);
    byte_order::StoreBE16(out.data() + kHeaderCipherOffset, header_cipher);
    byte_order::StoreBE16(out.data() + kReservedOffset, 0);
    byte_order::StoreBE32(out.data() + kHeaderLengthOffset, static_cast<uint32_t>(header_section.size()));
    byte_order::StoreBE32(out.data() + kTotalLengthOffset, static_cast<uint32_t>(total));
    // Reserving the computed total means the appends below do not reallocate, and the final size
    // equals total.
    out.reserve(total);
    out.insert(out.end(), header_section.begin(), header_section.end());
    for (const auto& s : stored) out.insert(out.end(), s.begin(), s.end());
    // The closing digest covers every byte before it, the plain header included.
    if (!Md5Digest(out.data(), out.size(), digest)) return Fail(error, "no MD5");
    out.insert(out.end(), digest, digest + kDigestSize);
    *blob = std::move(out);
    return true;
  } catch (const std::bad_alloc&) {
    // Any allocation failure on the way answers false with a reason and leaves blob empty.
    blob->clear();
    return Fail(error, "out of memory");
  }
}

// The separator goes only between keywords: an empty list gives an empty string, and a "|" inside
// a keyword is kept as is.
std::string JoinKeywords(const std::vector<std::string>& keywords) {
  std::string out;
  for (size_t i = 0; i < keywords.size(); ++i) {
    if (i) out += '|';
    out += keywords[i];
  }
  return out;
}

namespace {

// Lays out one item with a BlobBuilder.
class ItemLayout {
 public:
  // Keeps references to options and error, so a layout must not outlive them; WriteItemData
  // creates one per call.
  ItemLayout(const WriteOptions& options, std::string* error)
      : options_(options), error_(error) {}

  // The system reads some texts only up to a limit; longer ones are refused rather than cut.
  bool Text(const std::string& cp932, const char* what, uint16_t* number,
            size_t limit = SIZE_MAX) {
    *number = 0;
    // An empty text sets no trunk and is written as number 0, which ReadItemFields reads back as
    // an empty text.
    if (cp932.empty()) return true;
    // The limit applies to the code page 932 bytes. The conversion keeps the length (one byte
    // stays one byte, a pair stays two), so the stored text has the same size.
    if (cp932.size() > limit) {
      return Fail(error_, std::string("the ") + what + " is longer than " + std::to_string(limit) +
                              " bytes");
    }
    std::string euc;
    if (!Cp932ToEucJp(cp932, &euc)) {
      return Fail(error_, std::string("the ") + what + " has a character that EUC-JP cannot carry");
    }
    *number = builder_.AddText(euc, options_.trunk_cipher, options_.max_piece);
    return true;
  }

  // Reference nodes for one list; answers the number of its first node (0 for an empty list).
  uint16_t RefList(const std::vector<uint16_t>& actions) {
    // Node numbers count across every list of the item, not trunk numbers. Each node links to the
    // next node of its own list, and the last node links to 0. After one earlier node, actions {5,
    // 7} become node 2 (next 3) and node 3 (next 0), and the call answers 2.
    const uint16_t first = actions.empty() ? 0 : static_cast<uint16_t>(refs_.size() + 1);
    for (size_t i = 0; i < actions.size(); ++i) {
      const auto number = static_cast<uint16_t>(refs_.size() + 1);
      refs_.push_back({number, actions[i],
                       static_cast<uint16_t>(i + 1 < actions.size() ? number + 1 : 0)});
    }
    return first;
  }

  bool Build(const ItemFields& item, std::vector<uint8_t>* blob) {
    auto& record = builder_.item_header_record();
    for (size_t i = 0; i < kIdentifierCount; ++i) {
      // Identifiers are copied as exactly 32 bytes with no terminator, so any other length is
      // refused.
      if (item.identifiers[i].size() != kIdentifierSize) {
        return Fail(error_, "identifier " + std::to_string(i + 1) + " is not 32 characters");
      }
      std::memcpy(record.data() + kIdentifiersOffset + i * kIdentifierSize,
                  item.identifiers[i].data(), kIdentifierSize);
    }
    const uint16_t cipher = options_.trunk_cipher;
    uint16_t info_number = 0;
    if (item.has_info) {
      const InfoRecord& info = item.info;
      std::vector<uint8_t> d(kInfoRecordSize);
      std::memcpy(d.data(), info.bytes.data(), kInfoBytesSize);
      byte_order::StoreBE16(d.data() + kInfoFlagsOffset, info.flags);
      byte_order::StoreBE16(d.data() + kInfoStateOffset, info.state);
      byte_order::StoreBE16(d.data() + kInfoValue68Offset, info.value68);
      byte_order::StoreBE16(d.data() + kInfoValue70Offset, info.value70);
      byte_order::StoreBE32(d.data() + kInfoExpiryOffset, info.expiry);
      byte_order::StoreBE16(d.data() + kInfoValue76Offset, info.value76);
      byte_order::StoreBE16(d.data() + kInfoValue78Offset, info.value78);
      info_number = builder_.Add(kTypeInfo, std::move(d), cipher);
    }
    uint16_t description_number = 0;
    // The description is laid out before the record's trunk numbers are written, and a failure
    // there stops before the blob is built.
    if (item.has_description && !Description(item, &description_number)) return false;
    // Both trunk numbers go into the header record big-endian, byte by byte, as 0 when absent.
    record[kInfoTrunkOffset] = static_cast<uint8_t>(info_number >> 8);
    record[kInfoTrunkOffset + 1] = static_cast<uint8_t>(info_number);
    record[kDescriptionTrunkOffset] = static_cast<uint8_t>(description_number >> 8);
    record[kDescriptionTrunkOffset + 1] = static_cast<uint8_t>(description_number);
    return builder_.Build(options_.header_cipher, blob, error_);
  }

 private:
  bool Description(const ItemFields& item, uint16_t* number) {
    const uint16_t cipher = options_.trunk_cipher;
    std::vector<uint8_t> d(kDescriptionRecordSize);
    uint16_t text = 0;
    const struct {
      const std::string& value;
      const char* what;
      size_t offset;
    } texts[] = {{item.service_url, "service URL", kDescServiceUrlTrunk},
                 {item.title, "title", kDescTitleTrunk},
                 {item.picture_url, "picture URL", kDescPictureUrlTrunk},
                 {item.category, "category", kDescCategoryTrunk},
                 {item.keywords, "keyword text", kDescKeywordsTrunk}};
    // Each text becomes a fragment chain now, so these fragments get lower numbers than the
    // description record, which is added last.
    for (const auto& t : texts) {
      if (!Text(t.value, t.what, &text)) return false;
      byte_order::StoreBE16(d.data() + t.offset, text);
    }

    // Actions: a chain of records, each followed by the fragments of its texts.
    std::vector<uint16_t> numbers(item.actions.size());
    // Every action record number is reserved first so each record can name the next one. The text
    // fragments of each action then get numbers after all the action records.
    for (auto& n : numbers) n = builder_.Reserve();
    for (size_t i = 0; i < item.actions.size(); ++i) {
      const ActionFields& a = item.actions[i];
      std::vector<uint8_t> r(kActionRecordSize);
      byte_order::StoreBE16(r.data() + kActionNumberOffset, a.number);
      byte_order::StoreBE16(r.data() + kActionValue2Offset, a.value2);
      byte_order::StoreBE16(r.data() + kActionValue4Offset, a.value4);
      byte_order::StoreBE32(r.data() + kActionValue12Offset, a.value12);
      if (!Text(a.command, "action command", &text, kTextLimit)) return false;
      byte_order::StoreBE16(r.data() + kActionCommandTrunk, text);
      if (!Text(a.cookie, "action cookie", &text, kShortTextLimit)) return false;
      byte_order::StoreBE16(r.data() + kActionCookieTrunk, text);
      if (!Text(a.note, "action note", &text, kShortTextLimit)) return false;
      byte_order::StoreBE16(r.data() + kActionNoteTrunk, text);
      // The last record's next number is 0; the same chain rule holds for menus, schedules and
      // reference nodes below.
      byte_order::StoreBE16(r.data() + kActionNextTrunk, i + 1 < numbers.size() ? numbers[i + 1] : 0);
      builder_.Set(numbers[i], kTypeAction, std::move(r), cipher);
    }
    byte_order::StoreBE16(d.data() + kDescActionTrunk, numbers.empty() ? 0 : numbers.front());

    numbers.assign(item.menus.size(), 0);
    for (auto& n : numbers) n = builder_.Reserve();
    for (size_t i = 0; i < item.menus.size(); ++i) {
      const MenuFields& m = item.menus[i];
      std::vector<uint8_t> r(kMenuRecordSize);
      byte_order::StoreBE16(r.data() + kMenuNumberOffset, m.number);
      if (!Text(m.caption, "menu caption", &text, kTextLimit)) return false;
      byte_order::StoreBE16(r.data() + kMenuCaptionTrunk, text);
      const uint16_t values[kMenuValueCount] = {m.parent,   m.state,    m.platform,
                                                m.extra[0], m.extra[1], m.extra[2]};
      for (size_t v = 0; v < kMenuValueCount; ++v) {
        byte_order::StoreBE16(r.data() + kMenuValuesOffset + 2 * v, values[v]);
      }
      // RefList appends to refs_, so menu reference nodes come before schedule reference nodes in
      // numbering.
      byte_order::StoreBE16(r.data() + kMenuFirstRefOffset, RefList(m.actions));
      byte_order::StoreBE16(r.data() + kMenuNextTrunk, i + 1 < numbers.size() ? numbers[i + 1] : 0);
      builder_.Set(numbers[i], kTypeMenu, std::move(r), cipher);
    }
    byte_order::StoreBE16(d.data() + kDescMenuTrunk, numbers.empty() ? 0 : numbers.front());

    numbers.assign(item.schedules.size(), 0);
    for (auto& n : numbers) n = builder_.Reserve();
    for (size_t i = 0; i < item.schedules.size(); ++i) {
      const ScheduleFields& s = item.schedules[i];
      std::vector<uint8_t> r(kScheduleRecordSize);
      byte_order::StoreBE16(r.data() + kScheduleNumberOffset, s.number);
      byte_order::StoreBE16(r.data() + kScheduleKindOffset, s.kind);
      byte_order::StoreBE16(r.data() + kScheduleFirstRefOffset, RefList(s.actions));
      byte_order::StoreBE16(r.data() + kScheduleValue10Offset, s.value10);
      // The signed value is stored as its 32-bit two's-complement pattern.
      byte_order::StoreBE32(r.data() + kScheduleValueOffset, static_cast<uint32_t>(s.value));
      byte_order::StoreBE16(r.data() + kScheduleNextTrunk, i + 1 < numbers.size() ? numbers[i + 1] : 0);
      builder_.Set(numbers[i], kTypeSchedule, std::move(r), cipher);
    }
    byte_order::StoreBE16(d.data() + kDescScheduleTrunk, numbers.empty() ? 0 : numbers.front());

    // Reference nodes are written after every menu and schedule has added its nodes. refs_[i] has
    // node number i + 1, and the nodes are chained by trunk in that order.
    numbers.assign(refs_.size(), 0);
    for (auto& n : numbers) n = builder_.Reserve();
    for (size_t i = 0; i < refs_.size(); ++i) {
      std::vector<uint8_t> r(kActionRefRecordSize);
      byte_order::StoreBE16(r.data() + kRefNumberOffset, refs_[i].number);
      byte_order::StoreBE16(r.data() + kRefActionOffset, refs_[i].action);
      byte_order::StoreBE16(r.data() + kRefNextRefOffset, refs_[i].next_ref);
      byte_order::StoreBE16(r.data() + kRefNextTrunk, i + 1 < numbers.size() ? numbers[i + 1] : 0);
      builder_.Set(numbers[i], kTypeActionRef, std::move(r), cipher);
    }
    byte_order::StoreBE16(d.data() + kDescActionRefTrunk, numbers.empty() ? 0 : numbers.front());

    *number = builder_.Add(kTypeDescription, std::move(d), cipher);
    return true;
  }

  const WriteOptions& options_;
  std::string* error_;
  BlobBuilder builder_;
  // Reference nodes collected from every menu and schedule of the item, in order.
  std::vector<ActionRefRecord> refs_;
};

}  // namespace

bool WriteItemData(const ItemFields& item, const WriteOptions& options, std::vector<uint8_t>* blob,
                   std::string* error) {
  blob->clear();
  // A fresh layout per call restarts trunk and reference node numbering.
  try {
    ItemLayout layout(options, error);
    return layout.Build(item, blob);
  } catch (const std::bad_alloc&) {
    blob->clear();
    return Fail(error, "out of memory");
  }
}

bool ReadItemFields(const uint8_t* blob, size_t length, ItemFields* item, std::string* error) {
  *item = {};
  QB7ItemData data;
  if (!data.Open(blob, length)) return Fail(error, "the item data does not decode");
  const auto& record = data.header()->item_header_record();
  for (size_t i = 0; i < kIdentifierCount; ++i) {
    item->identifiers[i].assign(
        reinterpret_cast<const char*>(record.data()) + kIdentifiersOffset + i * kIdentifierSize,
        kIdentifierSize);
  }
  item->has_info = data.GetInfo(&item->info);
  // A missing info record is accepted only when the header names no info trunk.
  if (!item->has_info && data.header()->info_trunk() != 0) {
    return Fail(error, "the info record cannot be read");
  }
  DescriptionRecord description;
  item->has_description = ReadDescriptionRecord(data.header(), &description);
  // With no description and description trunk 0, the item is complete with empty texts and lists.
  if (!item->has_description) {
    if (data.header()->description_trunk() != 0) {
      return Fail(error, "the description record cannot be read");
    }
    return true;
  }
  const struct {
    std::string* value;
    uint16_t number;
  } texts[] = {{&item->service_url, description.service_url_text},
               {&item->title, description.title_text},
               {&item->picture_url, description.picture_url_text},
               {&item->category, description.category_text},
               {&item->keywords, description.keywords_text}};
  for (const auto& t : texts) {
    std::string euc;
    // Text number 0 leaves the field empty, matching how Text writes an empty text.
    if (t.number != 0) {
      if (!ReadText(data.header(), t.number, &euc)) return Fail(error, "a text cannot be read");
      *t.value = EucJpToCp932(euc, euc.size());
    }
  }
  Definitions definitions;
  if (!data.ReadDefinitions(&definitions)) {
    return Fail(error, "the menus, actions or schedules cannot be read");
  }
  // Actions, menus and schedules are copied in the order ReadDefinitions gives them.
  for (const ActionRecord& a : definitions.actions) {
    item->actions.push_back(
        {a.number, a.command, a.cookie, a.note, a.value2, a.value4, a.value12});
  }
  for (const MenuEntry& m : definitions.menus) {
    MenuFields fields;
    fields.number = m.number;
    fields.caption = m.caption;
    fields.parent = m.parent();
    fields.state = m.state();
    fields.platform = m.platform();
    // The first three menu values come through their accessors, and values 3 to 5 fill extra.
    fields.extra = {m.values[3], m.values[4], m.values[5]};
    fields.actions = m.actions;
    item->menus.push_back(std::move(fields));
  }
  for (const Schedule& s : definitions.schedules) {
    item->schedules.push_back({s.number, s.kind, s.value, s.value10, s.actions});
  }
  return true;
}

bool WriteItemPicture(std::string_view picture_path, const std::vector<uint8_t>& blob,
                      std::string_view out_path, std::string* error) {
  std::string picture;
  if (!platform::ReadWholeFile(picture_path, &picture)) {
    return Fail(error, "the picture cannot be read");
  }
  CQB7Data data;
  // The blob is checked by loading it before any file is touched.
  if (!data.Load(reinterpret_cast<const char*>(blob.data()), blob.size())) {
    return Fail(error, "the item data is not a valid blob");
  }
  // The store writes into a copy beside the output, which replaces the output once it reads
  // back.
  const std::string temp = std::string(out_path) + ".qb7item-tmp";
  if (!platform::WriteFileAtomically(temp, picture)) {
    return Fail(error, "the output cannot be written");
  }
  // The store writes the blob into the temporary copy, and the read-back below decides whether
  // that worked.
  data.SetQB7Data(temp.c_str());
  CQB7Data check;
  // The blob read back from the copy must match the given one in length and in every byte.
  if (!check.Load(temp.c_str()) || check.GetLength() != blob.size() ||
      std::memcmp(check.GetQB7Data(), blob.data(), blob.size()) != 0) {
    platform::RemoveFile(temp);
    return Fail(error, "the picture is not a baseline JPEG that the item store can walk");
  }
  // The output is replaced only after the check passes, and the temporary copy is removed on any
  // failure after it was written.
  if (!platform::RenameFile(temp, out_path)) {
    platform::RemoveFile(temp);
    return Fail(error, "the output cannot be replaced");
  }
  return true;
}

}  // namespace qb7writer
