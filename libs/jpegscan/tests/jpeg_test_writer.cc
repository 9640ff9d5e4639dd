/*
 * Writes baseline JPEG byte streams for tests from a Picture. Write emits SOI, an optional JFIF
 * APP0 and COM, one DQT per quantisation table a component uses, one DHT carrying three DC and
 * three AC tables, then SOF0, an optional DRI and SOS. It then Huffman-codes every block in MCU
 * order, with restart markers, and closes with EOI, reporting where the entropy-coded bytes start
 * and end. RandomPicture fills a Picture with block values that the chosen tables can code. The
 * MCU helpers compute the block count that Write checks for.
 */
#include "jpeg_test_writer.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <utility>

namespace jpegtest {
namespace {

// Entry k is the natural (row-major) index of zigzag position k. DQT output and AC coding both
// walk through it.
const uint8_t kZigZag[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  //
    12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,  //
    35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,  //
    58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// bits[i] counts the codes of length i + 1, and values lists the symbols in code order, as a DHT
// stores them.
struct TableSpec {
  std::array<uint8_t, 16> bits;
  std::vector<uint8_t> values;
};

const TableSpec kDcLuminance = {{0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0},
                                {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}};
const TableSpec kDcChrominance = {{0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0},
                                  {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}};
const TableSpec kAcLuminance = {
    {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d},
    {0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61,
     0x07, 0x22, 0x71, 0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52,
     0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72, 0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25,
     0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45,
     0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64,
     0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83,
     0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99,
     0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6,
     0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3,
     0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8,
     0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa}};
const TableSpec kAcChrominance = {
    {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77},
    {0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61,
     0x71, 0x13, 0x22, 0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33,
     0x52, 0xf0, 0x15, 0x62, 0x72, 0xd1, 0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18,
     0x19, 0x1a, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44,
     0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63,
     0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a,
     0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97,
     0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4,
     0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca,
     0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7,
     0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa}};

// 17 codes of length 5 for DC sizes 0 to 16, so differences up to 65535 can be coded. 17 fits
// among the 32 codes of that length.
TableSpec WideDc() {
  TableSpec t{};
  t.bits[4] = 17;
  for (int s = 0; s <= 16; ++s) t.values.push_back(static_cast<uint8_t>(s));
  return t;
}

// EOB, ZRL and every run 0 to 15 with every size 1 to 15 make 2 + 240 = 242 symbols, all of length
// 8. That fits the 256 codes of that length and allows AC values up to 32767.
TableSpec WideAc() {
  TableSpec t{};
  t.values.push_back(0x00);
  t.values.push_back(0xF0);
  for (int r = 0; r < 16; ++r) {
    for (int s = 1; s <= 15; ++s) t.values.push_back(static_cast<uint8_t>(r << 4 | s));
  }
  t.bits[7] = static_cast<uint8_t>(t.values.size());
  return t;
}

// symbol -> (code, length), canonical codes of T.81 Annex C.
using CodeMap = std::map<int, std::pair<uint32_t, int>>;
// Codes rise by one per symbol and double at each new length. For the DC luminance counts this
// gives 00, then (00 + 1) << 1 = 010, 011 and so on. A symbol listed twice keeps its last code.
CodeMap Codes(const TableSpec& t) {
  CodeMap map;
  uint32_t code = 0;
  size_t k = 0;
  for (int length = 1; length <= 16; ++length) {
    for (int n = 0; n < t.bits[length - 1]; ++n) map[t.values[k++]] = {code++, length};
    code <<= 1;
  }
  return map;
}

int SizeOf(int32_t v) {
  // The magnitude is taken through int64_t so that INT32_MIN does not overflow when negated.
  uint32_t a = static_cast<uint32_t>(v < 0 ? -static_cast<int64_t>(v) : v);
  // Counts significant bits of the magnitude: -5 gives 3, and 0 gives 0.
  int s = 0;
  while (a != 0) {
    ++s;
    a >>= 1;
  }
  return s;
}

// Packs bits most significant first into out_. Each complete byte is appended, with 0x00 after any
// 0xFF. Up to seven bits stay pending until PadWithOnes.
class BitWriter {
 public:
  explicit BitWriter(std::vector<uint8_t>* out) : out_(out) {}
  void Put(uint32_t bits, int count) {
    for (int i = count - 1; i >= 0; --i) {
      byte_ = static_cast<uint8_t>(byte_ << 1 | ((bits >> i) & 1));
      if (++filled_ == 8) Flush();
    }
  }
  // Does nothing when already on a byte boundary, and otherwise fills the byte with 1 bits.
  void PadWithOnes() {
    while (filled_ != 0) Put(1, 1);
  }

 private:
  void Flush() {
    out_->push_back(byte_);
    if (byte_ == 0xFF) out_->push_back(0x00);
    byte_ = 0;
    filled_ = 0;
  }
  std::vector<uint8_t>* out_;
  uint8_t byte_ = 0;
  int filled_ = 0;
};

void Put16(std::vector<uint8_t>* out, int v) {
  out->push_back(static_cast<uint8_t>(v >> 8));
  out->push_back(static_cast<uint8_t>(v));
}

void PutTable(std::vector<uint8_t>* out, int tc, int th, const TableSpec& t) {
  // The class goes in the high nibble (0 for DC, 1 for AC) and the table number in the low nibble.
  // Then come the 16 counts and the symbols.
  out->push_back(static_cast<uint8_t>(tc << 4 | th));
  out->insert(out->end(), t.bits.begin(), t.bits.end());
  out->insert(out->end(), t.values.begin(), t.values.end());
}

}  // namespace

int MaxH(const Picture& p) {
  int m = 0;
  for (const auto& c : p.components) m = std::max<int>(m, c.h);
  return m;
}
int MaxV(const Picture& p) {
  int m = 0;
  for (const auto& c : p.components) m = std::max<int>(m, c.v);
  return m;
}
int McuColumns(const Picture& p) {
  // Block columns are rounded up, and then MCU columns are too. Width 17 with MaxH 2 gives 3
  // blocks and so 2 columns.
  const int blocks = (p.width + 7) / 8;
  return (blocks + MaxH(p) - 1) / MaxH(p);
}
int McuRows(const Picture& p) {
  const int blocks = (p.height + 7) / 8;
  return (blocks + MaxV(p) - 1) / MaxV(p);
}
int BlocksPerMcu(const Picture& p) {
  int n = 0;
  for (const auto& c : p.components) n += c.h * c.v;
  return n;
}

std::vector<uint8_t> Write(const Picture& p) {
  size_t start, end;
  return Write(p, &start, &end);
}

std::vector<uint8_t> Write(const Picture& p, size_t* scan_start, size_t* scan_end) {
  // Bytes placed before the SOI come first.
  std::vector<uint8_t> out(p.before_soi);
  out.insert(out.end(), {0xFF, 0xD8});
  if (p.jfif) {
    out.insert(out.end(), {0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F', 0, 1, 2, 1, 0, 72, 0, 72, 0, 0});
  }
  if (!p.comment.empty()) {
    out.insert(out.end(), {0xFF, 0xFE});
    Put16(&out, static_cast<int>(p.comment.size()) + 2);
    out.insert(out.end(), p.comment.begin(), p.comment.end());
  }
  // Only tables that some component names get a DQT. A 16-bit table sets 0x10 in the Pq/Tq byte
  // and makes the length 2 + 1 + 128 = 131.
  for (int t = 0; t < 4; ++t) {
    bool used = false;
    for (const auto& c : p.components) used = used || c.tq == t;
    if (!used) continue;
    out.insert(out.end(), {0xFF, 0xDB});
    Put16(&out, 2 + 1 + 64 * (p.quant16[t] ? 2 : 1));
    out.push_back(static_cast<uint8_t>((p.quant16[t] ? 0x10 : 0) | t));
    for (int k = 0; k < 64; ++k) {
      // quant is in natural order and is written in zigzag order.
      const uint16_t q = p.quant[t][kZigZag[k]];
      if (p.quant16[t]) {
        Put16(&out, q);
      } else {
        out.push_back(static_cast<uint8_t>(q));
      }
    }
  }
  // Tables 0, 1 and 2 of each class.
  TableSpec dc[3], ac[3];
  if (p.tables == Tables::kStandard) {
    dc[0] = kDcLuminance;
    dc[1] = kDcChrominance;
    dc[2] = kDcLuminance;
    ac[0] = kAcLuminance;
    ac[1] = kAcChrominance;
    ac[2] = kAcLuminance;
  } else {
    dc[0] = dc[1] = dc[2] = WideDc();
    ac[0] = ac[1] = ac[2] = WideAc();
  }
  std::vector<uint8_t> dht;
  // All six tables go into one DHT segment, whether or not a component uses them.
  for (int t = 0; t < 3; ++t) {
    PutTable(&dht, 0, t, dc[t]);
    PutTable(&dht, 1, t, ac[t]);
  }
  out.insert(out.end(), {0xFF, 0xC4});
  Put16(&out, static_cast<int>(dht.size()) + 2);
  out.insert(out.end(), dht.begin(), dht.end());

  out.insert(out.end(), {0xFF, 0xC0});
  // Length 8 + 3 per component. Each component is written as id, then H << 4 | V, then its
  // quantisation table.
  Put16(&out, 8 + 3 * static_cast<int>(p.components.size()));
  out.push_back(p.precision);
  Put16(&out, p.height);
  Put16(&out, p.width);
  out.push_back(static_cast<uint8_t>(p.components.size()));
  for (const auto& c : p.components) {
    out.insert(out.end(), {c.id, static_cast<uint8_t>(c.h << 4 | c.v), c.tq});
  }
  // DRI is written only for a nonzero interval.
  if (p.restart_interval != 0) {
    out.insert(out.end(), {0xFF, 0xDD, 0, 4});
    Put16(&out, p.restart_interval);
  }
  out.insert(out.end(), {0xFF, 0xDA});
  // Length 6 + 2 per component. Each component is written as id, then DC table << 4 | AC table.
  Put16(&out, 6 + 2 * static_cast<int>(p.components.size()));
  out.push_back(static_cast<uint8_t>(p.components.size()));
  for (const auto& c : p.components) {
    out.insert(out.end(), {c.id, static_cast<uint8_t>(c.td << 4 | c.ta)});
  }
  // Spectral range 0 to 63 and approximation 0, as a baseline scan has.
  out.insert(out.end(), {0, 63, 0});
  *scan_start = out.size();

  CodeMap dc_codes[3], ac_codes[3];
  for (int t = 0; t < 3; ++t) {
    dc_codes[t] = Codes(dc[t]);
    ac_codes[t] = Codes(ac[t]);
  }
  BitWriter bits(&out);
  auto put_symbol = [&](const CodeMap& map, int symbol) {
    const auto it = map.find(symbol);
    if (it == map.end()) throw std::invalid_argument("no code for a symbol");
    bits.Put(it->second.first, it->second.second);
  };
  // p.blocks must hold exactly one MCU's worth of blocks per MCU, or an exception is thrown.
  const int mcus = McuColumns(p) * McuRows(p);
  const size_t per_mcu = static_cast<size_t>(BlocksPerMcu(p));
  if (p.blocks.size() != static_cast<size_t>(mcus) * per_mcu) {
    throw std::invalid_argument("wrong number of blocks");
  }
  int32_t predictor[4] = {0, 0, 0, 0};
  size_t b = 0;
  int rst = 0;
  for (int mcu = 0; mcu < mcus; ++mcu) {
    for (size_t c = 0; c < p.components.size(); ++c) {
      const Component& comp = p.components[c];
      for (int n = 0; n < comp.h * comp.v; ++n) {
        const Block& block = p.blocks[b++];
        // The DC value is coded as a difference from the previous block of the same component.
        const int32_t diff = block[0] - predictor[c];
        predictor[c] = block[0];
        const int size = SizeOf(diff);
        put_symbol(dc_codes[comp.td], size);
        // A negative difference is coded as its size in low bits of diff - 1. For -3 that is size
        // 2 with bits 00, and for 3 it is bits 11.
        if (size > 0) bits.Put(static_cast<uint32_t>(diff < 0 ? diff - 1 : diff), size);
        int run = 0;
        for (int k = 1; k < 64; ++k) {
          const int32_t v = block[kZigZag[k]];
          if (v == 0) {
            ++run;
            continue;
          }
          // A run longer than 15 zeros is broken up with ZRL symbols of 16 zeros each.
          while (run > 15) {
            put_symbol(ac_codes[comp.ta], 0xF0);
            run -= 16;
          }
          const int s = SizeOf(v);
          put_symbol(ac_codes[comp.ta], run << 4 | s);
          bits.Put(static_cast<uint32_t>(v < 0 ? v - 1 : v), s);
          run = 0;
        }
        // An EOB is written only if zeros trail. A block whose coefficient 63 is nonzero ends
        // without one.
        if (run > 0) put_symbol(ac_codes[comp.ta], 0x00);
      }
    }
    // Every restart_interval MCUs, except after the last, the pending bits are padded and RST0 to
    // RST7 are written in turn. The predictors are zeroed, just as a decoder's are.
    if (p.restart_interval != 0 && (mcu + 1) % p.restart_interval == 0 && mcu + 1 < mcus) {
      bits.PadWithOnes();
      out.insert(out.end(), {0xFF, static_cast<uint8_t>(0xD0 + rst)});
      rst = (rst + 1) & 7;
      for (int32_t& pr : predictor) pr = 0;
    }
  }
  bits.PadWithOnes();
  *scan_end = out.size();
  out.insert(out.end(), {0xFF, 0xD9});
  return out;
}

std::array<uint16_t, 64> LuminanceTable() {
  // Values are in natural order.
  return {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
          14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
          18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
          49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
}

std::array<uint16_t, 64> ChrominanceTable() {
  // 99 everywhere except the top-left 4x4 corner.
  std::array<uint16_t, 64> t;
  t.fill(99);
  const uint16_t top[4][4] = {{17, 18, 24, 47}, {18, 21, 26, 66}, {24, 26, 56, 99}, {47, 66, 99, 99}};
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 4; ++x) t[8 * y + x] = top[y][x];
  }
  return t;
}

std::vector<Component> Grey() { return {Component{1, 1, 1, 0, 0, 0}}; }

// Three components with ids 1, 2 and 3. The first has the luma sampling, and the two chroma
// components share the chroma sampling and tables 1.
std::vector<Component> Colour(int yh, int yv, int ch, int cv) {
  return {Component{1, static_cast<uint8_t>(yh), static_cast<uint8_t>(yv), 0, 0, 0},
          Component{2, static_cast<uint8_t>(ch), static_cast<uint8_t>(cv), 1, 1, 1},
          Component{3, static_cast<uint8_t>(ch), static_cast<uint8_t>(cv), 1, 1, 1}};
}

Picture RandomPicture(std::mt19937& rng, uint16_t width, uint16_t height,
                      std::vector<Component> components, Tables tables, bool extremes) {
  Picture p;
  p.width = width;
  p.height = height;
  p.components = std::move(components);
  p.tables = tables;
  p.quant[0] = LuminanceTable();
  p.quant[1] = ChrominanceTable();
  // With extremes, half the pictures get 16-bit tables with random steps from 1 to 65535.
  if (extremes && rng() % 2 == 0) {
    // Large 16-bit steps: the weights no longer fit 16 bits and the sums wrap.
    for (int t = 0; t < 2; ++t) {
      p.quant16[t] = true;
      for (auto& q : p.quant[t]) q = static_cast<uint16_t>(1 + rng() % 65535);
    }
  }
  std::uniform_int_distribution<int> percent(0, 99);
  // Restart intervals now and then.
  if (percent(rng) < 40) p.restart_interval = static_cast<uint16_t>(1 + rng() % 5);
  const bool wide = tables == Tables::kWide;
  // 1023 and 32767 are the largest values of sizes 10 and 15, the most the standard and wide AC
  // tables code. 2047 and 65535 are the limits of DC sizes 11 and 16.
  const int32_t max_ac = wide ? 32767 : 1023;
  const int32_t max_diff = wide ? 65535 : 2047;
  // After a restart the difference is the value itself, so the value stays within half the
  // largest difference; without restarts wide tables let it wander beyond 16 bits.
  const int32_t max_dc = !wide ? 1023 : p.restart_interval != 0 ? 32767 : 10000000;
  const int mcus = McuColumns(p) * McuRows(p);
  std::vector<int32_t> predictor(p.components.size(), 0);
  for (int mcu = 0; mcu < mcus; ++mcu) {
    for (size_t c = 0; c < p.components.size(); ++c) {
      for (int n = 0; n < p.components[c].h * p.components[c].v; ++n) {
        Block block{};
        // Under extremes, about 10% of blocks take large DC steps and coefficients anywhere in the
        // block.
        const bool wild = extremes && percent(rng) < 10;
        const int32_t step = wild ? max_diff : 40;
        // The DC value wanders from the previous block's value. Clamping to max_dc keeps every
        // difference within max_diff: for the standard tables, 2 * 1023 = 2046 <= 2047.
        int32_t dc = predictor[c] + std::uniform_int_distribution<int32_t>(-step, step)(rng);
        dc = std::clamp<int32_t>(dc, -max_dc, max_dc);
        block[0] = dc;
        predictor[c] = dc;
        const int nonzero =
            wild ? std::uniform_int_distribution<int>(0, 63)(rng)
                 : std::min(63, static_cast<int>(std::geometric_distribution<int>(0.2)(rng)));
        // Positions can repeat, so a block may end up with fewer nonzero coefficients than were
        // drawn.
        for (int i = 0; i < nonzero; ++i) {
          // Low frequencies first, like a photograph.
          const int k = wild ? 1 + static_cast<int>(rng() % 63)
                             : 1 + std::min(62, static_cast<int>(
                                                    std::geometric_distribution<int>(0.15)(rng)));
          const int32_t limit = wild ? max_ac : 60;
          int32_t v = std::uniform_int_distribution<int32_t>(-limit, limit)(rng);
          // A drawn zero becomes 1, so each chosen position is set to a nonzero value.
          if (v == 0) v = 1;
          // k is a zigzag position, and Block is stored in natural order.
          block[kZigZag[k]] = v;
        }
        p.blocks.push_back(block);
      }
    }
  }
  return p;
}

}  // namespace jpegtest
