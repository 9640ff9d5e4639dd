// The baseline JPEG parser shared by the picture plug-in's decoder and the item store's scan
// walker: the input stream with its bit reader, the marker search, the header analysis up to
// SOS, and the entropy decoding of one block. Everything here throws the codec exceptions
// below; each front end turns them into its own reporting (result codes, or the walker's one
// error type).
#ifndef OVALIN_LIBS_JPEGSCAN_JPEG_PARSER_H_
#define OVALIN_LIBS_JPEGSCAN_JPEG_PARSER_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace jpegscan {

// What went wrong, for diagnosis; each front end words it its own way.
enum class Fault : uint8_t {
  kGetByte,            // the data ended (or the reader was told to stop)
  kGetWord,
  kCopyByte,
  kSkipByte,
  kBadMarker,          // a marker that has no place in the headers
  kUnsupportedFrame,   // a coding process other than baseline sequential
  kComponentCount,     // a frame of neither 1 nor 3 components
  kCommentMemory,
  kDhtLength,          // a DHT segment without tables
  kDhtClass,           // Tc above 1
  kDhtIdentifier,      // Th above 3
  kDhtTooManyCodes,    // more codes than one table can hold
  kDhtEndAddress,      // a table runs past its segment
  kFrameSampling,      // a sampling factor of 0
  kFrameQuantTable,    // a quantisation table selector above 3
  kScanComponents,     // more scan components than a scan can hold
  kScanDcTable,        // Td above 2
  kScanAcTable,        // Ta above 2
  kNoFrame,            // a scan without a usable frame (no SOF0, or a zero dimension)
  kNoScan,             // the headers ended without SOS
  kScanNotInterleaved, // a scan that does not carry every frame component
  kMarkerInBlock,
  kWrongHuffmanValue,
  kWrongRunLength,
  kLengthOver,         // 16 bits without a matching code
  kPictureTooLarge,
  kPlaneMemory,
  kUnitMemory,
  kStopped,            // the progress callback asked to stop
};

// The codec exceptions. `value` is the position in the data, the marker code or the failing
// size, whichever the fault has.
class JpegException {
 public:
  JpegException(Fault fault, int64_t value) : fault_(fault), value_(value) {}
  Fault fault() const { return fault_; }
  int64_t value() const { return value_; }

 private:
  Fault fault_;
  int64_t value_;
};
class EBufferError : public JpegException {
  using JpegException::JpegException;
};
class EDataFormatError : public JpegException {
  using JpegException::JpegException;
};
class EIndexError : public JpegException {
  using JpegException::JpegException;
};
class EMemoryError : public JpegException {
  using JpegException::JpegException;
};
class ENotSupported : public JpegException {
  using JpegException::JpegException;
};

// Marker codes.
inline constexpr int kMarkerSof0 = 0xC0;
inline constexpr int kMarkerDht = 0xC4;
inline constexpr int kMarkerRst0 = 0xD0;
inline constexpr int kMarkerRst7 = 0xD7;
inline constexpr int kMarkerSoi = 0xD8;
inline constexpr int kMarkerEoi = 0xD9;
inline constexpr int kMarkerSos = 0xDA;
inline constexpr int kMarkerDqt = 0xDB;
inline constexpr int kMarkerDnl = 0xDC;
inline constexpr int kMarkerDri = 0xDD;
inline constexpr int kMarkerApp0 = 0xE0;
inline constexpr int kMarkerCom = 0xFE;
inline constexpr int kMarkerInvalid = 255;

// True for the frame markers of the coding processes this decoder does not do.
constexpr bool IsUnsupportedFrameMarker(int code) {
  return (code >= 0xC1 && code <= 0xC3) || (code >= 0xC5 && code <= 0xC7) ||
         (code >= 0xC9 && code <= 0xCF) || code == 0xDE || code == 0xDF;
}

// Header flags.
inline constexpr uint32_t kFlagDht = 1;
inline constexpr uint32_t kFlagDqt = 2;
inline constexpr uint32_t kFlagJfif = 4;
inline constexpr uint32_t kFlagComment = 8;
inline constexpr uint32_t kFlagSos = 16;

// Natural (row-major) index of each zig-zag position.
extern const uint8_t kZigZag[64];

