// Item data from the network: the blob check, the header codec, every trunk reader and the item
// data schema, and finding a blob at the end of a picture file.
//
// The first input byte picks a mode. Mode 0 takes the rest as it is. Mode 1 repairs the rest
// first: the header fields, the trunk-table digest inside the (deciphered, then re-enciphered)
// header section and the blob digest, so that the readers behind the digests get exercised.
// Mode 2 takes the rest as a picture file and loads the blob that ends it.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "byteorder/byte_order.h"
#include "memory_file.h"
#include "plugin/qb7_interfaces.h"
#include "store/item_cipher.h"
#include "store/item_data.h"
#include "store/item_data_codec.h"
#include "store/qb7_data.h"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace qb7data;  // NOLINT


void Repair(Bytes* blob) {
  if (blob->size() < kMinBlobSize) return;
  uint8_t* b = blob->data();
  b[0] = b[1] = kMagicByte;
  b[2] = 0;
  b[3] = 1;
  const size_t body_end = blob->size() - kDigestSize;
  size_t h = std::min<size_t>(byte_order::LoadBE32(b + kHeaderLengthOffset), body_end - kUnencHeaderSize);
  const uint16_t cipher = byte_order::LoadBE16(b + kHeaderCipherOffset);
  Bytes section;
  if (Decipher(cipher, b + kUnencHeaderSize, h, &section) &&
      section.size() >= kItemHeaderRecordSize) {
    const size_t n = byte_order::LoadBE16(section.data() + kTrunkCountOffset);
    const size_t table = kItemHeaderRecordSize;
    if (section.size() >= table + 4 * n + kDigestSize) {
      Md5Digest(section.data() + table, 4 * n, section.data() + table + 4 * n);
      Bytes stored;
      if (Encipher(cipher, section.data(), section.size(), &stored)) {
        Bytes out(b, b + kUnencHeaderSize);
        out.insert(out.end(), stored.begin(), stored.end());
        out.insert(out.end(), blob->begin() + static_cast<ptrdiff_t>(kUnencHeaderSize + h),
                   blob->end());
        *blob = std::move(out);
        h = stored.size();
      }
    }
  }
  b = blob->data();
  byte_order::StoreBE32(b + kHeaderLengthOffset, static_cast<uint32_t>(h));
  byte_order::StoreBE32(b + kTotalLengthOffset, static_cast<uint32_t>(blob->size()));
  Md5Digest(b, blob->size() - kDigestSize, b + blob->size() - kDigestSize);
}

using fuzz_support::MemoryFile;

void ReadEverything(const Bytes& blob) {
  CQB7Data data;
  if (data.Load(reinterpret_cast<const char*>(blob.data()), blob.size())) {
    // A held blob is left as it was, whatever the readers make of it.
    QB7ItemData item;
    if (item.Open(data)) {
      QB7DecodedHeader* header = item.header();
      const uint16_t n = header->trunk_count();
      for (uint16_t k = 1; k <= n; ++k) header->GetTrunk(k);
      std::string text;
      std::vector<ScheduleRecord> schedules;
      std::vector<ActionRecord> actions;
      std::vector<ActionRefRecord> refs;
      std::vector<MenuRecord> menus;
      // Every trunk as the start of every kind of chain (bounded: the first 64 trunks).
      for (uint16_t k = 0; k <= n && k <= 64; ++k) {
        ReadText(header, k, &text);
        ReadTextCp932(header, k, kTextLimit, &text);
        ReadScheduleChain(header, k, &schedules);
        ReadActionChain(header, k, &actions);
        ReadActionRefChain(header, k, &refs);
        ReadMenuChain(header, k, &menus);
      }
      InfoRecord info;
      ReadInfoRecord(header, &info);
      PropertyRecord property;
      item.GetPropertyRecord(&property);
      item.Title();
      item.ServiceUrl();
      item.PictureUrl();
      item.Category();
      item.KeywordText();
      item.MayBeUsed(1700000000);
      item.UpdateNeeded();
      item.SavingAllowed();
      item.UpdatingAllowed();
      Definitions definitions;
      item.ReadDefinitions(&definitions);
    }
    if (data.GetLength() != blob.size() ||
        std::memcmp(data.GetQB7Data(), blob.data(), blob.size()) != 0) {
      __builtin_trap();
    }
  }
  // The decoder on its own, digests and all.
  QB7DecodedHeader header;
  header.Decode(blob.data(), blob.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1u << 20)) return 0;
  Bytes rest(data + 1, data + size);
  switch (data[0] % 3) {
    case 0:
      ReadEverything(rest);
      break;
    case 1:
      Repair(&rest);
      ReadEverything(rest);
      break;
    default: {
      MemoryFile file(rest);
      CQB7Data blob;
      if (blob.Load(&file)) ReadEverything(Bytes(blob.GetQB7Data(), blob.GetQB7Data() + blob.GetLength()));
      break;
    }
  }
  EucJpToCp932(std::string(reinterpret_cast<const char*>(data), size), kTextLimit);
  return 0;
}
