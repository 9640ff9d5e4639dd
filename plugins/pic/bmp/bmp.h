// BMP files: the type test, the reader (40-byte and 12-byte information headers, 1/4/8/16/24/32
// bits, uncompressed) into a packed bitmap, and the writer. Pure computation over a byte
// source; damaged data is a result code, never a read past the input.
#ifndef OVALIN_PLUGINS_PIC_BMP_BMP_H_
#define OVALIN_PLUGINS_PIC_BMP_BMP_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace bmp {

constexpr int kOk = 0;
constexpr int kErrorMemory = -2000;    // memory ran out, or the picture is beyond the size limit
constexpr int kErrorRead = -100000;    // not a readable BMP
constexpr size_t kFileHeaderSize = 14;

// Bytes to read from. ReadAt answers false unless all `count` bytes were read.
class Source {
 public:
  virtual ~Source() = default;
  virtual uint64_t Size() = 0;
  virtual bool ReadAt(uint64_t offset, void* buffer, size_t count) = 0;
};

class MemorySource final : public Source {
 public:
  MemorySource(const void* data, size_t size) : data_(static_cast<const uint8_t*>(data)), size_(size) {}
  uint64_t Size() override { return size_; }
  bool ReadAt(uint64_t offset, void* buffer, size_t count) override;

 private:
  const uint8_t* data_;
  size_t size_;
};

// The start of a BMP file: "BM", a file size field other than 14, and an information header
// size of 40 or 12 (given separately, as the caller read it).
bool HasBmpSignature(const uint8_t file_header[kFileHeaderSize], uint32_t info_header_size);

// The type test of a memory block: longer than 53 bytes, with the BMP signature.
bool IsBmpMemory(const uint8_t* data, size_t size);

// Reads a BMP file image into a packed bitmap in the held form (40-byte header, colour table of
// 4-byte entries, rows bottom-up). 0, kErrorRead or kErrorMemory; *dib is emptied on failure.
int Read(Source& source, std::vector<uint8_t>* dib);

// The BMP file of a packed bitmap (validated as dib::Parse does): the 14-byte file header and
// the bitmap as it is. 0, kErrorRead for a bitmap that is not acceptable, kErrorMemory.
int Write(const uint8_t* dib, size_t size, std::vector<uint8_t>* file);

}  // namespace bmp

#endif  // OVALIN_PLUGINS_PIC_BMP_BMP_H_