struct FrameComponent {
  uint8_t id = 0;
  uint8_t h = 0;
  uint8_t v = 0;
  uint8_t tq = 0;
};

struct Frame {
  int precision = 0;
  uint32_t height = 0;
  uint32_t width = 0;
  int count = 0;  // 0 until a SOF0 was read
  FrameComponent comp[3];
  int hmax = 0;
  int vmax = 0;
};

struct QuantTable {
  uint16_t q[64] = {};  // natural order
  bool sixteen_bit = false;
};

// One Huffman table as the segment gives it (lengths, canonical codes, values) and the lookup
// structures made from it. Every lookup answers the value of the shortest code that matches.
struct HuffmanTable {
  static constexpr int kLookupBits = 9;

  int count = 0;
  uint8_t lengths[256] = {};
  uint32_t codes[256] = {};  // may exceed their length's range in a malformed table
  uint8_t values[256] = {};

  // Per length L: the codes of length L are codes[first[L] .. first[L] + per_length[L] - 1],
  // consecutive from mincode[L].
  uint16_t per_length[17] = {};
  uint16_t first[17] = {};
  uint32_t mincode[17] = {};
  // (length << 8) | value for each 9-bit prefix whose shortest matching code has at most 9
  // bits; 0 when none does.
  uint16_t lookup[1 << kLookupBits] = {};
  // For AC use: when the prefix holds a whole code with a non-zero size s and its s value
  // bits, (value << 16) | (run << 8) | (code length + s); 0 otherwise.
  int32_t fast_ac[1 << kLookupBits] = {};

  // Fills codes and the lookup structures from count, lengths and values.
  void Build();
  // The index of the code of length L equal to `code`, or -1.
  int Match(int length, uint32_t code) const {
    const uint32_t offset = code - mincode[length];
    return (code >= mincode[length] && offset < per_length[length])
               ? static_cast<int>(first[length] + offset)
               : -1;
  }
};

struct ScanComponent {
  uint8_t selector = 0;
  uint8_t td = 0;
  uint8_t ta = 0;
};

struct Scan {
  int count = 0;
  ScanComponent comp[4];
  uint8_t ss = 0;
  uint8_t se = 0;
  uint8_t ah = 0;
  uint8_t al = 0;
};

struct Jfif {
  uint8_t version_major = 0;
  uint8_t version_minor = 0;
  uint8_t unit = 0;
  uint16_t x_density = 0;
  uint16_t y_density = 0;
  uint8_t thumbnail_width = 0;
  uint8_t thumbnail_height = 0;
};

// Everything the header analysis learns.
struct Headers {
  Frame frame;
  QuantTable quant[4];
  HuffmanTable huffman[2][4];  // [class: 0 DC, 1 AC][identifier]
  Scan scan;
  uint32_t restart_interval = 0;
  bool has_comment = false;
  std::string comment;  // the COM text (its NUL terminator is c_str()'s)
  Jfif jfif;
  uint8_t jfxx_code = 0;
  uint32_t flags = 0;
};

// Called with (done, total) after every 4,096 bytes read; false asks the reader to stop,
// after which every read fails as at the end of the data.
using ProgressFunction = bool (*)(void* context, int64_t done, int64_t total);

// A memory block read as whole bytes (headers) or as entropy-coded bits (scan data).
// The block must outlive the stream.
class InputStream {
 public:
  static constexpr size_t kProgressStep = 4096;

  void Reset(const uint8_t* data, size_t length);
  void SetProgress(ProgressFunction function, void* context);

  // Logical position: the offset of the first byte from which no bit has been taken.
  size_t Position() const;
  size_t length() const { return static_cast<size_t>(end_ - begin_); }
  // Goes back to a position (the start of a scan) for another pass; clears the bit state.
  void Seek(size_t position);

  // Whole-byte reads; a partly used byte is dropped first. Reading past the end throws
  // EBufferError with the operation.
  uint8_t GetByte();
  uint16_t GetWord();
  void CopyByte(uint8_t* out, size_t count);
  void SkipByte(size_t count);
  // Reads bytes up to the next marker and answers its code: 0xFF 0x00 is a stuffed byte and
  // the search goes on; 0x03 .. 0xBF and 0xFF answer kMarkerInvalid.
  int FindMarker();

