/*
 * Decodes one baseline JPEG held in memory into three 8-bit planes (red, green, blue) and turns
 * the parser's exceptions into the plug-in's result codes. AnalyzeHeader parses the headers, notes
 * where the scan begins and fills the information record; Decode then seeks to that point and runs
 * State::DecodeScan. DecodeScan decodes each MCU's blocks, transforms them into int32 sample
 * buffers and converts those into the planes one MCU at a time. Both phases catch through
 * CaughtFailure, which maps the same exception to a different code in each phase and records a
 * diagnostic text in State::error.
 */
#include "jpeg_decoder.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "jpegscan/jpeg_parser.h"
#include "plugin/qb7_interfaces.h"
#include "transform.h"

namespace jpegdec {

using jpegscan::EBufferError;
using jpegscan::EDataFormatError;
using jpegscan::EIndexError;
using jpegscan::EMemoryError;
using jpegscan::ENotSupported;
using jpegscan::Fault;
using jpegscan::JpegException;

namespace {

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using Buffer = std::unique_ptr<T[], FreeDeleter>;

// Zero-filled memory, or null; large blocks come as untouched pages.
template <class T>
Buffer<T> Allocate(size_t count) {
  // calloc multiplies count by sizeof(T) itself, so a product that does not fit gives null rather
  // than a short block.
  return Buffer<T>(static_cast<T*>(std::calloc(count, sizeof(T))));
}

// The plug-in's wording of each fault, for diagnosis.
const char* TextFor(Fault fault) {
  // Every fault has its own text except kStopped, which shares "GetByte" with kGetByte.
  switch (fault) {
    case Fault::kGetByte:
    case Fault::kStopped:
      return "GetByte";
    case Fault::kGetWord:
      return "GetWord";
    case Fault::kCopyByte:
      return "CopyByte";
    case Fault::kSkipByte:
      return "SkipByte";
    case Fault::kBadMarker:
      return "Marker error";
    case Fault::kUnsupportedFrame:
      return "AnalysisMarker:Not supported frame";
    case Fault::kComponentCount:
      return "AnalysisMarker:Component count";
    case Fault::kCommentMemory:
      return "AnalysisMarker:Comment";
    case Fault::kDhtLength:
      return "AnalysisDHT:DHT Length";
    case Fault::kDhtClass:
      return "AnalysisDHT:Tc";
    case Fault::kDhtIdentifier:
      return "AnalysisDHT:Th";
    case Fault::kDhtTooManyCodes:
      return "AnalysisDHT:Size Table Index over";
    case Fault::kDhtEndAddress:
      return "AnalysisDHT:End Address";
    case Fault::kFrameSampling:
      return "AnalysisSOF:Sampling factor";
    case Fault::kFrameQuantTable:
      return "AnalysisSOF:Tq";
    case Fault::kScanComponents:
      return "AnalysisScan:Ns Over";
    case Fault::kScanDcTable:
      return "AnalysisScan:Td Over";
    case Fault::kScanAcTable:
      return "AnalysisScan:Ta Over";
    case Fault::kNoFrame:
      return "Decode:Frame";
    case Fault::kNoScan:
      return "Decode:Scan";
    case Fault::kScanNotInterleaved:
      return "Decode:Scan components";
    case Fault::kMarkerInBlock:
      return "DecodeHuffman:Error Marker";
    case Fault::kWrongHuffmanValue:
      return "DecodeHuffman:wrong Huffman value";
    case Fault::kWrongRunLength:
      return "DecodeHuffman:wrong Run length";
    case Fault::kLengthOver:
      return "Decode1HuffmanCode:length over";
    case Fault::kPictureTooLarge:
      return "Decode:Picture size";
    case Fault::kPlaneMemory:
      return "Decode:m_RgbP";
    case Fault::kUnitMemory:
      return "Disconvert unit";
  }
  return "";
}

// Progress of the decoding half: (consumed / 2 + total / 2) out of total, scaled into 32 bits
// for blocks beyond 2 GB.
bool ReportProgress(void* context, int64_t done, int64_t total) {
  auto* progress = static_cast<QB7ProgressCall*>(context);
  // The first half of the range is left for the header analysis; decoding moves from total / 2 to
  // total. For example, done 1,000 of 4,000 gives 500 + 2,000 = 2,500 out of 4,000.
  int64_t position = done / 2 + total / 2;
  // Both values are divided by the same scale so the ratio stays the same. For example, total
  // 5,000,000,000 gives scale 5,000,000,000 / 2,147,483,647 + 1 = 3, so total becomes
  // 1,666,666,666.
  if (total > INT32_MAX) {
    const int64_t scale = total / INT32_MAX + 1;
    position /= scale;
    total /= scale;
  }
  return progress->Progress(static_cast<int32_t>(position), static_cast<int32_t>(total));
}

// Copies an 8 x 8 block of samples into an MCU buffer of `stride` samples per row, each
// sample repeated fx times across and fy times down.
void Replicate(const int32_t* samples, int32_t* out, size_t stride, int fx, int fy) {
  // Without subsampling each 8-sample row is copied whole.
  if (fx == 1 && fy == 1) {
    for (int y = 0; y < 8; ++y) std::memcpy(out + y * stride, samples + 8 * y, 8 * sizeof(int32_t));
    return;
  }
  for (int y = 0; y < 8; ++y) {
    // Block row y starts fy MCU rows down. For example, with fx = fy = 2, sample (3, 1) lands in
    // rows 2 and 3 at columns 6 and 7.
    int32_t* row = out + static_cast<size_t>(y) * fy * stride;
    for (int x = 0; x < 8; ++x) {
      for (int dx = 0; dx < fx; ++dx) row[x * fx + dx] = samples[8 * y + x];
    }
    // The first widened row is written sample by sample; its fy - 1 copies below it are taken from
    // it with memcpy.
    for (int dy = 1; dy < fy; ++dy) std::memcpy(row + dy * stride, row, 8 * fx * sizeof(int32_t));
  }
}

}  // namespace

// Shared by the two phases. AnalyzeHeader fills in, headers, scan_start and info; DecodeScan reads
// them and fills planes, plane_size, width and height.
struct JpegDecoder::State {
  jpegscan::InputStream in;
  jpegscan::Headers headers;
  // The byte offset where the entropy-coded data begins. After a failed analysis it is set to the
  // input length.
  size_t scan_start = 0;
  JpegInfo info = {};
  QB7ProgressCall* progress = nullptr;

