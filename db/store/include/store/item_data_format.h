// The layout of an item data blob: the constants that the reader and the writer share.
// docs/item-data.md describes the format byte by byte, and what each field means here.
#ifndef OVALIN_DB_STORE_ITEM_DATA_FORMAT_H_
#define OVALIN_DB_STORE_ITEM_DATA_FORMAT_H_

#include <cstddef>
#include <cstdint>

namespace qb7data {

// Every multi-byte number of a blob is big-endian.

// The unenciphered header at the start of a blob.
inline constexpr uint8_t kMagicByte = 0x40;  // twice
inline constexpr uint16_t kVersion = 1;
inline constexpr size_t kMagicOffset = 0;
inline constexpr size_t kVersionOffset = 2;
inline constexpr size_t kHeaderCipherOffset = 4;
inline constexpr size_t kReservedOffset = 6;
inline constexpr size_t kHeaderLengthOffset = 8;  // H, stored length of the header section
inline constexpr size_t kTotalLengthOffset = 12;  // T, the whole blob with its digest
inline constexpr size_t kUnencHeaderSize = 16;
inline constexpr size_t kDigestSize = 16;  // MD5
// The smallest blob that can be valid: the header, an empty header section, the digest.
inline constexpr size_t kMinBlobSize = kUnencHeaderSize + kDigestSize;

// The header section, deciphered: item header record, trunk table, digest of the table.
inline constexpr size_t kItemHeaderRecordSize = 112;
inline constexpr size_t kTrunkTableEntrySize = 4;  // stored length (2), cipher id (2)

// Fields of the item header record.
inline constexpr size_t kIdentifierSize = 32;
inline constexpr size_t kIdentifierCount = 3;
inline constexpr size_t kIdentifiersOffset = 0;       // three identifiers, 96 characters
inline constexpr size_t kInfoTrunkOffset = 96;        // trunk number of the info record
inline constexpr size_t kDescriptionTrunkOffset = 98;  // trunk number of the description record
inline constexpr size_t kTrunkCountOffset = 102;       // N

// Cipher ids of the header section and of each trunk.
enum CipherId : uint16_t {
  kCipherPlain = 1,
  kCipherDesCbc = 2,     // { plain length (2) } DES-CBC, whole blocks covering the plain text
  kCipherTripleDes = 3,  // { plain length (2) } triple-DES EDE ECB, plain length / 8 + 1 blocks
};
inline constexpr char kDesCbcKeyText[] = "A3C7F190";
inline constexpr char kTripleDesKeyText[] = "5B1E9D07C2A4F6385B1E9D07";
// Where each of the three triple-DES keys starts in its key text (each runs to the text's end).
inline constexpr size_t kTripleDesKeyStarts[3] = {0, 8, 16};

// A trunk, deciphered, is { type (2), data }.
inline constexpr size_t kTrunkTypeSize = 2;
enum TrunkType : uint16_t {
  kTypeText = 1,
  kTypeInfo = 513,
  kTypeDescription = 514,
  kType515 = 515,
  kTypeSchedule = 516,
  kTypeAction = 517,
  kTypeActionRef = 518,
  kTypeMenu = 519,
};

// Offsets into a trunk's data, by type. Fields named *Trunk hold trunk numbers and stay in
// stored (big-endian) order after conversion; the other numbers are turned to host order.

// Type 1, a text fragment.
inline constexpr size_t kTextPieceLengthOffset = 0;
inline constexpr size_t kTextNextTrunk = 2;  // continuation, 0 = none
inline constexpr size_t kTextPieceOffset = 4;

// Type 513, the info record.
inline constexpr size_t kInfoFlagsOffset = 64;
inline constexpr size_t kInfoStateOffset = 66;
inline constexpr size_t kInfoValue68Offset = 68;
inline constexpr size_t kInfoValue70Offset = 70;
inline constexpr size_t kInfoExpiryOffset = 72;  // 4 bytes
inline constexpr size_t kInfoValue76Offset = 76;
inline constexpr size_t kInfoValue78Offset = 78;
inline constexpr size_t kInfoRecordSize = 80;
inline constexpr size_t kInfoBytesSize = 64;  // bytes 0-63, carried

// Type 514, the description record.
inline constexpr size_t kDescServiceUrlTrunk = 0;
inline constexpr size_t kDescTitleTrunk = 2;
inline constexpr size_t kDescPictureUrlTrunk = 4;
inline constexpr size_t kDescCategoryTrunk = 6;
inline constexpr size_t kDescKeywordsTrunk = 8;
inline constexpr size_t kDescScheduleTrunk = 14;   // first type-516 record
inline constexpr size_t kDescMenuTrunk = 16;       // first type-519 record
inline constexpr size_t kDescActionTrunk = 20;     // first type-517 record
inline constexpr size_t kDescActionRefTrunk = 22;  // first type-518 record
inline constexpr size_t kDescriptionRecordSize = 24;

// Type 515: two numbers.
inline constexpr size_t k515Value32Offset = 32;
inline constexpr size_t k515Value34Offset = 34;
inline constexpr size_t k515RecordSize = 36;

// Type 516, a schedule.
inline constexpr size_t kScheduleNumberOffset = 0;
inline constexpr size_t kScheduleKindOffset = 2;
inline constexpr size_t kScheduleFirstRefOffset = 4;  // number of its first action reference
inline constexpr size_t kScheduleValue10Offset = 10;
inline constexpr size_t kScheduleValueOffset = 12;  // signed, 4 bytes
inline constexpr size_t kScheduleNextTrunk = 30;
inline constexpr size_t kScheduleRecordSize = 32;

// Type 517, an action.
inline constexpr size_t kActionNumberOffset = 0;
inline constexpr size_t kActionValue2Offset = 2;
inline constexpr size_t kActionValue4Offset = 4;
inline constexpr size_t kActionCommandTrunk = 6;
inline constexpr size_t kActionCookieTrunk = 8;
inline constexpr size_t kActionNoteTrunk = 10;
inline constexpr size_t kActionValue12Offset = 12;  // 4 bytes
inline constexpr size_t kActionNextTrunk = 20;
inline constexpr size_t kActionRecordSize = 22;

// Type 518, an action reference: one node of an action-reference list.
inline constexpr size_t kRefNumberOffset = 0;
inline constexpr size_t kRefActionOffset = 2;
inline constexpr size_t kRefNextRefOffset = 4;  // number of the next reference of the list
inline constexpr size_t kRefNextTrunk = 14;
inline constexpr size_t kActionRefRecordSize = 16;

// Type 519, a menu entry.
inline constexpr size_t kMenuNumberOffset = 0;
inline constexpr size_t kMenuCaptionTrunk = 2;
inline constexpr size_t kMenuValuesOffset = 4;  // six 16-bit values, 4 ... 14
inline constexpr size_t kMenuValueCount = 6;
inline constexpr size_t kMenuFirstRefOffset = 16;  // number of its first action reference
inline constexpr size_t kMenuNextTrunk = 22;
inline constexpr size_t kMenuRecordSize = 24;
// What the six values hold (index into the six).
inline constexpr size_t kMenuParentValue = 0;
inline constexpr size_t kMenuStateValue = 1;
inline constexpr size_t kMenuPlatformValue = 2;

// Texts are EUC-JP in a blob; readers turn them into code page 932 of at most this many bytes.
inline constexpr size_t kTextLimit = 1024;
inline constexpr size_t kShortTextLimit = 256;

}  // namespace qb7data

#endif  // OVALIN_DB_STORE_ITEM_DATA_FORMAT_H_
