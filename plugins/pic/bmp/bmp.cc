/*
 * Converts BMP file images into the packed bitmap form that the dib code holds, and converts such
 * bitmaps back into files. ReadInto reads every byte through Source::ReadAt, so the source checks
 * each read against its bounds. It checks the file and information headers, builds a fresh 40-byte
 * header, widens the colour table to 4-byte entries and stores the rows bottom-up. Read wraps
 * ReadInto and empties the output when it fails. Write validates a bitmap with dib::Parse and puts
 * the 14-byte file header in front of it.
 */
#include "bmp.h"

#include <cstring>
#include <new>

#include "dib.h"

namespace bmp {

// Offset is tested against size_ first, so size_ - offset cannot wrap. A zero count at the very
// end still succeeds, and the buffer is not touched.
bool MemorySource::ReadAt(uint64_t offset, void* buffer, size_t count) {
  if (offset > size_ || count > size_ - offset) return false;
  if (count) std::memcpy(buffer, data_ + offset, count);
  return true;
}

bool HasBmpSignature(const uint8_t file_header[kFileHeaderSize], uint32_t info_header_size) {
  return file_header[0] == 'B' && file_header[1] == 'M' && byte_order::LoadLE32(file_header + 2) != 14 &&
         (info_header_size == dib::kInfoHeaderSize || info_header_size == dib::kCoreHeaderSize);
}

bool IsBmpMemory(const uint8_t* data, size_t size) {
  // More than 53 bytes means at least a 14-byte file header and a 40-byte information header, so
  // the 4-byte size read at offset 14 stays inside the block.
  return data && size > 53 && HasBmpSignature(data, byte_order::LoadLE32(data + kFileHeaderSize));
}

namespace {

int ReadInto(Source& source, std::vector<uint8_t>* out) {
  const uint64_t size = source.Size();
  uint8_t file_header[kFileHeaderSize];
  uint8_t info[dib::kInfoHeaderSize] = {};
  if (!source.ReadAt(0, file_header, sizeof file_header)) return kErrorRead;
  if (file_header[0] != 'B' || file_header[1] != 'M') return kErrorRead;
  // The first 4 bytes of the information header give its size, and only then is the rest read into
  // the zeroed 40-byte buffer: 8 more bytes for a 12-byte header, 36 for a 40-byte one.
  if (!source.ReadAt(kFileHeaderSize, info, 4)) return kErrorRead;
  const uint32_t info_size = byte_order::LoadLE32(info);
  if (info_size != dib::kInfoHeaderSize && info_size != dib::kCoreHeaderSize) return kErrorRead;
  if (!source.ReadAt(kFileHeaderSize + 4, info + 4, info_size - 4)) return kErrorRead;

  const bool core = info_size == dib::kCoreHeaderSize;
  int64_t width, height;
  int bit_count;
  uint32_t compression = 0, used_colors = 0, important_colors = 0;
  int32_t x_resolution = 0, y_resolution = 0;
  // The 12-byte header has 16-bit unsigned width and height, so neither can be negative there.
  // Compression, resolution and colour counts stay 0.
  if (core) {
    width = byte_order::LoadLE16(info + 4);
    height = byte_order::LoadLE16(info + 6);
    bit_count = byte_order::LoadLE16(info + 10);
  } else {
    width = static_cast<int32_t>(byte_order::LoadLE32(info + 4));
    height = static_cast<int32_t>(byte_order::LoadLE32(info + 8));
    bit_count = byte_order::LoadLE16(info + 14);
    compression = byte_order::LoadLE32(info + 16);
    x_resolution = static_cast<int32_t>(byte_order::LoadLE32(info + 24));
    y_resolution = static_cast<int32_t>(byte_order::LoadLE32(info + 28));
    used_colors = byte_order::LoadLE32(info + 32);
    important_colors = byte_order::LoadLE32(info + 36);
  }
  if (compression != 0 || !dib::IsSupportedBitCount(bit_count) || width <= 0 || height == 0) return kErrorRead;
  const bool top_down = height < 0;
  const int64_t rows = top_down ? -height : height;
  if (width > dib::kMaxDimension || rows > dib::kMaxDimension) return kErrorMemory;
  if (core && bit_count > 24) return kErrorRead;
  const uint32_t colors = dib::ColorTableEntries(bit_count, used_colors);
  if (colors > dib::kMaxColorTableEntries) return kErrorRead;

  const uint64_t entry_size = core ? 3 : 4;
  const uint64_t table_offset = kFileHeaderSize + info_size;
  const uint64_t table_end = table_offset + colors * entry_size;
  // A pixel offset that points into the headers or the colour table is raised to the table's end.
  // With 256 four-byte entries after a 40-byte header, table_end is 14 + 40 + 1024 = 1078, so a
  // field of 54 becomes 1078.
  const uint64_t pixel_offset = byte_order::LoadLE32(file_header + 10) >= table_end ? byte_order::LoadLE32(file_header + 10) : table_end;
  const size_t row_bytes = dib::RowBytes(static_cast<int32_t>(width), bit_count);
  const uint64_t image = static_cast<uint64_t>(row_bytes) * static_cast<uint64_t>(rows);
  // pixel_offset is checked against size before size - pixel_offset is taken, so the subtraction
  // cannot wrap.
  if (table_end > size || pixel_offset > size || image > size - pixel_offset) return kErrorRead;

  // The output always uses 4-byte colour entries, so the 3-byte entries of a 12-byte-header file
  // take 4 bytes each here.
  const size_t head = dib::kInfoHeaderSize + colors * 4;
  try {
    out->assign(head + static_cast<size_t>(image), 0);
  } catch (const std::bad_alloc&) {
    return kErrorMemory;
  }
  uint8_t* header = out->data();
  byte_order::StoreLE32(header, dib::kInfoHeaderSize);
  byte_order::StoreLE32(header + 4, static_cast<uint32_t>(width));
  byte_order::StoreLE32(header + 8, static_cast<uint32_t>(rows));
  byte_order::StoreLE16(header + 12, 1);
  byte_order::StoreLE16(header + 14, static_cast<uint16_t>(bit_count));
  byte_order::StoreLE32(header + 20, static_cast<uint32_t>(image));
  byte_order::StoreLE32(header + 24, static_cast<uint32_t>(x_resolution));
  byte_order::StoreLE32(header + 28, static_cast<uint32_t>(y_resolution));
  byte_order::StoreLE32(header + 32, used_colors);
  byte_order::StoreLE32(header + 36, important_colors > colors ? colors : important_colors);

  uint8_t table[dib::kMaxColorTableEntries * 4];
  if (!source.ReadAt(table_offset, table, static_cast<size_t>(colors * entry_size))) return kErrorRead;
  for (uint32_t i = 0; i < colors; ++i) {
    uint8_t* entry = header + dib::kInfoHeaderSize + 4 * i;
    // Only the three colour bytes are kept; the fourth byte of every entry becomes 0 whatever the
    // file held.
    std::memcpy(entry, table + entry_size * i, 3);
    entry[3] = 0;
  }

  uint8_t* bits = header + head;
  if (!top_down) {
    if (!source.ReadAt(pixel_offset, bits, static_cast<size_t>(image))) return kErrorRead;
  } else {
    // Top-down rows are flipped one at a time: with 3 rows, file row 0 lands in output row 2 and
    // file row 2 in output row 0.
    for (int64_t y = 0; y < rows; ++y) {
      uint8_t* row = bits + static_cast<size_t>(rows - 1 - y) * row_bytes;
      if (!source.ReadAt(pixel_offset + static_cast<uint64_t>(y) * row_bytes, row, row_bytes)) return kErrorRead;
    }
  }
  return kOk;
}

}  // namespace

// On failure the vector is emptied and its storage released, so a caller never holds a partly
// filled bitmap.
int Read(Source& source, std::vector<uint8_t>* dib) {
  const int code = ReadInto(source, dib);
  if (code != kOk) {
    dib->clear();
    dib->shrink_to_fit();
  }
  return code;
}

int Write(const uint8_t* data, size_t size, std::vector<uint8_t>* file) {
  dib::DibView view;
  if (!dib::Parse(data, size, &view)) return kErrorRead;
  try {
    file->assign(kFileHeaderSize + view.total_size, 0);
  } catch (const std::bad_alloc&) {
    return kErrorMemory;
  }
  uint8_t* out = file->data();
  out[0] = 'B';
  out[1] = 'M';
  byte_order::StoreLE32(out + 2, static_cast<uint32_t>(kFileHeaderSize + view.total_size));
  // The pixel offset is the two headers plus the colour table: 8 bits with 256 entries gives 14 +
  // 40 + 1024 = 1078.
  byte_order::StoreLE32(out + 10, static_cast<uint32_t>(kFileHeaderSize + dib::kInfoHeaderSize + view.colors * 4));
  // Only view.total_size bytes are copied, so input bytes past the pixels are left out; the other
  // file-header fields stay zero from assign.
  std::memcpy(out + kFileHeaderSize, data, view.total_size);
  return kOk;
}

}  // namespace bmp
