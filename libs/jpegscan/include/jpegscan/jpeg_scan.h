// The item store's JPEG scan walker: finds where the compressed image at the start of an
// item picture file ends, so that the data appended after it can be found. It reads the
// headers up to SOS and Huffman-decodes every block of the scan without reconstructing any
// pixel. A much cheaper marker search finds the end-of-image marker that closes the scan; it
// decodes nothing, so what it answers is only a place to look from.
#ifndef OVALIN_LIBS_JPEGSCAN_JPEG_SCAN_H_
#define OVALIN_LIBS_JPEGSCAN_JPEG_SCAN_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace jpegscan {

struct Headers;
class InputStream;

class CJpegDecoder {
 public:
  // The one error type of the walker; its message (system text) says what was wrong.
  class CJPGError {
   public:
    explicit CJPGError(std::string message) : message_(std::move(message)) {}
    const std::string& message() const { return message_; }

   private:
    std::string message_;
  };

  CJpegDecoder();
  ~CJpegDecoder();
  CJpegDecoder(const CJpegDecoder&) = delete;
  CJpegDecoder& operator=(const CJpegDecoder&) = delete;

  // Reads the headers of `data` from its start up to and including SOS. Answers 1, or 0 on
  // any error. The data must stay valid until WalkScan is done.
  int AnalysisHeader(const uint8_t* data, size_t length);
  // Walks the scan after a successful AnalysisHeader: answers the number of bytes consumed
  // when the last block is done (the length of the compressed image), or 0 on any error.
  size_t WalkScan();

  // The error of the last failed call (empty after success).
  const std::string& error_message() const { return error_; }

 private:
  std::unique_ptr<InputStream> in_;
  std::unique_ptr<Headers> headers_;
  bool analysed_ = false;
  size_t scan_start_ = 0;
  std::string error_;
};

// Both steps at once: the length of the compressed image at the start of `data`, or 0.
size_t CompressedImageLength(const uint8_t* data, size_t length);
// By markers alone, without decoding: the length up to and including the EOI marker that closes
// the scan, skipping stuffed bytes, restart markers and fill bytes. 0 when the headers describe
// no scan that WalkScan could walk, when another marker comes first, or when the data ends
// without EOI. On a picture that walks, the walk ends before this EOI.
size_t MarkedImageLength(const uint8_t* data, size_t length);

}  // namespace jpegscan

#endif  // OVALIN_LIBS_JPEGSCAN_JPEG_SCAN_H_
