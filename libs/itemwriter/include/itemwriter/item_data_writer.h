// Writing item data blobs, the inverse of the item store's reader (store/item_data_codec.h).
//
// BlobBuilder composes a blob trunk by trunk, with any cipher id per trunk and for the header
// section; WriteItemData lays out a whole item description the way docs/item-data.md defines
// it. Texts given here are code page 932 and are stored as EUC-JP.
#ifndef OVALIN_LIBS_ITEMWRITER_ITEM_DATA_WRITER_H_
#define OVALIN_LIBS_ITEMWRITER_ITEM_DATA_WRITER_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "store/item_data_codec.h"
#include "store/item_data_format.h"

namespace qb7writer {

// Code page 932 text to EUC-JP by the inverse of the reader's arithmetic. False for a byte the
// reader could not turn back into the same text: a NUL, a single byte of 0x80 or above, or a
// double-byte character outside the JIS X 0208 rows.
bool Cp932ToEucJp(std::string_view cp932, std::string* euc);

class BlobBuilder {
 public:
  // The 112-byte item header record; the trunk count is filled in by Build.
  std::array<uint8_t, qb7data::kItemHeaderRecordSize>& item_header_record() { return record_; }

  // Takes the next trunk number for a trunk that is set later (records that point forward).
  uint16_t Reserve();
  // Sets trunk `number` to { type, data } stored under `cipher_id`. `data` is in stored
  // (big-endian) form.
  void Set(uint16_t number, uint16_t type, std::vector<uint8_t> data, uint16_t cipher_id);
  // Reserve and Set in one.
  uint16_t Add(uint16_t type, std::vector<uint8_t> data, uint16_t cipher_id);
  // A text (stored as given) as a chain of fragments of at most `max_piece` bytes each; answers
  // the first fragment's number. An empty text is one empty fragment.
  uint16_t AddText(std::string_view stored_text, uint16_t cipher_id, size_t max_piece);

  // The blob: header, header section under `header_cipher`, the trunks, the digest. False (with
  // a reason) when a trunk was reserved and never set, a stored trunk or the header section is
  // too long for its length field, or memory runs out.
  bool Build(uint16_t header_cipher, std::vector<uint8_t>* blob, std::string* error) const;

 private:
  struct Pending {
    bool set = false;
    uint16_t type = 0;
    uint16_t cipher_id = qb7data::kCipherPlain;
    std::vector<uint8_t> data;
  };
  std::array<uint8_t, qb7data::kItemHeaderRecordSize> record_{};
  std::vector<Pending> trunks_;
};

// An item's description, in the terms of docs/item-data.md.
struct MenuFields {
  uint16_t number = 0;
  std::string caption;
  uint16_t parent = 0;
  uint16_t state = 0;
  uint16_t platform = 0;
  std::array<uint16_t, 3> extra{};  // the last three of the six values, carried
  std::vector<uint16_t> actions;    // action numbers, in order
};

struct ActionFields {
  uint16_t number = 0;
  std::string command;
  std::string cookie;
  std::string note;
  uint16_t value2 = 0;
  uint16_t value4 = 0;
  uint32_t value12 = 0;
};

struct ScheduleFields {
  uint16_t number = 0;
  uint16_t kind = 0;
  int32_t value = 0;
  uint16_t value10 = 0;
  std::vector<uint16_t> actions;
};

struct ItemFields {
  std::array<std::string, qb7data::kIdentifierCount> identifiers;  // 32 characters each
  bool has_info = true;
  qb7data::InfoRecord info;
  bool has_description = true;
  // Empty texts are left out (trunk number 0).
  std::string service_url;
  std::string title;
  std::string picture_url;
  std::string category;
  std::string keywords;  // separated by "|"
  std::vector<ActionFields> actions;
  std::vector<MenuFields> menus;
  std::vector<ScheduleFields> schedules;
};

// Joins keywords with "|".
std::string JoinKeywords(const std::vector<std::string>& keywords);

struct WriteOptions {
  uint16_t header_cipher = qb7data::kCipherTripleDes;
  uint16_t trunk_cipher = qb7data::kCipherDesCbc;
  size_t max_piece = 4096;  // longest text fragment
};

// The blob of an item. False (with a reason) when an identifier is not 32 characters, a text
// cannot be stored as EUC-JP, an action's or menu entry's text is longer than the system reads
// it (command and caption 1024 bytes, cookie and note 256), or the blob cannot be built.
bool WriteItemData(const ItemFields& item, const WriteOptions& options, std::vector<uint8_t>* blob,
                   std::string* error);

// The item read back from a blob: what WriteItemData would turn into the same item. False when
// the blob does not decode or its records cannot be read.
bool ReadItemFields(const uint8_t* blob, size_t length, ItemFields* item, std::string* error);

// The picture with the blob: the picture's bytes, with the blob that ends them (if any) replaced
// by `blob`, written through the item store's own writer. False when the picture is not a
// picture the store can walk or the file cannot be written.
bool WriteItemPicture(std::string_view picture_path, const std::vector<uint8_t>& blob,
                      std::string_view out_path, std::string* error);

}  // namespace qb7writer

#endif  // OVALIN_LIBS_ITEMWRITER_ITEM_DATA_WRITER_H_
