// The quick header reader over an open file, for type tests.
#include "jpeg_decoder.h"
#include "jpegscan/jpeg_parser.h"
#include "platform/file.h"

namespace jpegdec {
namespace {

// A file read or seek that failed; carries -7001 or -7002.
class EFileError {
 public:
  // A code-carrying exception that lets file failures leave the nested reads at once;
  // ReadJpegFileHeader turns it back into its code.
  explicit EFileError(int32_t code) : code_(code) {}
  int32_t code() const { return code_; }

 private:
  int32_t code_;
};

class FileReader {
 public:
  explicit FileReader(platform::File& file) : file_(file) {}

  void Read(uint8_t* out, uint32_t count) {
    // Any read that returns fewer bytes than asked for throws -7001.
    if (file_.Read(out, count) != count) throw EFileError(kJpegShortRead);
  }
  uint8_t Byte() {
    uint8_t b;
    Read(&b, 1);
    return b;
  }
  uint16_t Word() {
    uint8_t w[2];
    Read(w, 2);
    // Words are big-endian, with the first byte high. For example, bytes 0x00 0x11 give 17.
    return static_cast<uint16_t>(w[0] << 8 | w[1]);
  }
  void Skip(uint32_t count) {
    // A count of 0 makes no seek call. Any negative answer from Seek throws -7002.
    if (count != 0 && file_.Seek(count, static_cast<uint32_t>(platform::SeekOrigin::kCurrent)) < 0) {
      throw EFileError(kJpegSeekFailed);
    }
  }

 private:
  platform::File& file_;
};

// Markers that stand alone, without a length.
bool IsStandalone(int code) { return code == 0x01 || (code >= 0xD0 && code <= 0xD7); }

int32_t ReadHeader(FileReader& reader, JpegInfo* info) {
  uint8_t soi[2];
  reader.Read(soi, 2);
  // Only a file that begins with SOI is accepted; there is no search for it.
  if (soi[0] != 0xFF || soi[1] != jpegscan::kMarkerSoi) return kJpegNotSupported;
  bool frame = false;
  for (;;) {
    if (reader.Byte() != 0xFF) return kJpegNotSupported;
    int code;
    do {
      // Repeated 0xFF bytes are skipped, so the first byte other than 0xFF is the marker code.
      code = reader.Byte();  // fill bytes before the marker code
    } while (code == 0xFF);
    // Both SOS and EOI end the search. The answer then depends only on whether a SOF0 was seen
    // before.
    if (code == jpegscan::kMarkerSos || code == jpegscan::kMarkerEoi) break;
    if (IsStandalone(code)) continue;
    // Other frame types are refused before their length is read, which is what turns progressive
    // and arithmetic files into -9000.
    if (jpegscan::IsUnsupportedFrameMarker(code)) return kJpegNotSupported;
    const uint16_t length = reader.Word();
    if (code == jpegscan::kMarkerSof0) {
      // The length covers its own 2 bytes plus the 6 bytes read below, so 8 is the least accepted.
      // The rest is skipped.
      if (length < 8) return kJpegNotSupported;
      info->precision = reader.Byte();
      info->height = reader.Word();
      info->width = reader.Word();
      info->components = reader.Byte();
      if (info->components != 1 && info->components != 3) return kJpegNotSupported;
      frame = true;
      reader.Skip(length - 8u);
    } else {
      // The length includes its own 2 bytes, so a value below 2 is refused.
      if (length < 2) return kJpegNotSupported;
      reader.Skip(length - 2u);
    }
  }
  return frame ? kJpegOk : kJpegNotSupported;
}

}  // namespace

int32_t ReadJpegFileHeader(platform::File& file, JpegInfo* info) {
  *info = JpegInfo{};
  FileReader reader(file);
  try {
    return ReadHeader(reader, info);
  } catch (const EFileError& e) {
    return e.code();
  }
}

}  // namespace jpegdec
