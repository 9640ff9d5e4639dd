// The header codec of item data blobs and the trunk readers on top of it.
//
// QB7DecodedHeader holds what decoding a blob's header gives: the unenciphered header, the item
// header record, the trunk table and the trunks, each still enciphered until first asked for.
// The readers turn trunks into texts and records. Every defect of the data (a digest that does
// not match, a length that does not fit, a key schedule that is refused, a record of the wrong
// type, a chain that loops) makes the call fail; nothing ends the process. One object is used by
// one thread at a time.
#ifndef OVALIN_DB_STORE_ITEM_DATA_CODEC_H_
#define OVALIN_DB_STORE_ITEM_DATA_CODEC_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qb7db/qb7db_export.h"
#include "store/item_data_format.h"
#include "store/qb7_data.h"

namespace qb7data {

struct TrunkTableEntry {
  uint16_t stored_length = 0;
  uint16_t cipher_id = 0;
};

// One trunk. Trunk numbers are kept as numbers: equal numbers are equal in stored order too.
struct Trunk {
  uint16_t number = 0;  // 1 ... N
  uint16_t cipher_id = 0;  // 1 once deciphered
  bool enciphered = true;
  uint16_t type = 0;  // known once deciphered
  // While enciphered: the stored bytes. Then: the data after the type, its numbers converted
  // to host order by type (fields that hold trunk numbers stay big-endian).
  std::vector<uint8_t> data;
};

class QB7DB_EXPORT QB7DecodedHeader {
 public:
  QB7DecodedHeader() = default;
  QB7DecodedHeader(const QB7DecodedHeader&) = delete;
  QB7DecodedHeader& operator=(const QB7DecodedHeader&) = delete;

  // Decodes the header of a blob that has passed CQB7Data::IsQB7Data (the blob digest is
  // checked again). On failure the object is empty.
  bool Decode(const uint8_t* blob, size_t length);
  // The held blob of `data`; false when none is held.
  bool Decode(const CQB7Data& data);
  void Free();
  bool decoded() const { return decoded_; }

  // The unenciphered header with its numbers in host order.
  const qb7_unenc_header& header() const { return header_; }
  // The 112-byte item header record; its trunk count (offset 102) is in host order, the rest as
  // stored.
  const std::array<uint8_t, kItemHeaderRecordSize>& item_header_record() const {
    return item_header_;
  }
  uint16_t trunk_count() const { return static_cast<uint16_t>(trunks_.size()); }
  const std::vector<TrunkTableEntry>& trunk_table() const { return table_; }
  // Trunk numbers that the item header record names.
  uint16_t info_trunk() const;
  uint16_t description_trunk() const;

  // Trunk `number`, deciphered and converted on first access and kept so. Null when there is
  // no such trunk or it cannot be deciphered (it then stays enciphered).
  const Trunk* GetTrunk(uint16_t number);

  // How many trunks have been deciphered so far.
  size_t deciphered_count() const { return deciphered_; }

  // Whether trunk `number` starts a well-formed text: every fragment a text trunk whose piece
  // fits it, the chain ending without a loop. Each trunk's answer is worked out once.
  bool IsTextChain(uint16_t number);

 private:
  bool DecodeImpl(const uint8_t* blob, size_t length);

