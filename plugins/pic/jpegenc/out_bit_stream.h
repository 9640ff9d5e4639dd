// The encoder's output: whole bytes for the headers and an entropy-coded bit stream, in one
// buffer that grows as needed up to a limit. Internal to the encoder (throws its errors).
#ifndef OVALIN_PLUGINS_PIC_JPEGENC_OUT_BIT_STREAM_H_
#define OVALIN_PLUGINS_PIC_JPEGENC_OUT_BIT_STREAM_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace jpegenc {

// Writing past what the output may hold, or more than 16 bits at once.
struct EBufferError {
  const char* where;
};
// A value without a Huffman code.
struct EIndexError {
  const char* where;
};
// The output buffer could not be allocated.
struct EMemoryError {
  const char* where;
  size_t size;
};

class COutBitStream {
 public:
  // Allocates `initial_size` bytes (at most `max_size`); EMemoryError "COutBitStream" when it
  // cannot. The buffer grows as needed; past `max_size` a write throws EBufferError.
  COutBitStream(size_t initial_size, size_t max_size);

  // Appends the low `count` bits of `value`, most significant first; count 0 writes nothing,
  // more than 16 throws EBufferError "SetBits:Max Bit Over". A completed 0xFF byte is followed
  // by a stuffed 0x00.
  void SetBits(uint32_t value, int count);
  // The whole-byte writes first complete a partly written byte with 1-bits.
  void SetByte(uint8_t value);
  void SetWord(uint16_t value);  // big-endian
  void CopyByte(const void* bytes, size_t count);

  // For the encoder's inner loop: like SetBits for 1 ... 32 bits, without the count check.
  inline void PutBits(uint32_t value, int count) {
    acc_ = (acc_ << count) | (value & (0xFFFFFFFFu >> (32 - count)));
    pending_ += count;
    if (pending_ >= 32) FlushWord();
  }

  size_t size() const { return pos_; }
  // Hands out the bytes written so far (the bit writer must be at a byte boundary).
  std::vector<uint8_t> Take();

 private:
  void FlushWord();
  void CompletePartialByte();
  void EmitStuffed(uint8_t byte);
  void Reserve(size_t count, const char* where);

  std::vector<uint8_t> buffer_;
  size_t pos_ = 0;
  size_t max_size_;
  uint64_t acc_ = 0;  // the low `pending_` bits are not written yet
  int pending_ = 0;
};

}  // namespace jpegenc

#endif  // OVALIN_PLUGINS_PIC_JPEGENC_OUT_BIT_STREAM_H_
