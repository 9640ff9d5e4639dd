#include "blob_locator.h"

#include <cstring>
#include <new>

#include "byteorder/byte_order.h"
#include "jpegscan/jpeg_scan.h"
#include "store/item_data_format.h"
#include "store/qb7_data.h"

namespace qb7data {

bool IsBlobCandidate(const uint8_t* data, size_t length, size_t at) {
  if (at >= length || length - at <= kUnencHeaderSize) return false;
  const uint8_t* p = data + at;
  return p[0] == kMagicByte && p[1] == kMagicByte && byte_order::LoadBE16(p + kVersionOffset) == kVersion &&
         byte_order::LoadBE32(p + kTotalLengthOffset) == length - at;
}

size_t FindBlob(const uint8_t* data, size_t length, size_t from) {
  if (length <= kUnencHeaderSize) return length;
  const size_t last = length - kUnencHeaderSize - 1;  // the last position with > 16 bytes left
  size_t at = from;
  while (at <= last) {
    const void* hit = std::memchr(data + at, kMagicByte, last + 1 - at);
    if (!hit) break;
    at = static_cast<size_t>(static_cast<const uint8_t*>(hit) - data);
    if (IsBlobCandidate(data, length, at) &&
        CQB7Data::IsQB7Data(reinterpret_cast<const char*>(data + at), length - at)) {
      return at;
    }
    ++at;
  }
  return length;
}

size_t CompressedImageEnd(const uint8_t* data, size_t length) {
  try {
    return jpegscan::CompressedImageLength(data, length);
  } catch (...) {
    return 0;
  }
}

bool ReadWholeFile(QB7File* file, std::vector<uint8_t>* contents) {
  contents->clear();
  // A failed seek answers 0 as well; the file's error tells them apart.
  if (!file || file->Seek(0, QB7File::begin) != 0 || file->GetLastError() != QB7File::none) {
    return false;
  }
  const uint32_t length = file->GetLength();
  if (length == UINT32_MAX) return false;  // the interface's failure answer
  try {
    contents->resize(length);
  } catch (const std::bad_alloc&) {
    return false;
  }
  uint32_t done = 0;
  while (done < length) {
    const uint32_t got = file->Read(contents->data() + done, length - done);
    if (got == 0) break;
    done += got;
  }
  if (done != length) {
    contents->clear();
    return false;
  }
  return true;
}

}  // namespace qb7data
