// The picture plug-in's baseline JPEG decoder: header analysis of a memory block, decoding of
// its one scan into three 8-bit colour planes, and a quick header reader for type tests of
// files. Result codes, never exceptions, come out of it.
#ifndef OVALIN_PLUGINS_PIC_JPEG_JPEG_DECODER_H_
#define OVALIN_PLUGINS_PIC_JPEG_JPEG_DECODER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

class QB7ProgressCall;
namespace platform {
class File;
}

namespace jpegdec {

// Result codes.
inline constexpr int32_t kJpegOk = 0;
inline constexpr int32_t kJpegOutOfMemory = -2000;  // also: a picture beyond the size limit
inline constexpr int32_t kJpegShortRead = -7001;
inline constexpr int32_t kJpegSeekFailed = -7002;
inline constexpr int32_t kJpegNotSupported = -9000;  // not baseline, or not a JPEG file
// Damaged data. Header analysis answers -10000 when the data ends early and -11000 for
// malformed or out-of-range values; decoding answers -10000 for malformed entropy data and
// -11000 when the data ends early.
inline constexpr int32_t kJpegDamaged10000 = -10000;
inline constexpr int32_t kJpegDamaged11000 = -11000;

// Pictures wider or higher than this are refused with -2000 before any allocation.
inline constexpr uint32_t kJpegMaxDimension = 16384;

// Header flags: what the header analysis met.
inline constexpr uint32_t kJpegFlagDht = 1;
inline constexpr uint32_t kJpegFlagDqt = 2;
inline constexpr uint32_t kJpegFlagJfif = 4;
inline constexpr uint32_t kJpegFlagComment = 8;
inline constexpr uint32_t kJpegFlagSos = 16;

// The information record: frame, JFIF and comment data (56 bytes).
struct JpegInfo {
  int32_t precision;          // 0: sample precision (8 for baseline)
  int32_t height;             // 4
  int32_t width;              // 8
  int32_t components;         // 12: 1 or 3; 0 while no frame header was read
  uint32_t header_flags;      // 16: kJpegFlag*
  uint32_t restart_interval;  // 20: MCUs between restart markers, 0 for none
  uint8_t jfif_version_major; // 24
  uint8_t jfif_version_minor; // 25
  uint8_t density_unit;       // 26: 0 none, 1 dots per inch, 2 dots per cm
  uint8_t jfxx_code;          // 27: extension code of a JFXX segment
  uint16_t x_density;         // 28
  uint16_t y_density;         // 30
  uint8_t thumbnail_width;    // 32
  uint8_t thumbnail_height;   // 33
  uint8_t max_h;              // 34: largest horizontal sampling factor
  uint8_t max_v;              // 35: largest vertical sampling factor
  uint8_t sampling[3];        // 36: per component, H in the high nibble, V in the low one
  uint8_t reserved1;          // 39
  uint32_t comment_length;    // 40: bytes of the COM text, without its NUL
  uint32_t reserved2;         // 44
  const char* comment;        // 48: the COM text, NUL-terminated; null when none
};
static_assert(sizeof(JpegInfo) == 56, "the information record has 56 bytes");

class JpegDecoder {
 public:
  JpegDecoder();
  ~JpegDecoder();
  JpegDecoder(const JpegDecoder&) = delete;
  JpegDecoder& operator=(const JpegDecoder&) = delete;

  // The callback (not owned, may be null) that reading reports to after every 4,096 bytes
  // with (consumed / 2 + total / 2, total), so that decoding fills the second half of the
  // progress range. When it answers false, reading stops and decoding fails with -11000.
  void SetProgressCall(QB7ProgressCall* progress);

  // Reads `data` from its start up to and including the SOS header (bytes before SOI are
  // ignored). 0 (also when EOI comes before any SOS), or -2000, -9000, -10000, -11000. The
  // data must stay valid and unchanged until Decode is done. Drops any decoded planes.
  int32_t AnalyzeHeader(const uint8_t* data, size_t length);

  // Decodes the scan that the header analysis reached into the planes. 0, or -2000, -9000,
  // -10000, -11000; -10000 also when the analysis met none of DHT, DQT and SOS. A failure
  // frees the planes. May be called again after success; it decodes the same scan anew.
  int32_t Decode();

  // The planes R (0), G (1) and B (2) after a successful Decode, null otherwise. Each holds
  // plane_size() bytes; pixel (x, y) is at y * width() + x; the rows after height() (up to a
  // whole number of MCUs) and the bytes after them are padding.
  const uint8_t* plane(int index) const;
  size_t plane_size() const;
  uint32_t width() const;
  uint32_t height() const;
  // Frees the planes.
  void FreePlanes();

  // The record of the last header analysis; its comment pointer stays valid until the next
  // analysis.
  const JpegInfo& info() const;
  // What the last failure was, for diagnosis (empty after success).
  const std::string& error_text() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Quick header reader for a type test: reads from the file's current position. The file must
// begin with SOI (else -9000); a SOF0 segment gives precision, height, width and component
// count (1 or 3, else -9000) to *info (all other fields 0); other segments are skipped by
// their length, up to SOS or EOI. Answers 0 when a baseline frame was found; -9000 for any
// other coding process or when no frame came before SOS or EOI; -7001 when a read came short;
// -7002 when a seek failed.
int32_t ReadJpegFileHeader(platform::File& file, JpegInfo* info);

}  // namespace jpegdec

#endif  // OVALIN_PLUGINS_PIC_JPEG_JPEG_DECODER_H_
