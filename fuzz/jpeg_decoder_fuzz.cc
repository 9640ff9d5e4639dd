// The picture plug-in's JPEG decoder on untrusted bytes. Small pictures are also decoded by
// the slow literal decoder of the tests, which must agree on the result code and every byte,
// and the item store's walker must end where the literal decoder stopped reading.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "jpeg_decoder.h"
#include "jpegscan/jpeg_scan.h"
#include "plugin/qb7_interfaces.h"
#include "reference_decoder.h"

namespace {

// Refuses at a report chosen by the input, so that stopping is exercised too.
class RefusingProgress : public QB7ProgressCall {
 public:
  explicit RefusingProgress(int refuse_at) : refuse_at_(refuse_at) {}
  bool QueryInterface(const char*, QB7Base** out) override {
    *out = nullptr;
    return false;
  }
  void Destroy() override {}
  bool Progress(int32_t done, int32_t total) override {
    if (done < 0 || done > total) std::abort();
    return ++calls_ != refuse_at_;
  }

 private:
  int refuse_at_;
  int calls_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  jpegdec::JpegDecoder decoder;
  // Reports come after every 4,096 bytes; the last byte picks whether and where to refuse.
  const bool with_progress = size > 4096 && (data[size - 1] & 1) != 0;
  RefusingProgress progress(size > 0 ? data[size - 1] % 4 : 0);
  if (with_progress) decoder.SetProgressCall(&progress);
  const int32_t analysis = decoder.AnalyzeHeader(data, size);
  const int32_t code = decoder.Decode();
  if (code == jpegdec::kJpegOk) {
    const size_t needed = static_cast<size_t>(decoder.width()) * decoder.height();
    if (decoder.plane(0) == nullptr || decoder.plane_size() < needed) std::abort();
  }
  const jpegdec::JpegInfo& info = decoder.info();
  if (info.comment != nullptr && std::strlen(info.comment) > info.comment_length) std::abort();

  // The literal decoder reads without progress reports, so compare only decodings that ran
  // without them, and only small ones (it is slow).
  if (with_progress) return 0;
  if (static_cast<int64_t>(info.width) * info.height > 64 * 64) return 0;
  const jpegref::Result ref = jpegref::Decode(data, size);
  if (ref.analysis != analysis || ref.code != code) {
    std::fprintf(stderr, "codes differ: ours %d/%d, literal %d/%d\n", analysis, code,
                 ref.analysis, ref.code);
    std::abort();
  }
  if (code == jpegdec::kJpegOk) {
    for (int p = 0; p < 3; ++p) {
      if (ref.planes[p].size() != decoder.plane_size() ||
          std::memcmp(ref.planes[p].data(), decoder.plane(p), decoder.plane_size()) != 0) {
        std::fprintf(stderr, "plane %d differs\n", p);
        std::abort();
      }
    }
    if (jpegscan::CompressedImageLength(data, size) != ref.end_of_image) {
      std::fprintf(stderr, "walker ends elsewhere\n");
      std::abort();
    }
  }
  return 0;
}
