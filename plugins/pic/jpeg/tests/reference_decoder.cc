/*
 * Decodes a JPEG with the shared header analysis and a separate scan decoder, so that the real
 * decoder's output can be compared with it. Decode runs the header analysis twice: once through
 * JpegDecoder for the reported code, and once through jpegscan for the tables and the scan's
 * start. It then walks the MCUs row by row. BitReader supplies bits, HuffmanValue turns them into
 * symbols and Extend into signed values. Each block is dequantised and multiplied by the whole
 * Table() in wrapping 32-bit arithmetic, replicated into a unit buffer per component, and
 * converted pixel by pixel with ConvertPixel into three planes.
 */
#include "reference_decoder.h"

#include <cmath>

#include "jpeg_decoder.h"
#include "jpegscan/jpeg_parser.h"

namespace jpegref {
namespace {

using jpegscan::Headers;

// Entry k is the natural (row-major) index of the k-th coefficient in scan order; the AC loop
// stores at coef[kZigZag[k + r]].
const int kZigZag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                         12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                         35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                         58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// Both are thrown only from code that Decode calls inside its try block, so neither leaves this
// file.
struct OutOfData {};  // -> -11000
struct BadData {};    // -> -10000

// Builds the truncated table described for GetTransformTable in transform.h, on its own, entry [8y
// + x][8v + u]; the cast truncates toward zero, so 12.7 becomes 12 and -12.7 becomes -12.
struct TableHolder {
  int32_t t[64][64];
  TableHolder() {
    const double p = 0.196349540625;
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 8; ++x)
        for (int v = 0; v < 8; ++v)
          for (int u = 0; u < 8; ++u) {
            const double av = v == 0 ? 1.0 / 1.41421356 : 1.0;
            const double au = u == 0 ? 1.0 / 1.41421356 : 1.0;
            t[y * 8 + x][v * 8 + u] = static_cast<int32_t>(
                100.0 * av * au * std::cos((2 * y + 1) * v * p) * std::cos((2 * x + 1) * u * p));
          }
  }
};

// Bits one at a time; a new byte is read only when a bit is needed.
class BitReader {
 public:
  BitReader(const uint8_t* data, size_t length, size_t pos) : d_(data), n_(length), pos_(pos) {}

  // Every byte read passes through here, so reading past length ends decoding with OutOfData.
  uint8_t Byte() {
    if (pos_ >= n_) throw OutOfData{};
    return d_[pos_++];
  }
  // 0 or 1, or minus the marker that ended the data.
  int Bit() {
    // A new byte is fetched only after all eight bits of the current one are used. 0xFF followed
    // by 0 is a stuffed byte: the 0 is dropped and 0xFF supplies its bits. Any other second byte
    // is a marker: both bytes are consumed, left_ stays 0, and the negated code is returned, which
    // HuffmanValue and Extend turn into BadData.
    if (left_ == 0) {
      const uint8_t b = Byte();
      if (b == 0xFF) {
        const uint8_t c = Byte();
        if (c != 0) return -c;
      }
      current_ = b;
      left_ = 8;
    }
    --left_;
    return (current_ >> left_) & 1;
  }
  // Drops any bits left in the current byte, then skips bytes up to the next 0xFF followed by a
  // non-zero byte. Codes 3 to 0xBF and 0xFF come back as 255, and the others, such as the restart
  // codes 0xD0 to 0xD7, come back as themselves.
  int Marker() {
    left_ = 0;
    for (;;) {
      if (Byte() != 0xFF) continue;
      const uint8_t c = Byte();
      if (c == 0) continue;
      if ((c >= 3 && c <= 0xBF) || c == 0xFF) return 255;
      return c;
    }
  }
  size_t pos() const { return pos_; }

 private:
  const uint8_t* d_;
  size_t n_;
  size_t pos_;
  uint8_t current_ = 0;
  int left_ = 0;
};

// Reads up to 16 bits, one per length. After each bit it searches all t.count entries for a code
// of exactly that length and value, and the first match gives the symbol. A marker in the bits, or
// no match after 16 bits, throws BadData.
int HuffmanValue(BitReader& in, const jpegscan::HuffmanTable& t) {
  uint32_t code = 0;
  for (int length = 1; length <= 16; ++length) {
    const int bit = in.Bit();
    if (bit < 0) throw BadData{};
    code = code * 2 + static_cast<uint32_t>(bit);
    for (int k = 0; k < t.count; ++k) {
      if (t.lengths[k] == length && t.codes[k] == code) return t.values[k];
    }
  }
  throw BadData{};
}

// Reads size bits as an unsigned number and maps the lower half of the range to negatives. For
// size 3, bits 010 give 2, which is below 4, so the result is 2 - 8 + 1 = -5, while 110 gives 6.
// Both callers call it only with a size above 0.
int32_t Extend(BitReader& in, int size) {
  int32_t v = 0;
  for (int i = 0; i < size; ++i) {
    const int bit = in.Bit();
    if (bit < 0) throw BadData{};
    v = v * 2 + bit;
  }
  return v < (1 << (size - 1)) ? v - (1 << size) + 1 : v;
}

}  // namespace

