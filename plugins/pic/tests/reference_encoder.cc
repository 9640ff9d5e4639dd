/*
 * Writes a complete baseline JPEG from three planes of 8-bit red, green and blue samples. The
 * output holds a JFIF header, an optional comment, two quantisation tables, four Huffman tables,
 * frame and scan headers, the entropy-coded data and the end marker. Pixels are taken in 16 by 16
 * units and turned into level-shifted YCbCr, with luma at full size and chroma taken from one
 * pixel of each 2 by 2 square. Each 8 by 8 block then goes through a floating-point DCT,
 * truncating quantisation and Huffman coding. Both public functions call MakeCosines first,
 * because Dct reads the file-wide cosine tables it fills.
 */
#include "reference_encoder.h"

#include <cmath>
#include <cstring>

namespace reference {
namespace {

// Indexed in row-major order: Dct divides by the entries as stored, while Encode writes them in
// zigzag order into the DQT segments.
const int kLuminanceTable[64] = {
    3, 2, 2, 3, 4, 8, 10, 12, 2, 2, 2, 3, 5, 11, 12, 11, 2, 2, 3, 4, 8, 11, 14, 11,
    2, 3, 4, 7, 10, 17, 16, 12, 3, 4, 7, 11, 13, 21, 20, 10, 4, 7, 11, 12, 16, 20, 22, 10,
    9, 12, 15, 17, 20, 25, 25, 20, 14, 18, 19, 19, 22, 20, 20, 29};
const int kChrominanceTable[64] = {
    9, 10, 11, 12, 13, 14, 15, 20, 10, 11, 12, 13, 14, 15, 20, 20, 11, 12, 13, 14, 15, 20, 20, 20,
    12, 13, 14, 15, 20, 20, 20, 20, 13, 14, 15, 20, 20, 20, 20, 20, 14, 15, 20, 20, 20, 20, 20, 20,
    15, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20};
// Entry k is the row-major index of the k-th coefficient in zigzag order, so q[kZigZag[k]] walks a
// block in coding order.
const int kZigZag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                         12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                         35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                         58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// ITU T.81 K.3 - K.6.
const uint8_t kBitsDcY[16] = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
const uint8_t kBitsDcC[16] = {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0};
const uint8_t kValsDc[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
const uint8_t kBitsAcY[16] = {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d};
const uint8_t kValsAcY[162] = {
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61,
    0x07, 0x22, 0x71, 0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52,
    0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72, 0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25,
    0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45,
    0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64,
    0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83,
    0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99,
    0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6,
    0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3,
    0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8,
    0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};
const uint8_t kBitsAcC[16] = {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77};
const uint8_t kValsAcC[162] = {
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61,
    0x71, 0x13, 0x22, 0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33,
    0x52, 0xf0, 0x15, 0x62, 0x72, 0xd1, 0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18,
    0x19, 0x1a, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44,
    0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63,
    0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a,
    0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97,
    0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4,
    0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca,
    0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7,
    0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};

// File-wide tables shared by every Dct call; they hold nothing until MakeCosines runs.
long double c[8][8];
long double a[8];

void MakeCosines() {
  for (int u = 0; u < 8; ++u) {
    a[u] = u == 0 ? 0.707106782373095L : 1.0L;
    // c[u][n] is the cosine of u times (2n + 1) times a fixed step, the weight of sample n in
    // frequency u.
    for (int n = 0; n < 8; ++n) c[u][n] = std::cos(static_cast<long double>(u * (2 * n + 1)) * 0.196349540625L);
  }
}

// One Huffman table: the code of each value, by T.81 Annex C.
struct Table {
  int code[256];
  int size[256];
};

// Assigns canonical codes: codes of one length are consecutive, and the next length starts from
// the following code shifted left. With two codes of length 2 and one of length 3, the values get
// 00 and 01, then 100, since code 2 shifted left becomes 4.
Table Build(const uint8_t bits[16], const uint8_t* values) {
  Table t;
  // Only sizes are cleared, so a value not listed has size 0.
  for (int i = 0; i < 256; ++i) t.size[i] = 0;
  int code = 0, k = 0;
  for (int length = 1; length <= 16; ++length) {
    for (int i = 0; i < bits[length - 1]; ++i) {
      t.code[values[k]] = code++;
      t.size[values[k]] = length;
      ++k;
    }
    code <<= 1;
  }
  return t;
}

// AC codes by the index: 0 end of block, r * 10 + s, 151 ZRL, 151 + s for run 15.
struct AcIndexTable {
  int code[162];
  int size[162];
};

// Copies the codes into a compact layout keyed by run and size. For run 3 and size 2, entry 32
// takes the code of value 0x32.
AcIndexTable ByIndex(const Table& t) {
  AcIndexTable x;
  x.code[0] = t.code[0x00];
  x.size[0] = t.size[0x00];
  for (int r = 0; r <= 14; ++r)
    for (int s = 1; s <= 10; ++s) {
      x.code[r * 10 + s] = t.code[r << 4 | s];
      x.size[r * 10 + s] = t.size[r << 4 | s];
    }
  x.code[151] = t.code[0xF0];
  x.size[151] = t.size[0xF0];
  for (int s = 1; s <= 10; ++s) {
    x.code[151 + s] = t.code[0xF0 | s];
    x.size[151 + s] = t.size[0xF0 | s];
  }
  return x;
}

// Packs coded bits into bytes, most significant bit first. Header fields go through Byte and Word,
// which skip stuffing.
class Writer {
 public:
  std::vector<uint8_t> bytes;
  void Bit(int bit) {
    current_ = current_ << 1 | bit;
    if (++used_ == 8) Complete();
  }
  void Bits(unsigned value, int count) {
    for (int i = count - 1; i >= 0; --i) Bit((value >> i) & 1);
  }
  // Pads any part-filled byte with 1 bits first, so markers and fields start on a byte boundary.
  // With 10110 pending, three 1 bits complete 0xB7 before the value is appended.
  void Byte(int value) {
    while (used_ != 0) Bit(1);
    bytes.push_back(static_cast<uint8_t>(value));
  }
  void Word(int value) {
    Byte(value >> 8);
    Byte(value & 0xFF);
  }

 private:
  void Complete() {
    bytes.push_back(static_cast<uint8_t>(current_));
    // A 0xFF made from coded bits is followed by a zero byte, so a decoder does not take it for
    // the start of a marker.
    if (current_ == 0xFF) bytes.push_back(0);
    current_ = 0;
    used_ = 0;
  }
  int current_ = 0;
  int used_ = 0;
};

// Counts the bits in the magnitude: 0 gives 0, 5 and -5 give 3, 255 gives 8.
int Size(int value) {
  int magnitude = value < 0 ? -value : value;
  int size = 0;
  while (magnitude) {
    ++size;
    magnitude >>= 1;
  }
  return size;
}

// Computes each coefficient directly as a sum over all 64 samples, stores the results in row-major
// order, and divides by the table entry. Integer division truncates toward zero, so 37 / 10 is 3
// and -37 / 10 is -3.
void Dct(const int f[64], const int* table, int out[64]) {
  for (int v = 0; v < 8; ++v) {
    for (int u = 0; u < 8; ++u) {
      long double sum = 0;
      for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) sum += static_cast<long double>(f[y * 8 + x]) * c[v][y] * c[u][x];
      const int value = static_cast<int>(a[v] * a[u] * 0.25L * sum);
      out[v * 8 + u] = value / table[v * 8 + u];
    }
  }
}

}  // namespace

// Applies Encode's transform and quantisation to one block with the caller's table; the bytes are
// widened to the int divisors that Dct takes.
void QuantisedBlock(const int samples[64], const uint8_t quantisation[64], int coefficients[64]) {
  MakeCosines();
  int table[64];
  for (int i = 0; i < 64; ++i) table[i] = quantisation[i];
  Dct(samples, table, coefficients);
}

std::vector<uint8_t> Encode(const uint8_t* red, const uint8_t* green, const uint8_t* blue, int width,
                            int height, const char* comment, int unit, int x_density, int y_density) {
  MakeCosines();
  Writer w;
  w.Word(0xFFD8);
  w.Word(0xFFE0);
  w.Word(16);
  for (char ch : std::string("JFIF")) w.Byte(ch);
  w.Byte(0);
  w.Word(0x0102);
  // The unit and densities are written as given; Word keeps only the low 16 bits of each density.
  w.Byte(unit);
  w.Word(x_density);
  w.Word(y_density);
  w.Byte(0);
  w.Byte(0);
  if (comment) {
    const int length = static_cast<int>(std::strlen(comment));
    w.Word(0xFFFE);
    // The length counts its own two bytes, the text and the terminating zero that the loop also
    // writes, so a 17-character comment gives 20.
    w.Word(length + 3);
    for (int i = 0; i <= length; ++i) w.Byte(static_cast<uint8_t>(comment[i]));
  }
  for (int id = 0; id < 2; ++id) {
    w.Word(0xFFDB);
    // 67 is 2 length bytes, plus 1 table id byte, plus 64 entries.
    w.Word(67);
    w.Byte(id);
    for (int k = 0; k < 64; ++k) w.Byte((id == 0 ? kLuminanceTable : kChrominanceTable)[kZigZag[k]]);
  }
  struct Spec {
    int tc, th;
    const uint8_t* bits;
    const uint8_t* values;
  };
  const Spec specs[4] = {{0, 0, kBitsDcY, kValsDc}, {0, 1, kBitsDcC, kValsDc},
                         {1, 0, kBitsAcY, kValsAcY}, {1, 1, kBitsAcC, kValsAcC}};
  for (const Spec& s : specs) {
    int count = 0;
    for (int i = 0; i < 16; ++i) count += s.bits[i];
    w.Word(0xFFC4);
    // 2 length bytes, plus the class and id byte, plus 16 counts, plus one byte for each coded
    // value.
    w.Word(19 + count);
    w.Byte(s.tc << 4 | s.th);
    for (int i = 0; i < 16; ++i) w.Byte(s.bits[i]);
    for (int i = 0; i < count; ++i) w.Byte(s.values[i]);
  }
  w.Word(0xFFC0);
  // 17 is 2 + precision + height + width + component count + 3 components of 3 bytes each.
  // Component 0 gets sampling factors 2 and 2 with table 0; the others get factors 1 and 1 with
  // table 1.
  w.Word(17);
  w.Byte(8);
  w.Word(height);
  w.Word(width);
  w.Byte(3);
  w.Byte(0), w.Byte(0x22), w.Byte(0);
  w.Byte(1), w.Byte(0x11), w.Byte(1);
  w.Byte(2), w.Byte(0x11), w.Byte(1);
  w.Word(0xFFDA);
  // 12 is 2 + count + three pairs of id and selectors + three spectral bytes. Luma uses DC and AC
  // table 0, chroma uses table 1.
  w.Word(12);
  w.Byte(3);
  w.Byte(0), w.Byte(0x00);
  w.Byte(1), w.Byte(0x11);
  w.Byte(2), w.Byte(0x11);
  w.Byte(0), w.Byte(63), w.Byte(0);

  const Table dc[2] = {Build(kBitsDcY, kValsDc), Build(kBitsDcC, kValsDc)};
  const AcIndexTable ac[2] = {ByIndex(Build(kBitsAcY, kValsAcY)), ByIndex(Build(kBitsAcC, kValsAcC))};
  // The previous quantised DC value of each component, starting at zero, since DC is coded as a
  // difference.
  int predictor[3] = {0, 0, 0};
  auto code_block = [&](const int f[64], int k) {
    // Component 0 uses the luminance tables, components 1 and 2 the chrominance ones.
    const int t = k == 0 ? 0 : 1;
    int q[64];
    Dct(f, t == 0 ? kLuminanceTable : kChrominanceTable, q);
    const int diff = q[0] - predictor[k];
    predictor[k] = q[0];
    const int size = Size(diff);
    w.Bits(static_cast<unsigned>(dc[t].code[size]), dc[t].size[size]);
    // A negative value is written as value minus 1, masked to size bits: -3 has size 2 and is
    // written 00, while 3 is written 11.
    if (size != 0) w.Bits(static_cast<unsigned>(diff < 0 ? diff - 1 : diff) & ((1u << size) - 1), size);
    int run = 0;
    // run counts zeros since the last nonzero coefficient. A zero in the last position writes the
    // end-of-block code instead; a nonzero last coefficient needs no end code.
    for (int i = 1; i < 64; ++i) {
      const int value = q[kZigZag[i]];
      if (value == 0) {
        if (i == 63) w.Bits(static_cast<unsigned>(ac[t].code[0]), ac[t].size[0]);
        else ++run;
        continue;
      }
      // More than 15 zeros before a value go out as ZRL groups of 16, so 17 zeros leave a run of
      // 1.
      while (run > 15) {
        w.Bits(static_cast<unsigned>(ac[t].code[151]), ac[t].size[151]);
        run -= 16;
      }
      const int s = Size(value);
      // A run of exactly 15 uses the separate run-15 rows of the index table.
      const int index = run == 15 ? 151 + s : run * 10 + s;
      w.Bits(static_cast<unsigned>(ac[t].code[index]), ac[t].size[index]);
      w.Bits(static_cast<unsigned>(value < 0 ? value - 1 : value) & ((1u << s) - 1), s);
      run = 0;
    }
  };

  // Units cover the picture rounded up to 16, so a 17-pixel side needs two units.
  for (int n = 0; n < (height + 15) / 16; ++n) {
    for (int m = 0; m < (width + 15) / 16; ++m) {
      int y[4][64], cb[64], cr[64];
      for (int dy = 0; dy < 16; ++dy) {
        for (int dx = 0; dx < 16; ++dx) {
          int x = 16 * m + dx, yy = 16 * n + dy;
          // Positions past the edge repeat the last column or row.
          if (x > width - 1) x = width - 1;
          if (yy > height - 1) yy = height - 1;
          const int R = red[yy * width + x], G = green[yy * width + x], B = blue[yy * width + x];
          // The top-left 8 by 8 quarter goes to block 0, top-right to 1, bottom-left to 2 and
          // bottom-right to 3, the order in which they are coded.
          y[(dy / 8) * 2 + dx / 8][(dy % 8) * 8 + dx % 8] = static_cast<int>(0.299 * R + 0.587 * G + 0.114 * B - 128);
          // Chroma takes only the even-coordinate pixel of each 2 by 2 square, giving one 8 by 8
          // block per unit that is already centred on zero, like luma after the 128 shift.
          if (dx % 2 == 0 && dy % 2 == 0) {
            cb[(dy / 2) * 8 + dx / 2] = static_cast<int>(0.5 * B - 0.1687 * R - 0.3313 * G);
            cr[(dy / 2) * 8 + dx / 2] = static_cast<int>(0.5 * R - 0.4187 * G - 0.0813 * B);
          }
        }
      }
      // Four luma blocks, then Cb, then Cr, matching the sampling factors 2 and 2 given to
      // component 0 in the frame header.
      for (int b = 0; b < 4; ++b) code_block(y[b], 0);
      code_block(cb, 1);
      code_block(cr, 2);
    }
  }
  // Byte flushes the last part-filled byte with 1 bits before the end marker.
  w.Word(0xFFD9);
  return w.bytes;
}

}  // namespace reference
