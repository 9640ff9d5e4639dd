#include "jpegscan/jpeg_scan.h"

#include <memory>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "jpegscan/jpeg_parser.h"
#include "platform/text.h"

namespace jpegscan {
namespace {

// The walker's wording of each fault (system text).
std::string MessageFor(Fault fault) {
  switch (fault) {
    case Fault::kGetByte:
    case Fault::kStopped:
      return "GetByte:";
    case Fault::kGetWord:
      return "GetWord:";
    case Fault::kCopyByte:
      return "CopyByte:";
    case Fault::kSkipByte:
      return "SkipByte:";
    case Fault::kBadMarker:
      return platform::Cp932(u8"AnalysisMarker:エラー");
    case Fault::kUnsupportedFrame:
      return platform::Cp932(u8"AnalysisMarker:非対応フレーム処理");
    case Fault::kComponentCount:
      return platform::Cp932(u8"成分数が3または1でない場合");
    case Fault::kCommentMemory:
      return "AnalysisMarker:Comment";
    case Fault::kDhtLength:
      return platform::Cp932(u8"AnalysisDHT:解析開始");
    case Fault::kDhtClass:
      return "AnalysisDHT:Tc";
    case Fault::kDhtIdentifier:
      return "AnalysisDHT:Th";
    case Fault::kDhtTooManyCodes:
      return platform::Cp932(u8"AnalysisDHT:符号語総数がオーバー");
    case Fault::kDhtEndAddress:
      return platform::Cp932(u8"AnalysisDHT:終了アドレス");
    case Fault::kFrameSampling:
      return "AnalysisSOF:Sampling factor";
    case Fault::kFrameQuantTable:
      return "AnalysisSOF:Tq";
    case Fault::kScanComponents:
      return "AnalysisScan:Ns";
    case Fault::kScanDcTable:
      return "AnalysisScan:m_SComp[i].Td > 2";
    case Fault::kScanAcTable:
      return "AnalysisScan:m_SComp[i].Ta > 2";
    case Fault::kNoFrame:
      return "DecodeScan:Frame";
    case Fault::kNoScan:
      return "DecodeScan:Scan";
    case Fault::kScanNotInterleaved:
      return "DecodeScan:Components";
    case Fault::kMarkerInBlock:
      return platform::Cp932(u8"DecodeHuffmanBlock:マーカ");
    case Fault::kWrongHuffmanValue:
      return platform::Cp932(u8"DecodeHuffmanBlock:EOBでもZRLでない");
    case Fault::kWrongRunLength:
      return platform::Cp932(u8"DecodeHuffmanBlock:係数が多すぎる");
    case Fault::kLengthOver:
      return platform::Cp932(u8"Decode1HuffmanCode:係数が多すぎる");
    case Fault::kPictureTooLarge:
    case Fault::kPlaneMemory:
    case Fault::kUnitMemory:
      return "NewIntMemory:";
  }
  return "NewIntMemory:";
}

// Runs one step with the walker's error reporting: every failure becomes a CJPGError.
template <class Step>
auto Guarded(Step step) {
  try {
    return step();
  } catch (const JpegException& e) {
    throw CJpegDecoder::CJPGError(MessageFor(e.fault()));
  } catch (const std::bad_alloc&) {
    throw CJpegDecoder::CJPGError("NewIntMemory:");
  }
}

// True for the byte after 0xFF that leaves a scan going on: a stuffed zero, a restart marker,
// or another 0xFF (the first one was a fill byte).
inline bool ContinuesScan(uint8_t code) {
  return code == 0x00 || code == 0xFF || (code >= kMarkerRst0 && code <= kMarkerRst7);
}

// The first 0xFF in [p, end) whose next byte ends the scan, or `end`. Every 0xFF can be judged by
// its next byte alone: the bytes that a skipped pair covers are never 0xFF themselves.
const uint8_t* FindSignificantMarker(const uint8_t* p, const uint8_t* end) {
#if defined(__SSE2__)
  const __m128i ff = _mm_set1_epi8(static_cast<char>(0xFF));
  const __m128i zero = _mm_setzero_si128();
  const __m128i rst_mask = _mm_set1_epi8(static_cast<char>(0xF8));
  const __m128i rst = _mm_set1_epi8(static_cast<char>(kMarkerRst0));
  const auto load = [](const uint8_t* at) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
  };
  // 64 positions at a time, each with its next byte. Most blocks of a photo hold no 0xFF at all;
  // a block that does is judged 16 positions at a time.
  while (end - p >= 65) {
    const __m128i any = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(load(p), ff), _mm_cmpeq_epi8(load(p + 16), ff)),
        _mm_or_si128(_mm_cmpeq_epi8(load(p + 32), ff), _mm_cmpeq_epi8(load(p + 48), ff)));
    if (_mm_movemask_epi8(any) != 0) {
      for (int part = 0; part < 64; part += 16) {
        const __m128i next = load(p + part + 1);
        const __m128i goes_on =
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(next, zero), _mm_cmpeq_epi8(next, ff)),
                         _mm_cmpeq_epi8(_mm_and_si128(next, rst_mask), rst));
        const int hits =
            _mm_movemask_epi8(_mm_andnot_si128(goes_on, _mm_cmpeq_epi8(load(p + part), ff)));
        if (hits != 0) return p + part + __builtin_ctz(static_cast<unsigned>(hits));
      }
    }
    p += 64;
  }
