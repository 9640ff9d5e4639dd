// Fixed-width fields in byte buffers, read and written without alignment assumptions: little
// endian (the part container, bitmaps, the cipher's words), big endian (item data), and host
// order (shared-memory tables that only processes of this machine read).
#ifndef OVALIN_LIBS_BYTEORDER_BYTE_ORDER_H_
#define OVALIN_LIBS_BYTEORDER_BYTE_ORDER_H_

#include <cstdint>
#include <cstring>

namespace byte_order {

// Little-endian loads assemble the value from the lowest-addressed byte up, so they give the same
// result on any host and need no alignment; bytes 0x34 0x12 give 0x1234.
inline uint16_t LoadLE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t LoadLE32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
// Each shifted value is cut to its low byte and the least significant byte goes first;
// StoreLE16(p, 0x1234) writes 0x34 then 0x12.
inline void StoreLE16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void StoreLE32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

// The big-endian forms mirror the little-endian ones: the first byte is the most significant, so
// bytes 0x12 0x34 give 0x1234.
inline uint16_t LoadBE16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t LoadBE32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
inline void StoreBE16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void StoreBE32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// Host order copies the bytes with memcpy, which allows unaligned pointers without aliasing
// trouble; the value therefore depends on the machine's byte order and only round-trips on
// machines with the same order.
inline uint16_t LoadHost16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline uint32_t LoadHost32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline uint64_t LoadHost64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
// Copies the same four bytes straight into a signed int, so a stored negative value comes back
// with its sign and needs no conversion.
inline int32_t LoadHostInt32(const uint8_t* p) {
  int32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void StoreHost16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, sizeof v); }
inline void StoreHost32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, sizeof v); }
inline void StoreHost64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, sizeof v); }
inline void StoreHostInt32(uint8_t* p, int32_t v) { std::memcpy(p, &v, sizeof v); }

}  // namespace byte_order

#endif  // OVALIN_LIBS_BYTEORDER_BYTE_ORDER_H_
