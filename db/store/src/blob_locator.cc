#include "blob_locator.h"

#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

namespace {

// The first position in [at, last] that starts with a blob's magic and version (40 40 00 01), or
// `last` + 1. Pictures hold 0x40 often, two of them in a row seldom.
size_t NextBlobStart(const uint8_t* data, size_t at, size_t last) {
#if defined(__SSE2__)
  const __m128i magic = _mm_set1_epi8(static_cast<char>(kMagicByte));
  const auto magic_bits = [&magic](const uint8_t* p) {
    return static_cast<uint32_t>(_mm_movemask_epi8(
        _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), magic)));
  };
  // 64 positions at a time; a blob's header after `last` keeps the reads within the data.
  for (; at + 63 <= last; at += 64) {
    const uint8_t* p = data + at;
    const uint64_t bits = magic_bits(p) | uint64_t{magic_bits(p + 16)} << 16 |
                          uint64_t{magic_bits(p + 32)} << 32 | uint64_t{magic_bits(p + 48)} << 48;
    // Positions whose next byte is the magic too; the block's last position looks one further.
    uint64_t pairs = bits & (bits >> 1 | uint64_t{p[64] == kMagicByte} << 63);
    for (; pairs != 0; pairs &= pairs - 1) {
      const uint8_t* q = p + __builtin_ctzll(pairs);
      if (byte_order::LoadBE16(q + kVersionOffset) == kVersion)
        return static_cast<size_t>(q - data);
    }
  }
#endif
  for (; at <= last; ++at) {
    const uint8_t* p = data + at;
    if (p[0] == kMagicByte && p[1] == kMagicByte &&
        byte_order::LoadBE16(p + kVersionOffset) == kVersion) {
      return at;
    }
  }
  return last + 1;
}

}  // namespace

size_t FindBlob(const uint8_t* data, size_t length, size_t from) {
  if (length <= kUnencHeaderSize) return length;
  const size_t last = length - kUnencHeaderSize - 1;  // the last position with > 16 bytes left
  for (size_t at = NextBlobStart(data, from, last); at <= last;
       at = NextBlobStart(data, at + 1, last)) {
    if (IsBlobCandidate(data, length, at) &&
        CQB7Data::IsQB7Data(reinterpret_cast<const char*>(data + at), length - at)) {
      return at;
    }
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

size_t FindBlobAfterEndMarker(const uint8_t* data, size_t length) {
  size_t marked = 0;
  try {
    marked = jpegscan::MarkedImageLength(data, length);
  } catch (...) {
    return length;
  }
  return marked == 0 ? length : FindBlob(data, length, marked);
}

bool ReadWholeFile(QB7File* file, FileContents* contents) {
  *contents = FileContents();
  // A failed seek answers 0 as well; the file's error tells them apart.
  if (!file || file->Seek(0, QB7File::begin) != 0 || file->GetLastError() != QB7File::none) {
    return false;
  }
  const uint32_t length = file->GetLength();
  if (length == UINT32_MAX) return false;  // the interface's failure answer
  std::unique_ptr<uint8_t[]> bytes(new (std::nothrow) uint8_t[length == 0 ? 1 : length]);
  if (!bytes) return false;
  uint32_t done = 0;
  while (done < length) {
    const uint32_t got = file->Read(bytes.get() + done, length - done);
    if (got == 0) break;
    done += got;
  }
  if (done != length) return false;
  contents->bytes = std::move(bytes);
  contents->size = length;
  return true;
}

}  // namespace qb7data
