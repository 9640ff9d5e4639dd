/*
 * Decodes a stored item blob into trunks and reads typed records out of them. Decode checks the
 * blob's magic, version, total length and trailing MD5. It then deciphers the header section,
 * which holds the item header record and the trunk table with its own MD5, and slices the bytes
 * after it into one enciphered trunk per table entry. GetTrunk deciphers a trunk on first use,
 * splits off its type, turns that type's numeric fields to host order and caches the result. The
 * readers walk chains of trunks linked by big-endian trunk numbers, check each text chain once and
 * convert joined EUC-JP text to CP932.
 */
#include "store/item_data_codec.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

#include "byteorder/byte_order.h"
#include "store/item_cipher.h"

namespace qb7data {
namespace {

void Report(const char* message) { std::fprintf(stderr, "%s\n", message); }

// The numeric fields of each trunk type (offset, width) that are turned to host order.
struct Field {
  uint16_t offset;
  uint8_t width;
};

// Rewrites each listed field in place from big-endian to host order; any width other than 2 is
// treated as 4.
template <size_t N>
void Convert(std::vector<uint8_t>* data, const Field (&fields)[N]) {
  for (const Field& f : fields) {
    if (f.offset + f.width > data->size()) continue;  // the readers reject short records
    uint8_t* p = data->data() + f.offset;
    if (f.width == 2) {
      byte_order::StoreHost16(p, byte_order::LoadBE16(p));
    } else {
      byte_order::StoreHost32(p, byte_order::LoadBE32(p));
    }
  }
}

// Only the fields listed here are converted, and readers load them with LoadHost16 or LoadHost32.
// Every other field, the trunk links included, stays big-endian and is read with LoadBE16.
// Converting twice would swap the fields back on a little-endian host, which is why GetTrunk runs
// this once per trunk.
void ConvertByType(uint16_t type, std::vector<uint8_t>* data) {
  static constexpr Field kText[] = {{0, 2}};
  static constexpr Field kInfo[] = {{64, 2}, {66, 2}, {68, 2}, {70, 2},
                                    {72, 4}, {76, 2}, {78, 2}};
  static constexpr Field k515[] = {{32, 2}, {34, 2}};
  static constexpr Field kSchedule[] = {{0, 2}, {2, 2}, {4, 2}, {10, 2}, {12, 4}};
  static constexpr Field kAction[] = {{0, 2}, {2, 2}, {4, 2}, {12, 4}};
  static constexpr Field kActionRef[] = {{0, 2}, {2, 2}, {4, 2}};
  static constexpr Field kMenu[] = {{0, 2}, {4, 2}, {6, 2}, {8, 2}, {10, 2}, {12, 2}, {14, 2},
                                    {16, 2}};
  switch (type) {
    case kTypeText: Convert(data, kText); break;
    case kTypeInfo: Convert(data, kInfo); break;
    case kType515: Convert(data, k515); break;
    case kTypeSchedule: Convert(data, kSchedule); break;
    case kTypeAction: Convert(data, kAction); break;
    case kTypeActionRef: Convert(data, kActionRef); break;
    case kTypeMenu: Convert(data, kMenu); break;
    default: break;  // the description record holds trunk numbers only; others are carried
  }
}

// A trunk of the given type with at least `size` bytes of data, or null.
const Trunk* GetRecord(QB7DecodedHeader* header, uint16_t number, uint16_t type, size_t size) {
  // GetTrunk deciphers on demand, so this call may change the trunk's state. A wrong type or data
  // shorter than size rejects the record.
  const Trunk* trunk = header->GetTrunk(number);
  if (!trunk || trunk->type != type || trunk->data.size() < size) return nullptr;
  return trunk;
}

// Walks a chain of records of one type linked by the trunk number at `next_offset`. A chain
// cannot hold more records than there are trunks, so a longer one loops.
template <class OnRecord>
bool WalkChain(QB7DecodedHeader* header, uint16_t first, uint16_t type, size_t size,
               size_t next_offset, OnRecord on_record) {
  size_t steps = 0;
  for (uint16_t number = first; number != 0;) {
    if (++steps > header->trunk_count()) return false;
    const Trunk* trunk = GetRecord(header, number, type, size);
    // on_record may decipher other trunks through GetTrunk. This trunk's data pointer stays valid
    // because trunks_ is resized only in DecodeImpl and Free.
    if (!trunk || !on_record(trunk->data.data())) return false;
    // GetRecord has checked that size bytes are present, so next_offset must fall inside them. A
    // zero link ends the chain.
    number = byte_order::LoadBE16(trunk->data.data() + next_offset);
  }
  return true;
}

template <class Record, class OnRecord>
bool ReadChain(QB7DecodedHeader* header, uint16_t first, uint16_t type, size_t size,
               size_t next_offset, std::vector<Record>* records, OnRecord fill) {
  // records is emptied first and receives the results only when the whole chain succeeds.
  records->clear();
  try {
    std::vector<Record> out;
    const bool ok = WalkChain(header, first, type, size, next_offset, [&](const uint8_t* d) {
      Record record;
      if (!fill(d, &record)) return false;
      out.push_back(std::move(record));
      return true;
    });
    if (!ok) return false;
    *records = std::move(out);
    return true;
  } catch (const std::bad_alloc&) {
    records->clear();
    return false;
  }
}

}  // namespace

// Any earlier decode is dropped first. On failure, running out of memory included, the object is
// left empty.
bool QB7DecodedHeader::Decode(const uint8_t* blob, size_t length) {
  Free();
  try {
    if (DecodeImpl(blob, length)) return true;
  } catch (const std::bad_alloc&) {
  }
  Free();
  return false;
}

bool QB7DecodedHeader::Decode(const CQB7Data& data) {
  if (!data.IsLoad()) {
    Free();
    return false;
  }
  return Decode(reinterpret_cast<const uint8_t*>(data.GetQB7Data()), data.GetLength());
}

bool QB7DecodedHeader::DecodeImpl(const uint8_t* blob, size_t length) {
  // The cheap checks run before the digest: the two magic bytes, the version, and the total length
  // field, which must equal the actual length.
  if (!blob || length < kMinBlobSize || blob[0] != kMagicByte || blob[1] != kMagicByte ||
      byte_order::LoadBE16(blob + kVersionOffset) != kVersion ||
      byte_order::LoadBE32(blob + kTotalLengthOffset) != length) {
    return false;
  }
  qb7_unenc_header header{};
  header.magic[0] = blob[0];
  header.magic[1] = blob[1];
  header.version = byte_order::LoadBE16(blob + kVersionOffset);
  header.encrypt_id = byte_order::LoadBE16(blob + kHeaderCipherOffset);
  header.reserved = byte_order::LoadBE16(blob + kReservedOffset);
  header.header_length = byte_order::LoadBE32(blob + kHeaderLengthOffset);
  header.total_length = byte_order::LoadBE32(blob + kTotalLengthOffset);

  uint8_t digest[kDigestSize];
  // The last kDigestSize bytes hold the MD5 of everything before them.
  if (!Md5Digest(blob, length - kDigestSize, digest) ||
      std::memcmp(digest, blob + length - kDigestSize, kDigestSize) != 0) {
    Report("QB7_DecodeHeader: Do not match checksum");
    return false;
  }

  const size_t body_end = length - kDigestSize;
  // The enciphered header section must end before the trailing digest.
  if (header.header_length > body_end - kUnencHeaderSize) return false;
  std::vector<uint8_t> section;
  if (!Decipher(header.encrypt_id, blob + kUnencHeaderSize, header.header_length, &section)) {
    return false;
  }
  if (section.size() < kItemHeaderRecordSize) return false;
  std::array<uint8_t, kItemHeaderRecordSize> record;
  std::memcpy(record.data(), section.data(), record.size());
  // The trunk count is stored big-endian and rewritten to host order in this copy. The record's
  // other fields stay big-endian, and info_trunk and description_trunk read them that way.
  const uint16_t count = byte_order::LoadBE16(record.data() + kTrunkCountOffset);
  byte_order::StoreHost16(record.data() + kTrunkCountOffset, count);

  // Example: with 3 trunks the section must hold the item header record, 3 table entries and an
  // MD5 digest of those entries.
  const size_t table_size = size_t{count} * kTrunkTableEntrySize;
  if (section.size() < kItemHeaderRecordSize + table_size + kDigestSize) return false;
  const uint8_t* table = section.data() + kItemHeaderRecordSize;
  if (!Md5Digest(table, table_size, digest) ||
      std::memcmp(digest, table + table_size, kDigestSize) != 0) {
    Report("QB7_DecodeHeader: Do not match TrunkTable checksum");
    return false;
  }

  std::vector<TrunkTableEntry> entries(count);
  std::vector<Trunk> trunks(count);
  // Trunk bodies follow the header section back to back, in table order. Example: with stored
  // lengths 40 and 24, trunk 1 starts at kUnencHeaderSize plus header_length and trunk 2 starts
  // forty bytes later.
  size_t at = kUnencHeaderSize + header.header_length;
  for (uint16_t k = 0; k < count; ++k) {
    entries[k].stored_length = byte_order::LoadBE16(table + k * kTrunkTableEntrySize);
    entries[k].cipher_id = byte_order::LoadBE16(table + k * kTrunkTableEntrySize + 2);
    const size_t stored = entries[k].stored_length;
    // at never passes body_end, so this subtraction cannot wrap, and each trunk must end by the
    // trailing digest.
    if (stored > body_end - at) return false;
    // Trunk numbers are 1-based because 0 ends a chain.
    trunks[k].number = static_cast<uint16_t>(k + 1);
    trunks[k].cipher_id = entries[k].cipher_id;
    trunks[k].enciphered = true;
    trunks[k].data.assign(blob + at, blob + at + stored);
    at += stored;
  }

  // Every trunk starts with no verdict on whether a valid text chain begins there.
  std::vector<TextState> text_states(count, TextState::kUnknown);
  // Members are replaced only after every check has passed; on failure Decode clears them.
  header_ = header;
  item_header_ = record;
  table_ = std::move(entries);
  trunks_ = std::move(trunks);
  text_states_ = std::move(text_states);
  deciphered_ = 0;
  decoded_ = true;
  return true;
}

// shrink_to_fit also releases the memory, not only the elements.
void QB7DecodedHeader::Free() {
  decoded_ = false;
  header_ = {};
  item_header_ = {};
  table_.clear();
  table_.shrink_to_fit();
  trunks_.clear();
  trunks_.shrink_to_fit();
  text_states_.clear();
  text_states_.shrink_to_fit();
  deciphered_ = 0;
}

// Read from the raw record bytes, which keep big-endian order apart from the trunk count.
uint16_t QB7DecodedHeader::info_trunk() const {
  return byte_order::LoadBE16(item_header_.data() + kInfoTrunkOffset);
}

uint16_t QB7DecodedHeader::description_trunk() const {
  return byte_order::LoadBE16(item_header_.data() + kDescriptionTrunkOffset);
}

// Deciphers lazily. The first call replaces the stored bytes with the plain data minus its type
// prefix, and later calls return the cached trunk. Numbers are 1-based, so 0 and numbers past the
// count give null. A failed decipher leaves the trunk enciphered and returns null, so the next
// call tries again.
const Trunk* QB7DecodedHeader::GetTrunk(uint16_t number) {
  if (number == 0 || number > trunks_.size()) return nullptr;
  Trunk& trunk = trunks_[number - 1];
  if (!trunk.enciphered) return &trunk;
  try {
    std::vector<uint8_t> plain;
    if (!Decipher(trunk.cipher_id, trunk.data.data(), trunk.data.size(), &plain)) return nullptr;
    if (plain.size() < kTrunkTypeSize) return nullptr;
    // The first kTrunkTypeSize bytes of the plain data are the big-endian type; the rest is the
    // record.
    const uint16_t type = byte_order::LoadBE16(plain.data());
    std::vector<uint8_t> data(plain.begin() + kTrunkTypeSize, plain.end());
    ConvertByType(type, &data);
    trunk.type = type;
    trunk.data = std::move(data);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  // The state changes only after every allocation has succeeded, so an exception leaves the trunk
  // as it was.
  trunk.cipher_id = kCipherPlain;
  trunk.enciphered = false;
  ++deciphered_;
  return &trunk;
}

// Checks that the text chain starting at number is well formed and caches a Good or Bad verdict
// per trunk, so each trunk is validated at most once per decode. Example: 3 → 4 → 0 marks 3 and 4
// Good. 5 → 7 → 5 meets 5 while it is still Visiting and marks both Bad. A later walk that reaches
// 4 stops there and takes Good.
bool QB7DecodedHeader::IsTextChain(uint16_t number) {
  if (number == 0 || number > text_states_.size()) return false;
  // Walk until the end of the chain or a trunk whose answer is known; a trunk met again on the
  // same walk closes a loop. Every trunk walked then takes the walk's answer.
  std::vector<uint16_t> walked;
  TextState answer = TextState::kBad;
  for (uint16_t k = number;;) {
    if (k == 0) {
      answer = TextState::kGood;
      break;
    }
    // A link past the count ends the walk with the default Bad answer.
    if (k > text_states_.size()) break;
    const TextState state = text_states_[k - 1];
    if (state == TextState::kGood || state == TextState::kBad) {
      answer = state;
      break;
    }
    if (state == TextState::kVisiting) break;  // a loop
    const Trunk* trunk = GetTrunk(k);
    // A text trunk must hold at least the piece offset. Its piece length, already in host order,
    // must fit in the bytes after that offset. The failing trunk itself is marked Bad so that
    // later walks stop at it.
    if (!trunk || trunk->type != kTypeText || trunk->data.size() < kTextPieceOffset ||
        byte_order::LoadHost16(trunk->data.data() + kTextPieceLengthOffset) >
            trunk->data.size() - kTextPieceOffset) {
      text_states_[k - 1] = TextState::kBad;
      break;
    }
    text_states_[k - 1] = TextState::kVisiting;
    try {
      walked.push_back(k);
    } catch (const std::bad_alloc&) {
      // Every mark set on this walk goes back to Unknown so that a later call walks again. k is
      // reset on its own because it was not yet pushed.
      text_states_[k - 1] = TextState::kUnknown;
      for (uint16_t w : walked) text_states_[w - 1] = TextState::kUnknown;
      return false;
    }
    k = byte_order::LoadBE16(trunk->data.data() + kTextNextTrunk);
  }
  // A trunk where the walk stopped without entering it keeps its own cached state; only the walked
  // trunks take the answer.
  for (uint16_t w : walked) text_states_[w - 1] = answer;
  return answer == TextState::kGood;
}

// Converts EUC-JP to CP932 arithmetically and writes at most limit bytes. Bytes below 0x80 are
// copied, and every byte at or above 0x80 starts a two-byte pair. Conversion stops at a NUL byte,
// at a lead byte with no second byte, and before any character that would pass limit, so a pair is
// never split.
std::string EucJpToCp932(std::string_view euc, size_t limit) {
  std::string out;
  out.reserve(std::min(euc.size(), limit));
  for (size_t i = 0; i < euc.size();) {
    const auto c1 = static_cast<uint8_t>(euc[i]);
    if (c1 == 0) break;
    if (c1 < 0x80) {
      if (out.size() + 1 > limit) break;
      out.push_back(static_cast<char>(c1));
      ++i;
      continue;
    }
    if (i + 1 >= euc.size() || euc[i + 1] == '\0' || out.size() + 2 > limit) break;
    // Example: EUC 0xB0 0xA1 gives j1 0x30 and j2 0x21. Since j1 is even, s1 is 0x81 + 7 = 0x88
    // and s2 is 0x21 + 0x7E = 0x9F.
    const int j1 = c1 - 0x80;
    const int j2 = static_cast<uint8_t>(euc[i + 1]) - 0x80;
    int s1 = ((j1 - 0x21) >> 1) + 0x81;
    // Lead bytes past 0x9F move up by 0x40: j1 0x5F first gives 0xA0, which becomes 0xE0.
    if (j1 > 0x5E) s1 += 0x40;
    int s2;
    if (j1 & 1) {
      s2 = j2 + 0x1F;
      // Odd rows skip 0x7F in the trail byte: j2 0x60 gives 0x7F, which is moved to 0x80.
      if (j2 > 0x5F) s2 += 1;
    } else {
      s2 = j2 + 0x7E;
    }
    out.push_back(static_cast<char>(static_cast<uint8_t>(s1)));
    out.push_back(static_cast<char>(static_cast<uint8_t>(s2)));
    i += 2;
  }
  return out;
}

namespace {

// Joins the pieces of a checked text chain, at most `limit` bytes.
bool JoinText(QB7DecodedHeader* header, uint16_t number, size_t limit, std::string* out) {
  out->clear();
  // The chain is validated first, so every trunk in the loop below is already deciphered, has the
  // text type and has a piece length that fits. GetTrunk cannot return null here.
  if (!header->IsTextChain(number)) return false;
  try {
    // The last piece is cut to what limit leaves. With limit 10 and pieces of 6 and 8 bytes, 6
    // bytes and then 4 bytes are taken.
    for (uint16_t k = number; k != 0 && out->size() < limit;) {
      const Trunk* trunk = header->GetTrunk(k);
      const size_t piece = byte_order::LoadHost16(trunk->data.data() + kTextPieceLengthOffset);
      out->append(reinterpret_cast<const char*>(trunk->data.data() + kTextPieceOffset),
                  std::min(piece, limit - out->size()));
      k = byte_order::LoadBE16(trunk->data.data() + kTextNextTrunk);
    }
  } catch (const std::bad_alloc&) {
    out->clear();
    return false;
  }
  return true;
}

}  // namespace

// No limit is applied and the bytes stay EUC-JP. Unlike ReadTextCp932, a number of 0 fails here
// because IsTextChain rejects it.
bool ReadText(QB7DecodedHeader* header, uint16_t number, std::string* euc) {
  return JoinText(header, number, SIZE_MAX, euc);
}

bool ReadTextCp932(QB7DecodedHeader* header, uint16_t number, size_t limit, std::string* text) {
  text->clear();
  // A zero trunk number means there is no text, which succeeds with an empty string.
  if (number == 0) return true;
  // Each converted byte takes one stored byte, so `limit` stored bytes are enough.
  std::string euc;
  if (!JoinText(header, number, limit, &euc)) return false;
  try {
    *text = EucJpToCp932(euc, limit);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

bool ReadInfoRecord(QB7DecodedHeader* header, InfoRecord* record) {
  *record = {};
  // ConvertByType has already turned the info record's numeric fields to host order, so they are
  // read with LoadHost.
  const Trunk* trunk = GetRecord(header, header->info_trunk(), kTypeInfo, kInfoRecordSize);
  if (!trunk) return false;
  const uint8_t* d = trunk->data.data();
  // The first kInfoBytesSize raw bytes are kept unchanged alongside the parsed fields.
  std::memcpy(record->bytes.data(), d, kInfoBytesSize);
  record->flags = byte_order::LoadHost16(d + kInfoFlagsOffset);
  record->state = byte_order::LoadHost16(d + kInfoStateOffset);
  record->value68 = byte_order::LoadHost16(d + kInfoValue68Offset);
  record->value70 = byte_order::LoadHost16(d + kInfoValue70Offset);
  record->expiry = byte_order::LoadHost32(d + kInfoExpiryOffset);
  record->value76 = byte_order::LoadHost16(d + kInfoValue76Offset);
  record->value78 = byte_order::LoadHost16(d + kInfoValue78Offset);
  return true;
}

bool ReadDescriptionRecord(QB7DecodedHeader* header, DescriptionRecord* record) {
  *record = {};
  // The description type has no conversion list, so its trunk numbers are still big-endian.
  const Trunk* trunk =
      GetRecord(header, header->description_trunk(), kTypeDescription, kDescriptionRecordSize);
  if (!trunk) return false;
  const uint8_t* d = trunk->data.data();
  std::memcpy(record->bytes.data(), d, kDescriptionRecordSize);
  record->service_url_text = byte_order::LoadBE16(d + kDescServiceUrlTrunk);
  record->title_text = byte_order::LoadBE16(d + kDescTitleTrunk);
  record->picture_url_text = byte_order::LoadBE16(d + kDescPictureUrlTrunk);
  record->category_text = byte_order::LoadBE16(d + kDescCategoryTrunk);
  record->keywords_text = byte_order::LoadBE16(d + kDescKeywordsTrunk);
  record->first_schedule = byte_order::LoadBE16(d + kDescScheduleTrunk);
  record->first_menu = byte_order::LoadBE16(d + kDescMenuTrunk);
  record->first_action = byte_order::LoadBE16(d + kDescActionTrunk);
  record->first_action_ref = byte_order::LoadBE16(d + kDescActionRefTrunk);
  return true;
}

bool ReadScheduleChain(QB7DecodedHeader* header, uint16_t first,
                       std::vector<ScheduleRecord>* records) {
  return ReadChain(header, first, kTypeSchedule, kScheduleRecordSize, kScheduleNextTrunk, records,
                   [](const uint8_t* d, ScheduleRecord* r) {
                     r->number = byte_order::LoadHost16(d + kScheduleNumberOffset);
                     r->kind = byte_order::LoadHost16(d + kScheduleKindOffset);
                     r->first_ref = byte_order::LoadHost16(d + kScheduleFirstRefOffset);
                     r->value10 = byte_order::LoadHost16(d + kScheduleValue10Offset);
                     // The 32-bit value is reinterpreted as signed.
                     r->value = static_cast<int32_t>(byte_order::LoadHost32(d + kScheduleValueOffset));
                     return true;
                   });
}

bool ReadActionChain(QB7DecodedHeader* header, uint16_t first,
                     std::vector<ActionRecord>* records) {
  return ReadChain(header, first, kTypeAction, kActionRecordSize, kActionNextTrunk, records,
                   [header](const uint8_t* d, ActionRecord* r) {
                     r->number = byte_order::LoadHost16(d + kActionNumberOffset);
                     r->value2 = byte_order::LoadHost16(d + kActionValue2Offset);
                     r->value4 = byte_order::LoadHost16(d + kActionValue4Offset);
                     r->value12 = byte_order::LoadHost32(d + kActionValue12Offset);
                     // Reading a text may decipher further trunks; take the numbers first.
                     const uint16_t command = byte_order::LoadBE16(d + kActionCommandTrunk);
                     const uint16_t cookie = byte_order::LoadBE16(d + kActionCookieTrunk);
                     const uint16_t note = byte_order::LoadBE16(d + kActionNoteTrunk);
                     // A text that fails to read fails the record, and with it the whole chain.
                     // Cookie and note are held to the shorter limit.
                     return ReadTextCp932(header, command, kTextLimit, &r->command) &&
                            ReadTextCp932(header, cookie, kShortTextLimit, &r->cookie) &&
                            ReadTextCp932(header, note, kShortTextLimit, &r->note);
                   });
}

bool ReadActionRefChain(QB7DecodedHeader* header, uint16_t first,
                        std::vector<ActionRefRecord>* records) {
  return ReadChain(header, first, kTypeActionRef, kActionRefRecordSize, kRefNextTrunk, records,
                   [](const uint8_t* d, ActionRefRecord* r) {
                     r->number = byte_order::LoadHost16(d + kRefNumberOffset);
                     r->action = byte_order::LoadHost16(d + kRefActionOffset);
                     r->next_ref = byte_order::LoadHost16(d + kRefNextRefOffset);
                     return true;
                   });
}

bool ReadMenuChain(QB7DecodedHeader* header, uint16_t first, std::vector<MenuRecord>* records) {
  return ReadChain(header, first, kTypeMenu, kMenuRecordSize, kMenuNextTrunk, records,
                   [header](const uint8_t* d, MenuRecord* r) {
                     r->number = byte_order::LoadHost16(d + kMenuNumberOffset);
                     for (size_t i = 0; i < kMenuValueCount; ++i) {
                       r->values[i] = byte_order::LoadHost16(d + kMenuValuesOffset + 2 * i);
                     }
                     r->first_ref = byte_order::LoadHost16(d + kMenuFirstRefOffset);
                     // The caption's trunk number is evaluated as an argument before ReadTextCp932
                     // can decipher other trunks.
                     return ReadTextCp932(header, byte_order::LoadBE16(d + kMenuCaptionTrunk), kTextLimit,
                                          &r->caption);
                   });
}

}  // namespace qb7data
