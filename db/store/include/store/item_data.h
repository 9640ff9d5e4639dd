// What an item's data says: the meaning that this system gives to the fields of a blob, with one
// accessor per question. docs/item-data.md defines each field; the readers of the item store,
// the cache and the view ask here rather than reading trunks themselves.
#ifndef OVALIN_DB_STORE_ITEM_DATA_H_
#define OVALIN_DB_STORE_ITEM_DATA_H_

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qb7db/qb7db_export.h"
#include "store/item_data_codec.h"
#include "store/qb7_data.h"

namespace qb7data {

// Info record, flags at offset 64.
inline constexpr uint16_t kInfoFlagNoSave = 0x0001;    // the item may not be saved to a file
inline constexpr uint16_t kInfoFlagNoUpdate = 0x0002;  // updating is switched off
// Info record, state at offset 66.
enum ItemState : uint16_t {
  kStateNormal = 0,
  kStateUpdateNeeded = 1,
  kStateExpired = 2,
};
// Menu entry states (the second of its six values).
enum MenuState : uint16_t {
  kMenuEnabled = 0,
  kMenuDisabled = 1,
  kMenuGreyed = 2,
  kMenuSeparator = 3,
};
// Menu entry platform codes (the third value). Only kPlatformAny fits this system.
enum MenuPlatform : uint16_t {
  kPlatformAny = 0,
  kPlatformWin95 = 1,
  kPlatformNtX86 = 3,
  kPlatformNtAlpha = 4,
};

// An identifier of 32 '0' characters is empty.
inline constexpr char kEmptyIdentifier[] = "00000000000000000000000000000000";
QB7DB_EXPORT bool IsEmptyIdentifier(std::string_view identifier);

// The property record: the three identifiers of the item header record and the service URL.
struct PropertyRecord {
  std::array<std::string, kIdentifierCount> identifiers;  // 32 characters each, as stored
  bool has_identifiers = false;  // all 96 characters are printable ASCII (0x21-0x7E)
  std::string service_url;        // code page 932
  bool has_service_url = false;   // the description record names a readable text
};

struct MenuEntry {
  uint16_t number = 0;
  std::string caption;
  std::array<uint16_t, kMenuValueCount> values{};
  uint16_t first_ref = 0;
  std::vector<uint16_t> actions;  // the action numbers of its reference list, in order

  uint16_t parent() const { return values[kMenuParentValue]; }  // 0: top level
  uint16_t state() const { return values[kMenuStateValue]; }
  uint16_t platform() const { return values[kMenuPlatformValue]; }
  bool FitsThisSystem() const { return platform() == kPlatformAny; }
};

struct Schedule {
  uint16_t number = 0;
  uint16_t kind = 0;
  int32_t value = 0;
  uint16_t value10 = 0;
  uint16_t first_ref = 0;
  std::vector<uint16_t> actions;
};

// The menus, actions and schedules of an item, in chain order, with every reference list
// resolved to action numbers.
struct QB7DB_EXPORT Definitions {
  std::vector<MenuEntry> menus;
  std::vector<ActionRecord> actions;
  std::vector<Schedule> schedules;
  std::vector<ActionRefRecord> refs;

  const MenuEntry* FindMenu(uint16_t number) const;
  const ActionRecord* FindAction(uint16_t number) const;
  const Schedule* FindSchedule(uint16_t number) const;
};

// Seconds since 1970 now, for the expiry questions.
QB7DB_EXPORT int64_t CurrentUnixTime();

// One item's data, decoded once and asked many questions. Not thread-safe.
class QB7DB_EXPORT QB7ItemData {
 public:
  QB7ItemData() = default;
  QB7ItemData(const QB7ItemData&) = delete;
  QB7ItemData& operator=(const QB7ItemData&) = delete;

  // Decodes the header of a held blob; false (and closed) when none is held or it does not
  // decode.
  bool Open(const CQB7Data& data);
  bool Open(const uint8_t* blob, size_t length);
  void Close() { header_.Free(); }
  bool is_open() const { return header_.decoded(); }
  QB7DecodedHeader* header() { return &header_; }

  // False when there is no record: not open, or no readable description record.
  bool GetPropertyRecord(PropertyRecord* record);
  // The identifiers are present and the first is not empty.
  bool CarriesFirstIdentifier();

  // Texts of the description record in code page 932 (at most 1024 bytes); empty when absent.
  std::string ServiceUrl();
  std::string Title();
  std::string PictureUrl();
  std::string Category();
  // The keyword text as stored: keywords separated by "|".
  std::string KeywordText();

  // The info record; false when there is none.
  bool GetInfo(InfoRecord* info);
  // The info record declares the expired state, or its expiry time (seconds since 1970, 0 =
  // never) is at or before `now`. False without an info record.
  bool Expired(int64_t now);
  bool UpdateNeeded();
  // Without an info record both are allowed.
  bool SavingAllowed();
  bool UpdatingAllowed();
  // Open, carries a first identifier and has not expired.
  bool MayBeUsed(int64_t now);

  // The menus, actions and schedules; false when any chain or reference list is damaged.
  bool ReadDefinitions(Definitions* definitions);

 private:
  std::string DescriptionText(uint16_t DescriptionRecord::*field);

  QB7DecodedHeader header_;
};

// One-shot questions on a CQB7Data.
QB7DB_EXPORT bool ItemDataMayBeUsed(const CQB7Data& data, int64_t now);
QB7DB_EXPORT bool ItemDataExpired(const CQB7Data& data, int64_t now);
QB7DB_EXPORT bool ItemDataPropertyRecord(const CQB7Data& data, PropertyRecord* record);

}  // namespace qb7data

#endif  // OVALIN_DB_STORE_ITEM_DATA_H_