#endif
  for (; end - p >= 2; ++p) {
    if (p[0] == 0xFF && !ContinuesScan(p[1])) return p;
  }
  return end;
}

}  // namespace

CJpegDecoder::CJpegDecoder() : in_(new InputStream), headers_(new Headers) {}
CJpegDecoder::~CJpegDecoder() = default;

int CJpegDecoder::AnalysisHeader(const uint8_t* data, size_t length) {
  analysed_ = false;
  error_.clear();
  try {
    Guarded([&] {
      *headers_ = Headers();
      in_->Reset(data, length);
      AnalyzeHeaders(*in_, headers_.get());
      scan_start_ = in_->Position();
      return 0;
    });
  } catch (const CJPGError& e) {
    error_ = e.message();
    return 0;
  }
  analysed_ = true;
  return 1;
}

size_t CJpegDecoder::WalkScan() {
  error_.clear();
  try {
    if (!analysed_) throw CJPGError("DecodeScan:Scan");
    return Guarded([&] {
      const Headers& h = *headers_;
      CheckScanHeaders(h);
      in_->Seek(scan_start_);
      const McuGeometry g = GetMcuGeometry(h.frame);
      BlockDecoder blocks(*in_, h);
      int32_t coef[64] = {};
      for (uint32_t n = 0; n < g.rows; ++n) {
        for (uint32_t m = 0; m < g.columns; ++m) {
          for (int c = 0; c < h.frame.count; ++c) {
            const int count = h.frame.comp[c].h * h.frame.comp[c].v;
            for (int b = 0; b < count; ++b) {
              uint64_t mask = blocks.DecodeBlock(c, coef);
              for (; mask != 0; mask &= mask - 1) coef[__builtin_ctzll(mask)] = 0;
            }
          }
          // The image ends with its last block; nothing after it is read.
          if (n + 1 < g.rows || m + 1 < g.columns) blocks.EndMcu();
        }
      }
      return in_->Position();
    });
  } catch (const CJPGError& e) {
    error_ = e.message();
    return 0;
  }
}

size_t CompressedImageLength(const uint8_t* data, size_t length) {
  CJpegDecoder walker;
  if (walker.AnalysisHeader(data, length) == 0) return 0;
  return walker.WalkScan();
}

size_t MarkedImageLength(const uint8_t* data, size_t length) {
  size_t scan_start = 0;
  try {
    InputStream in;
    const auto headers = std::make_unique<Headers>();
    in.Reset(data, length);
    if (!AnalyzeHeaders(in, headers.get(), false)) return 0;
    CheckScanHeaders(*headers);
    scan_start = in.Position();
  } catch (const JpegException&) {
    return 0;
  } catch (const std::bad_alloc&) {
    return 0;
  }
  const uint8_t* const end = data + length;
  const uint8_t* const at = FindSignificantMarker(data + scan_start, end);
  return at != end && at[1] == kMarkerEoi ? static_cast<size_t>(at + 2 - data) : 0;
}

}  // namespace jpegscan