  enum class TextState : uint8_t { kUnknown, kVisiting, kGood, kBad };
  std::vector<TextState> text_states_;
  bool decoded_ = false;
  qb7_unenc_header header_{};
  std::array<uint8_t, kItemHeaderRecordSize> item_header_{};
  std::vector<TrunkTableEntry> table_;
  std::vector<Trunk> trunks_;
  size_t deciphered_ = 0;
};

// EUC-JP text to code page 932 by the JIS-to-Shift_JIS arithmetic: bytes below 0x80 are
// copied, others are taken in pairs. Stops at a NUL byte, at an unpaired last byte, or before
// the result would exceed `limit` bytes.
QB7DB_EXPORT std::string EucJpToCp932(std::string_view euc, size_t limit = kTextLimit);

// The texts of trunks: the fragments of a chain joined, as stored (EUC-JP). False when the
// trunk is not a text, a continuation names a trunk that is not one, or the chain loops.
QB7DB_EXPORT bool ReadText(QB7DecodedHeader* header, uint16_t number, std::string* euc);
// The same, converted to code page 932 of at most `limit` bytes. Trunk number 0 reads as an
// empty text.
QB7DB_EXPORT bool ReadTextCp932(QB7DecodedHeader* header, uint16_t number, size_t limit,
                                std::string* text);

// Type 513.
struct InfoRecord {
  std::array<uint8_t, kInfoBytesSize> bytes{};
  uint16_t flags = 0;   // offset 64
  uint16_t state = 0;   // offset 66
  uint16_t value68 = 0;
  uint16_t value70 = 0;
  uint32_t expiry = 0;  // offset 72
  uint16_t value76 = 0;
  uint16_t value78 = 0;
};

// Type 514. Trunk numbers, 0 = none.
struct DescriptionRecord {
  uint16_t service_url_text = 0;  // 0
  uint16_t title_text = 0;        // 2
  uint16_t picture_url_text = 0;  // 4
  uint16_t category_text = 0;     // 6
  uint16_t keywords_text = 0;     // 8
  uint16_t first_schedule = 0;    // 14, type 516
  uint16_t first_menu = 0;        // 16, type 519
  uint16_t first_action = 0;      // 20, type 517
  uint16_t first_action_ref = 0;  // 22, type 518
  std::array<uint8_t, kDescriptionRecordSize> bytes{};  // as stored
};

// Type 516.
struct ScheduleRecord {
  uint16_t number = 0;
  uint16_t kind = 0;
  uint16_t first_ref = 0;  // number of the first action reference, 0 = none
  uint16_t value10 = 0;
  int32_t value = 0;
};

// Type 517, with its three texts in code page 932.
struct ActionRecord {
  uint16_t number = 0;
  uint16_t value2 = 0;
  uint16_t value4 = 0;
  uint32_t value12 = 0;
  std::string command;  // at most 1024 bytes
  std::string cookie;   // at most 256 bytes
  std::string note;     // at most 256 bytes
};

// Type 518.
struct ActionRefRecord {
  uint16_t number = 0;
  uint16_t action = 0;    // the number of the action it names
  uint16_t next_ref = 0;  // the number of the next reference of its list, 0 = end
};

// Type 519, with its caption in code page 932.
struct MenuRecord {
  uint16_t number = 0;
  std::string caption;  // at most 1024 bytes
  std::array<uint16_t, kMenuValueCount> values{};  // offsets 4 ... 14
  uint16_t first_ref = 0;
};

// The records that the item header record names; false when it names none or the trunk is not
// a record of the type.
QB7DB_EXPORT bool ReadInfoRecord(QB7DecodedHeader* header, InfoRecord* record);
QB7DB_EXPORT bool ReadDescriptionRecord(QB7DecodedHeader* header, DescriptionRecord* record);

// Chains from their first trunk (0: an empty chain). A record of another type, one too short for
// its layout, a text that cannot be read or a chain that loops makes the read fail with an empty
// result.
QB7DB_EXPORT bool ReadScheduleChain(QB7DecodedHeader* header, uint16_t first,
                                    std::vector<ScheduleRecord>* records);
QB7DB_EXPORT bool ReadActionChain(QB7DecodedHeader* header, uint16_t first,
                                  std::vector<ActionRecord>* records);
QB7DB_EXPORT bool ReadActionRefChain(QB7DecodedHeader* header, uint16_t first,
                                     std::vector<ActionRefRecord>* records);
QB7DB_EXPORT bool ReadMenuChain(QB7DecodedHeader* header, uint16_t first,
                                std::vector<MenuRecord>* records);

}  // namespace qb7data

#endif  // OVALIN_DB_STORE_ITEM_DATA_CODEC_H_