  // Bit reading. Bytes are taken lazily: a byte 0xFF 0x00 is the data byte 0xFF; 0xFF with any
  // other byte ends the data. Asking for bits beyond the data throws EDataFormatError
  // (kMarkerInBlock) when a marker ended it and EBufferError otherwise.
  uint32_t PeekBits(int count) const {  // requires AvailableBits() >= count, count in 1..24
    return static_cast<uint32_t>(bits_ >> (64 - count));
  }
  void SkipBits(int count) {
    bits_ <<= count;
    nbits_ -= count;
  }
  int AvailableBits() const { return nbits_; }
  // Tops the bit buffer up to at least 57 bits, or as far as the data goes.
  void Fill() {
    if (nbits_ <= 56) FillSlow();
  }
  [[noreturn]] void ThrowNoBits() const;

 private:
  enum class Stop : uint8_t { kNone, kMarker, kEnd };

  void FillSlow();
  bool TakeUnitSlow();
  void PushByte(uint8_t byte) {
    bits_ |= static_cast<uint64_t>(byte) << (56 - nbits_);
    nbits_ += 8;
  }
  void DropBits() {
    if (bit_mode_) DropBitsSlow();
  }
  void DropBitsSlow();
  void ReportIfDue();
  void SetLimit();
  void EnsureBytes(size_t count, Fault fault);

  const uint8_t* begin_ = nullptr;
  const uint8_t* end_ = nullptr;
  const uint8_t* pos_ = nullptr;  // after the last byte taken (into the bit buffer, in bit mode)
  bool more_data_ = true;

  // Bit buffer: nbits_ valid bits at the top of bits_.
  uint64_t bits_ = 0;
  int nbits_ = 0;
  bool bit_mode_ = false;
  Stop stop_ = Stop::kNone;
  const uint8_t* bit_start_ = nullptr;  // where the bit reading began

  ProgressFunction progress_ = nullptr;
  void* progress_context_ = nullptr;
  size_t next_report_ = kProgressStep;
  const uint8_t* limit_ = nullptr;  // min(end_, the next progress report)
};

// Header analysis: finds SOI, ignoring what comes before it, then handles markers until SOS
// (true) or EOI (false). Throws on malformed data. Without `build_tables` the Huffman tables keep
// only what their segments give (count, lengths, values): enough for a caller that decodes
// nothing.
bool AnalyzeHeaders(InputStream& in, Headers* headers, bool build_tables = true);

// Checks that the headers describe a scan this decoder can walk: a SOF0 frame with non-zero
// dimensions, and a scan with every frame component.
void CheckScanHeaders(const Headers& headers);

// MCU geometry of a frame.
struct McuGeometry {
  uint32_t columns = 0;
  uint32_t rows = 0;
};
McuGeometry GetMcuGeometry(const Frame& frame);

// Entropy decoding of blocks, with the DC predictors and the restart handling.
class BlockDecoder {
 public:
  BlockDecoder(InputStream& in, const Headers& headers);

  void ResetPredictors() { predictor_[0] = predictor_[1] = predictor_[2] = 0; }
  // Decodes the next block of frame component `component` into `coef` (natural order), which
  // must hold zeros; answers the mask of the natural positions it made non-zero.
  uint64_t DecodeBlock(int component, int32_t coef[64]);
  // Called after each MCU: counts it and, at the restart interval, reads the next marker and
  // resets the predictors when it is RST0 .. RST7.
  void EndMcu() {
    if (restart_interval_ != 0 && ++mcu_count_ == restart_interval_) Restart();
  }

 private:
  int DecodeValue(const HuffmanTable& table);
  int DecodeValueSlow(const HuffmanTable& table);
  int32_t Receive(int size);
  void Restart();

  InputStream& in_;
  const HuffmanTable* dc_[3];
  const HuffmanTable* ac_[3];
  int32_t predictor_[3] = {0, 0, 0};
  uint32_t restart_interval_;
  uint32_t mcu_count_ = 0;
};

}  // namespace jpegscan

#endif  // OVALIN_LIBS_JPEGSCAN_JPEG_PARSER_H_
