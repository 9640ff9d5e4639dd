/*
 * Collects JPEG output in one growing byte buffer. Header writers put whole bytes, while
 * entropy-coded bits gather in a 64-bit accumulator and leave as 32-bit words, with a 0x00 stuffed
 * after each 0xFF byte. Each whole-byte write and Take first pad any pending bits to a byte
 * boundary with 1-bits, so header bytes and scan bits may follow one another in any order.
 */
#include "out_bit_stream.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

namespace jpegenc {

COutBitStream::COutBitStream(size_t initial_size, size_t max_size) : max_size_(max_size) {
  const size_t size = std::min(initial_size, max_size);
  try {
    buffer_.resize(size);
  } catch (const std::bad_alloc&) {
    throw EMemoryError{"COutBitStream", size};
  } catch (const std::length_error&) {
    throw EMemoryError{"COutBitStream", size};
  }
}

void COutBitStream::Reserve(size_t count, const char* where) {
  if (buffer_.size() - pos_ >= count) return;
  // Compared as a difference so that pos_ + count cannot wrap around.
  if (count > max_size_ - pos_) throw EBufferError{where};
  const size_t needed = pos_ + count;
  // Doubles the buffer until half the limit is passed, then jumps to the limit; e.g. 4096 bytes
  // grow to 8192, and where doubling still falls short the exact need is used.
  size_t grown = buffer_.size() > max_size_ / 2 ? max_size_ : buffer_.size() * 2;
  grown = std::max(grown, needed);
  try {
    buffer_.resize(grown);
  } catch (...) {
    // More than this process can hold: the output cannot be written.
    throw EBufferError{where};
  }
}

void COutBitStream::EmitStuffed(uint8_t byte) {
  Reserve(2, "SetBits");
  buffer_[pos_++] = byte;
  if (byte == 0xFF) buffer_[pos_++] = 0x00;
}

void COutBitStream::FlushWord() {
  pending_ -= 32;
  // Takes the oldest 32 pending bits; bits above them in acc_ were written earlier and are dropped
  // by the cast.
  const uint32_t word = static_cast<uint32_t>(acc_ >> pending_);
  // No 0xFF byte in the word (no zero byte in its complement): the four bytes go out as they are.
  if ((((~word) - 0x01010101u) & word & 0x80808080u) == 0) {
    Reserve(4, "SetBits");
    uint8_t* out = buffer_.data() + pos_;
    out[0] = static_cast<uint8_t>(word >> 24);
    out[1] = static_cast<uint8_t>(word >> 16);
    out[2] = static_cast<uint8_t>(word >> 8);
    out[3] = static_cast<uint8_t>(word);
    pos_ += 4;
    return;
  }
  EmitStuffed(static_cast<uint8_t>(word >> 24));
  EmitStuffed(static_cast<uint8_t>(word >> 16));
  EmitStuffed(static_cast<uint8_t>(word >> 8));
  EmitStuffed(static_cast<uint8_t>(word));
}

void COutBitStream::SetBits(uint32_t value, int count) {
  if (count > 16) throw EBufferError{"SetBits:Max Bit Over"};
  if (count <= 0) return;
  PutBits(value, count);
}

void COutBitStream::CompletePartialByte() {
  while (pending_ >= 8) {
    pending_ -= 8;
    EmitStuffed(static_cast<uint8_t>(acc_ >> pending_));
  }
  if (pending_ > 0) {
    const int fill = 8 - pending_;
    // Example: with 3 pending bits 101, fill is 5 and the byte written is 10111111.
    EmitStuffed(static_cast<uint8_t>((acc_ << fill) | ((1u << fill) - 1)));
    pending_ = 0;
  }
}

void COutBitStream::SetByte(uint8_t value) {
  CompletePartialByte();
  Reserve(1, "SetByte");
  buffer_[pos_++] = value;
}

void COutBitStream::SetWord(uint16_t value) {
  CompletePartialByte();
  Reserve(2, "SetWord");
  buffer_[pos_++] = static_cast<uint8_t>(value >> 8);
  buffer_[pos_++] = static_cast<uint8_t>(value);
}

void COutBitStream::CopyByte(const void* bytes, size_t count) {
  CompletePartialByte();
  if (count == 0) return;
  Reserve(count, "CopyByte");
  std::memcpy(buffer_.data() + pos_, bytes, count);
  pos_ += count;
}

std::vector<uint8_t> COutBitStream::Take() {
  CompletePartialByte();
  // Drops the unused growth slack so that the vector holds exactly the written bytes.
  buffer_.resize(pos_);
  pos_ = 0;
  return std::move(buffer_);
}

}  // namespace jpegenc
