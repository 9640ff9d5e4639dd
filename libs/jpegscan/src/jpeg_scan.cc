#include "jpegscan/jpeg_scan.h"

#include <new>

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

}  // namespace jpegscan