  Buffer<uint8_t> planes[3];
  size_t plane_size = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  std::string error;

  void FillInfo();
  void DecodeScan();
};

// The comment pointer points into headers.comment. It stays valid until AnalyzeHeader replaces
// headers.
void JpegDecoder::State::FillInfo() {
  const jpegscan::Headers& h = headers;
  JpegInfo i = {};
  i.precision = h.frame.precision;
  i.height = static_cast<int32_t>(h.frame.height);
  i.width = static_cast<int32_t>(h.frame.width);
  i.components = h.frame.count;
  i.header_flags = h.flags;
  i.restart_interval = h.restart_interval;
  i.jfif_version_major = h.jfif.version_major;
  i.jfif_version_minor = h.jfif.version_minor;
  i.density_unit = h.jfif.unit;
  i.jfxx_code = h.jfxx_code;
  i.x_density = h.jfif.x_density;
  i.y_density = h.jfif.y_density;
  i.thumbnail_width = h.jfif.thumbnail_width;
  i.thumbnail_height = h.jfif.thumbnail_height;
  i.max_h = static_cast<uint8_t>(h.frame.hmax);
  i.max_v = static_cast<uint8_t>(h.frame.vmax);
  for (int c = 0; c < h.frame.count; ++c) {
    // H goes in the high nibble and V in the low one; for example H = 2, V = 1 gives 0x21.
    i.sampling[c] = static_cast<uint8_t>(h.frame.comp[c].h << 4 | h.frame.comp[c].v);
  }
  if (h.has_comment) {
    i.comment = h.comment.c_str();
    i.comment_length = static_cast<uint32_t>(h.comment.size());
  }
  info = i;
}

void JpegDecoder::State::DecodeScan() {
  const jpegscan::Headers& h = headers;
  const jpegscan::Frame& frame = h.frame;
  // The size check comes before any allocation. An oversized frame throws EMemoryError, which
  // CaughtFailure answers with -2000.
  jpegscan::CheckScanHeaders(h);
  if (frame.width > kJpegMaxDimension || frame.height > kJpegMaxDimension) {
    throw EMemoryError(Fault::kPictureTooLarge,
                       static_cast<int64_t>(frame.width) * static_cast<int64_t>(frame.height));
  }
  const jpegscan::McuGeometry g = jpegscan::GetMcuGeometry(frame);
  // One MCU spans hmax x vmax blocks of 8 x 8 samples; for 4:2:0 that is 16 x 16, so unit_size is
  // 256.
  const size_t mcu_width = static_cast<size_t>(frame.hmax) * 8;
  const size_t mcu_height = static_cast<size_t>(frame.vmax) * 8;
  const size_t unit_size = mcu_width * mcu_height;
  // Each plane holds whole MCUs, so it can be longer than width x height. The conversion below
  // uses width as the row stride, which leaves the bytes past the last picture row as padding.
  const size_t size = static_cast<size_t>(g.rows) * g.columns * unit_size;
  for (int p = 0; p < 3; ++p) {
    planes[p] = Allocate<uint8_t>(size);
    if (!planes[p]) {
      // The text is set before the throw, and CaughtFailure keeps an existing text for memory
      // errors, so this more precise wording survives.
      error = "Decode:m_RgbP[" + std::to_string(p) + "]";
      throw EMemoryError(Fault::kPlaneMemory, static_cast<int64_t>(size));
    }
  }
  // The MCU buffers; Cb and Cr stay at 128 for a one-component picture, which so comes out grey.
  Buffer<int32_t> units[3];
  for (int c = 0; c < 3; ++c) {
    units[c] = Allocate<int32_t>(unit_size);
    if (!units[c]) {
      error = "Disconvert unit" + std::to_string(c + 1);
      throw EMemoryError(Fault::kUnitMemory, static_cast<int64_t>(unit_size * sizeof(int32_t)));
    }
    // Only the Cb and Cr buffers are set to 128. Luma starts at zero from calloc.
    if (c > 0) std::fill(units[c].get(), units[c].get() + unit_size, 128);
  }
  std::unique_ptr<internal::ScaledTable> scaled[3];
  for (int c = 0; c < frame.count; ++c) {
    const int tq = frame.comp[c].tq;
    // Components that share a quantisation table get a copy of the table already built for an
    // earlier component, so it is not built twice.
    for (int d = 0; d < c && !scaled[c]; ++d) {
      if (frame.comp[d].tq == tq) scaled[c].reset(new internal::ScaledTable(*scaled[d]));
    }
    if (!scaled[c]) {
      scaled[c].reset(new internal::ScaledTable);
      internal::BuildScaledTable(h.quant[tq].q, scaled[c].get());
    }
  }
  const internal::Kernels& kernels = internal::BestKernels();
  // The bias passed to the transform depends on the sample precision; 8-bit frames use kBias8Bit
  // and any other precision uses kBiasOther.
  const int32_t bias = frame.precision == 8 ? internal::kBias8Bit : internal::kBiasOther;
  const uint32_t width = frame.width;

  // The usual layouts (greyscale, and colour with 1 x 1 chroma under luma of at most 2 x 2)
  // take a shorter way with the same result: the transform writes straight into the MCU
  // buffer and the conversion repeats chroma itself. Every other layout replicates samples
  // into the MCU buffers, whose untouched parts keep what earlier MCUs left there.
  const bool direct =
      frame.count == 1 ||
      (frame.comp[0].h == frame.hmax && frame.comp[0].v == frame.vmax && frame.hmax <= 2 &&
       frame.vmax <= 2 && frame.comp[1].h == 1 && frame.comp[1].v == 1 && frame.comp[2].h == 1 &&
       frame.comp[2].v == 1);
  // In the direct layout, the Cb and Cr blocks of the current MCU, each 8 x 8 with 8 samples per
  // row.
  alignas(32) int32_t chroma[2][64];

  // Decode can run more than once, so each run seeks back to the scan start that the analysis
  // recorded.
  in.Seek(scan_start);
  jpegscan::BlockDecoder blocks(in, h);
  // coef must be all zeros before each DecodeBlock. The clearing after each block restores this.
  alignas(32) int32_t coef[64] = {};
  alignas(32) int32_t samples[64];
  for (uint32_t n = 0; n < g.rows; ++n) {
    for (uint32_t m = 0; m < g.columns; ++m) {
      for (int c = 0; c < frame.count; ++c) {
        const jpegscan::FrameComponent& fc = frame.comp[c];
        const int fx = frame.hmax / fc.h;
        const int fy = frame.vmax / fc.v;
        for (int bv = 0; bv < fc.v; ++bv) {
          for (int bh = 0; bh < fc.h; ++bh) {
            const uint64_t mask = blocks.DecodeBlock(c, coef);
            // This is where block (bh, bv) of the component starts inside the MCU buffer. For
            // example, in 4:2:0 luma (fx = fy = 1), block (1, 1) starts at 8 * 16 + 8 = 136.
            int32_t* out = units[c].get() + static_cast<size_t>(bv) * 8 * fy * mcu_width +
                           static_cast<size_t>(bh) * 8 * fx;
            if (!direct) {
              // Every block is transformed into the 8 x 8 scratch buffer first and then widened by
              // fx and fy.
              kernels.transform(*scaled[c], coef, mask, bias, samples, 8);
              Replicate(samples, out, mcu_width, fx, fy);
            } else if (c == 0) {
              // Luma in the direct layout is transformed straight into its place in the MCU
              // buffer, with mcu_width as the row stride.
              kernels.transform(*scaled[c], coef, mask, bias, out, mcu_width);
            } else {
              kernels.transform(*scaled[c], coef, mask, bias, chroma[c - 1], 8);
            }
            // With more than 8 entries named by the mask, one memset of the whole block is used;
            // otherwise only the named entries are cleared, one bit at a time.
            if (__builtin_popcountll(mask) > 8) {
              std::memset(coef, 0, sizeof coef);
            } else {
              for (uint64_t z = mask; z != 0; z &= z - 1) coef[__builtin_ctzll(z)] = 0;
            }
          }
        }
      }
      // Colour conversion into the planes; columns past the picture's width are left out.
      const size_t x0 = m * mcu_width;
      // Only the last MCU column can be cut short. For example, width 17 with 16-wide MCUs gives
      // count 1 at m = 1 (x0 = 16).
      const size_t count = std::min<size_t>(mcu_width, width - x0);
      // The planes are laid out with width bytes per row. MCU row n starts mcu_height picture rows
      // down for each step of n.
      size_t offset = x0 + static_cast<size_t>(width) * mcu_height * n;
      for (size_t row = 0; row < mcu_height; ++row, offset += width) {
        const int32_t* y = units[0].get() + row * mcu_width;
        uint8_t* r = planes[0].get() + offset;
        uint8_t* g = planes[1].get() + offset;
        uint8_t* b = planes[2].get() + offset;
        if (frame.count == 1) {
          kernels.convert_grey(y, count, r, g, b);
        } else if (direct) {
          // Each chroma row covers vmax luma rows. For example, with vmax 2, luma row 5 reads
          // chroma row 2, which starts at offset 16.
          const size_t chroma_row = row / static_cast<size_t>(frame.vmax) * 8;
          kernels.convert(y, chroma[0] + chroma_row, chroma[1] + chroma_row, count, frame.hmax,
                          r, g, b);
        } else {
          const size_t u = row * mcu_width;
          // In the replicated layout, chroma already has the luma resolution, so the horizontal
          // factor passed is 1.
          kernels.convert(y, units[1].get() + u, units[2].get() + u, count, 1, r, g, b);
        }
      }
      // Restart handling between MCUs; after the last one nothing more is read.
      if (n + 1 < g.rows || m + 1 < g.columns) blocks.EndMcu();
    }
  }
  // The sizes are stored only after the whole scan has decoded. A throw leaves them at the zeros
  // that FreePlanes set.
  plane_size = size;
  this->width = width;
  this->height = frame.height;
}

JpegDecoder::JpegDecoder() : state_(new State) {}
JpegDecoder::~JpegDecoder() = default;

void JpegDecoder::SetProgressCall(QB7ProgressCall* progress) {
  state_->progress = progress;
  if (progress != nullptr) {
    // The progress object is passed as the callback's context, and ReportProgress casts it back.
    state_->in.SetProgress(ReportProgress, progress);
  } else {
    state_->in.SetProgress(nullptr, nullptr);
  }
}

namespace {

// The result codes of one phase: header analysis and decoding map a short input and bad data the
// other way round.
struct FailureCodes {
  // The code for EBufferError (data ended early).
  int32_t buffer;
  // The code for EDataFormatError (malformed data).
  int32_t data_format;
  // The diagnostic text recorded when std::bad_alloc is caught.
  const char* memory_text;
};

// Called inside a catch block: records the fault of the exception in flight in *error and
// answers its code.
int32_t CaughtFailure(std::string* error, const FailureCodes& codes) {
  const auto fail = [error](const auto& e) {
    *error = std::string(TextFor(e.fault())) + " (" + std::to_string(e.value()) + ")";
  };
  try {
    // Rethrows the exception in flight so that it can be sorted by type. This only works when the
    // function is called from inside a catch handler.
    throw;
  } catch (const EMemoryError& e) {
    // A memory fault keeps any text already set, such as the plane or unit number recorded by
    // DecodeScan.
    if (error->empty()) fail(e);
    return kJpegOutOfMemory;
  } catch (const EBufferError& e) {
    fail(e);
    return codes.buffer;
  } catch (const EDataFormatError& e) {
    fail(e);
    return codes.data_format;
  } catch (const EIndexError& e) {
    fail(e);
    return kJpegDamaged11000;
  } catch (const ENotSupported& e) {
    fail(e);
    return kJpegNotSupported;
  } catch (const std::bad_alloc&) {
    *error = codes.memory_text;
    return kJpegOutOfMemory;
  }
}

}  // namespace

int32_t JpegDecoder::AnalyzeHeader(const uint8_t* data, size_t length) {
  State& s = *state_;
  // Any planes from an earlier decode are dropped, because they belong to the data being replaced.
  FreePlanes();
  s.error.clear();
  // The headers are reset so that flags, tables and the comment from an earlier analysis do not
  // carry over.
  s.headers = jpegscan::Headers();
  s.in.Reset(data, length);
  int32_t code = kJpegOk;
  try {
    jpegscan::AnalyzeHeaders(s.in, &s.headers);
    s.scan_start = s.in.Position();
  } catch (...) {
    // During analysis, data that ends early answers -10000 and malformed data answers -11000.
    // Decode uses the opposite mapping.
    code = CaughtFailure(&s.error, {kJpegDamaged10000, kJpegDamaged11000, "AnalysisHeader:memory"});
  }
  // After a failure the scan start is placed at the input's end, so a later Decode that passes the
  // flag check reads from there.
  if (code != kJpegOk) s.scan_start = s.in.length();
  // The record is filled even after a failure, so it shows whatever was parsed before the fault.
  s.FillInfo();
  return code;
}

int32_t JpegDecoder::Decode() {
  State& s = *state_;
  FreePlanes();
  s.error.clear();
  // This is refused only when none of the three flags is set; having any one of them lets decoding
  // go ahead.
  if ((s.headers.flags & (jpegscan::kFlagDht | jpegscan::kFlagDqt | jpegscan::kFlagSos)) == 0) {
    s.error = "Decode:no headers";
    return kJpegDamaged10000;
  }
  int32_t code = kJpegOk;
  try {
    s.DecodeScan();
  } catch (...) {
    code = CaughtFailure(&s.error, {kJpegDamaged11000, kJpegDamaged10000, "Decode:memory"});
  }
  // Planes allocated before a later fault are freed, so plane() answers null after any failure.
  if (code != kJpegOk) FreePlanes();
  return code;
}

const uint8_t* JpegDecoder::plane(int index) const {
  // Any index outside 0 ... 2 answers null.
  if (index < 0 || index > 2) return nullptr;
  return state_->planes[index].get();
}
size_t JpegDecoder::plane_size() const { return state_->plane_size; }
uint32_t JpegDecoder::width() const { return state_->width; }
uint32_t JpegDecoder::height() const { return state_->height; }

// Resets the sizes together with the planes, so width() and height() read 0 whenever no decoded
// picture is held.
void JpegDecoder::FreePlanes() {
  State& s = *state_;
  for (auto& p : s.planes) p.reset();
  s.plane_size = 0;
  s.width = 0;
  s.height = 0;
}

const JpegInfo& JpegDecoder::info() const { return state_->info; }
const std::string& JpegDecoder::error_text() const { return state_->error; }

}  // namespace jpegdec