// Built on the first call as a function-local static and shared by every later call.
const int32_t (&Table())[64][64] {
  static const TableHolder holder;
  return holder.t;
}

// Uses the same formulas as the convert kernel described in transform.h, one pixel at a time. The
// int arguments become double in each product, and clamp truncates after the 0 and 255 limits, so
// 254.9 gives 254.
void ConvertPixel(int32_t y, int32_t cb, int32_t cr, uint8_t* r, uint8_t* g, uint8_t* b) {
  auto clamp = [](double v) -> uint8_t {
    if (v < 0) return 0;
    if (v > 255) return 255;
    return static_cast<uint8_t>(static_cast<int>(v));
  };
  *r = clamp(y + 1.402 * (cr - 128));
  *g = clamp(y - 0.3441 * (cb - 128) - 0.7139 * (cr - 128));
  *b = clamp(y + 1.7718 * (cb - 128));
}

Result Decode(const uint8_t* data, size_t length) {
  Result result;
  jpegdec::JpegDecoder analysis;
  result.analysis = analysis.AnalyzeHeader(data, length);
  // The same analysis again, for the tables and the scan position.
  jpegscan::InputStream stream;
  stream.Reset(data, length);
  // One Headers per thread, overwritten at the start of each call so that no tables from an
  // earlier image remain.
  static thread_local Headers h;
  h = Headers();
  // If the analysis throws, scan_start stays at length and the flag test below decides whether
  // decoding goes on.
  size_t scan_start = length;
  try {
    jpegscan::AnalyzeHeaders(stream, &h);
    scan_start = stream.Position();
  } catch (const jpegscan::JpegException&) {
  }
  if ((h.flags & 19) == 0) {
    result.code = -10000;
    return result;
  }
  try {
    jpegscan::CheckScanHeaders(h);
  } catch (const jpegscan::ENotSupported&) {
    result.code = -9000;
    return result;
  } catch (const jpegscan::JpegException&) {
    result.code = -10000;
    return result;
  }
  const jpegscan::Frame& f = h.frame;
  // Checked before any allocation, since each plane is sized from these dimensions below.
  if (f.width > 16384 || f.height > 16384) {
    result.code = -2000;
    return result;
  }
  const int hmax = f.hmax, vmax = f.vmax;
  // Blocks per line and block rows are both rounded up to whole MCUs. For width 100, height 75 and
  // hmax = vmax = 2: bpl = 13, columns = 7, rows = 5, and each plane holds 5 * 7 * 4 * 64 = 8960
  // bytes. That is at least rows * uh lines of width bytes.
  const uint32_t bpl = ((f.width - 1) >> 3) + 1;
  const uint32_t columns = (bpl + hmax - 1) / hmax;
  const uint32_t rows = ((f.height + 7) / 8 + vmax - 1) / vmax;
  const size_t size = static_cast<size_t>(rows) * columns * vmax * hmax * 64;
  for (auto& plane : result.planes) plane.assign(size, 0);
  const int uw = hmax * 8, uh = vmax * 8;
  std::vector<int32_t> unit[3];
  // Cb and Cr start at 128, so for a frame with one component they stay there and ConvertPixel
  // yields grey.
  unit[0].assign(uw * uh, 0);
  unit[1].assign(uw * uh, 128);
  unit[2].assign(uw * uh, 128);
  const auto& table = Table();

  BitReader in(data, length, scan_start);
  // One DC predictor per component, set to 0 at the start and after each restart marker. It is
  // added in uint32, so a damaged difference wraps instead of overflowing.
  int32_t pred[3] = {0, 0, 0};
  uint32_t count = 0;
  try {
    for (uint32_t n = 0; n < rows; ++n) {
      for (uint32_t m = 0; m < columns; ++m) {
        for (int c = 0; c < f.count; ++c) {
          const auto& dc = h.huffman[0][h.scan.comp[c].td];
          const auto& ac = h.huffman[1][h.scan.comp[c].ta];
          const auto& q = h.quant[f.comp[c].tq].q;
          // Replication factors: for a component with h 1 under hmax 2, each sample is written to
          // 2 columns.
          const int fx = hmax / f.comp[c].h, fy = vmax / f.comp[c].v;
          for (int bv = 0; bv < f.comp[c].v; ++bv) {
            for (int bh = 0; bh < f.comp[c].h; ++bh) {
              int32_t coef[64] = {};
              const int s = HuffmanValue(in, dc);
              // DC size categories above 16 are rejected before Extend would read them.
              if (s > 16) throw BadData{};
              const int32_t diff = s > 0 ? Extend(in, s) : 0;
              pred[c] = static_cast<int32_t>(static_cast<uint32_t>(pred[c]) + static_cast<uint32_t>(diff));
              coef[0] = pred[c];
              // rs = 0 ends the block. sz = 0 with r = 15 writes a zero and moves k on by 16. Any
              // other size-0 symbol, or a run past position 63, is BadData. Example: rs = 0x23
              // skips two zeros, stores a 3-bit value at k + 2 and moves k on by 3.
              for (int k = 1; k < 64;) {
                const int rs = HuffmanValue(in, ac);
                if (rs == 0) break;
                const int r = rs >> 4, sz = rs & 15;
                int32_t v = 0;
                if (sz > 0) {
                  v = Extend(in, sz);
                } else if (r != 15) {
                  throw BadData{};
                }
                if (k + r > 63) throw BadData{};
                coef[kZigZag[k + r]] = v;
                k += r + 1;
              }
              // Dequantise and transform, all in wrapping 32-bit arithmetic.
              uint32_t deq[64];
              // Products and sums wrap modulo 2^32, as in the transform kernels, so damaged
              // coefficients give the same residue of the sum in any order.
              for (int k = 0; k < 64; ++k) deq[k] = static_cast<uint32_t>(coef[k]) * q[k];
              for (int i = 0; i < 64; ++i) {
                uint32_t sum = 0;
                for (int k = 0; k < 64; ++k) sum += deq[k] * static_cast<uint32_t>(table[i][k]);
                // The constants add up to kBias8Bit for 8-bit precision and kBiasOther otherwise.
                // The wrapped sum is read as signed and divided with truncation toward zero, so an
                // all-zero block gives 51200 / 400 = 128 at 8-bit precision.
                const int32_t sample =
                    f.precision == 8
                        ? static_cast<int32_t>(sum - 768000u + 819200u) / 400
                        : static_cast<int32_t>(sum + 819200u) / 400;
                const int y = i / 8, x = i % 8;
                // Each sample fills an fx by fy patch of the unit, and bv and bh place the block
                // within the MCU.
                for (int dy = 0; dy < fy; ++dy)
                  for (int dx = 0; dx < fx; ++dx)
                    unit[c][(bv * 8 * fy + y * fy + dy) * uw + bh * 8 * fx + x * fx + dx] = sample;
              }
            }
          }
        }
        // Columns past the image width are dropped. Rows are not, because every plane has room for
        // whole MCU rows. Pixel (x, y) of MCU (m, n) lands at row n * uh + y, column m * uw + x of
        // a plane whose stride is the width.
        for (int y = 0; y < uh; ++y) {
          for (int x = 0; x < uw; ++x) {
            if (m * uw + x >= f.width) continue;
            const size_t at = m * uw + static_cast<size_t>(f.width) * uh * n + static_cast<size_t>(y) * f.width + x;
            const int u = y * uw + x;
            ConvertPixel(unit[0][u], unit[1][u], unit[2][u], &result.planes[0][at],
                         &result.planes[1][at], &result.planes[2][at]);
          }
        }
        // end_of_image is taken after the last block, and no marker is read after it.
        const bool last = n + 1 == rows && m + 1 == columns;
        if (last) result.end_of_image = in.pos();
        // After every restart_interval MCUs, except at the end, the leftover bits are dropped and
        // the reader moves to the next marker. Only a restart marker resets the predictors.
        if (!last && h.restart_interval != 0 && ++count == h.restart_interval) {
          count = 0;
          const int marker = in.Marker();
          if (marker >= 0xD0 && marker <= 0xD7) pred[0] = pred[1] = pred[2] = 0;
        }
      }
    }
  } catch (const OutOfData&) {
    result.code = -11000;
  } catch (const BadData&) {
    result.code = -10000;
  }
  // On any error the planes are emptied, so callers get either a full image or none, while
  // analysis still holds the header result.
  if (result.code != 0) {
    for (auto& plane : result.planes) plane.clear();
  }
  return result;
}

}  // namespace jpegref
