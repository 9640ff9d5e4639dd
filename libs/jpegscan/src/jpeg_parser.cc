/*
 * Reads a JPEG held in memory as far as the end of its first scan, without producing pixels.
 * InputStream serves both byte reads for headers and a 64-bit, most-significant-first bit buffer
 * for entropy data, reports progress at fixed steps, and halts bit filling at any marker.
 * AnalyzeHeaders fills a Headers record from the segments up to SOS, building Huffman look-up
 * tables as it goes. BlockDecoder then reads coefficients through the same stream. Every byte read
 * first drops leftover bits, so header and marker reads after bit reads resume at the first unused
 * whole byte.
 */
#include "jpegscan/jpeg_parser.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace jpegscan {

// Indexed by a coefficient's position in coded order; gives the index it is stored at, both for
// quantisation values and for the coefficients written by DecodeBlock.
const uint8_t kZigZag[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  //
    12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,  //
    35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,  //
    58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// ---------------------------------------------------------------------------------------------
// Input stream

void InputStream::Reset(const uint8_t* data, size_t length) {
  begin_ = data;
  end_ = data + length;
  // Seek(0) clears all bit and stop state and sets the first report point, so the stream starts
  // fresh over the new data.
  Seek(0);
}

void InputStream::SetProgress(ProgressFunction function, void* context) {
  progress_ = function;
  progress_context_ = context;
}

void InputStream::Seek(size_t position) {
  pos_ = begin_ + std::min(position, length());
  bits_ = 0;
  nbits_ = 0;
  bit_mode_ = false;
  stop_ = Stop::kNone;
  more_data_ = true;
  // The next report point is the first multiple of kProgressStep strictly above the position: with
  // step S, position 0 gives S and position 2S gives 3S.
  next_report_ = (static_cast<size_t>(pos_ - begin_) / kProgressStep + 1) * kProgressStep;
  SetLimit();
}

// A limit of begin_ makes limit_ - pos_ zero or negative, so neither fast loop in FillSlow reads;
// only TakeUnitSlow runs, and it stops.
void InputStream::SetLimit() {
  // The fast bit fill runs up to the limit only; at a stop nothing more may be read.
  limit_ = more_data_ ? begin_ + std::min(length(), next_report_) : begin_;
}

void InputStream::ReportIfDue() {
  const size_t done = static_cast<size_t>(pos_ - begin_);
  if (done < next_report_) return;
  next_report_ = (done / kProgressStep + 1) * kProgressStep;
  // After a refusal, more_data_ stays false until Seek, so the callback is never asked again and
  // every later read fails as stopped.
  if (progress_ != nullptr && more_data_ &&
      !progress_(progress_context_, static_cast<int64_t>(done), static_cast<int64_t>(length()))) {
    more_data_ = false;
  }
  SetLimit();
}

size_t InputStream::Position() const {
  if (!bit_mode_) return static_cast<size_t>(pos_ - begin_);
  // The whole bytes still in the bit buffer were taken but not used: step back over them.
  const uint8_t* p = pos_;
  // Each whole buffered byte came from one input byte, or from two when it was a stuffed 0xFF 0x00
  // pair; bit_start_ keeps the step back from crossing where bit reading began. Bits of a partly
  // used byte count as consumed.
  for (int n = nbits_ / 8; n > 0; --n) {
    p -= (p - bit_start_ >= 2 && p[-1] == 0x00 && p[-2] == 0xFF) ? 2 : 1;
  }
  return static_cast<size_t>(p - begin_);
}

void InputStream::DropBitsSlow() {
  // Position() must be computed before nbits_ and bit_mode_ are cleared, since it depends on both.
  // Clearing stop_ lets FindMarker read the marker that stopped the bits.
  pos_ = begin_ + Position();
  bits_ = 0;
  nbits_ = 0;
  bit_mode_ = false;
  stop_ = Stop::kNone;
}

void InputStream::EnsureBytes(size_t count, Fault fault) {
  const int64_t at = static_cast<int64_t>(pos_ - begin_);
  // A refused report takes precedence over short data, so the fault names the refusal even when
  // bytes remain.
  if (!more_data_) throw EBufferError(Fault::kStopped, at);
  if (static_cast<size_t>(end_ - pos_) < count) throw EBufferError(fault, at);
}

uint8_t InputStream::GetByte() {
  DropBits();
  EnsureBytes(1, Fault::kGetByte);
  const uint8_t b = *pos_++;
  ReportIfDue();
  return b;
}

uint16_t InputStream::GetWord() {
  DropBits();
  EnsureBytes(2, Fault::kGetWord);
  // Big-endian: bytes 0x12 0x34 give 0x1234.
  const uint16_t w = static_cast<uint16_t>(pos_[0] << 8 | pos_[1]);
  pos_ += 2;
  ReportIfDue();
  return w;
}

void InputStream::CopyByte(uint8_t* out, size_t count) {
  DropBits();
  if (count == 0) return;
  EnsureBytes(count, Fault::kCopyByte);
  std::memcpy(out, pos_, count);
  pos_ += count;
  ReportIfDue();
}

void InputStream::SkipByte(size_t count) {
  DropBits();
  if (count == 0) return;
  EnsureBytes(count, Fault::kSkipByte);
  pos_ += count;
  ReportIfDue();
}

int InputStream::FindMarker() {
  for (;;) {
    // Bytes are read one at a time until 0xFF; the data running out ends the search with GetByte's
    // error. For 0x12 0xFF 0x00 0xFF 0xC4 the answer is 0xC4.
    if (GetByte() != 0xFF) continue;
    const uint8_t code = GetByte();
    if (code == 0x00) continue;  // a stuffed byte
    // A second 0xFF is taken as the code and answered as invalid, not as a fill byte.
    if ((code >= 0x03 && code <= 0xBF) || code == 0xFF) return kMarkerInvalid;
    return code;
  }
}

void InputStream::ThrowNoBits() const {
  const int64_t at = static_cast<int64_t>(Position());
  // The fault reflects why the bits ran out: a marker inside entropy data, a refused report, or
  // the end of the data.
  if (stop_ == Stop::kMarker) throw EDataFormatError(Fault::kMarkerInBlock, at);
  if (!more_data_) throw EBufferError(Fault::kStopped, at);
  throw EBufferError(Fault::kGetByte, at);
}

void InputStream::FillSlow() {
  if (!bit_mode_) {
    bit_mode_ = true;
    bit_start_ = pos_;
  }
  // Filling stops at more than 56 bits, when another whole byte may no longer fit into the 64-bit
  // buffer.
  while (nbits_ <= 56 && stop_ == Stop::kNone) {
    // Eight plain bytes at once when no 0xFF is among them.
    if (limit_ - pos_ >= 8) {
      uint64_t word;
      std::memcpy(&word, pos_, sizeof word);
      const uint64_t inverted = ~word;
      // A 0xFF byte becomes zero once inverted, and this test is nonzero exactly when the inverted
      // word holds a zero byte.
      if (((inverted - 0x0101010101010101ull) & ~inverted & 0x8080808080808080ull) == 0) {
        // Only whole bytes that fit are counted: with nbits_ = 20, take is 5 and nbits_ becomes
        // 60. The fast path never crosses limit_, so it never skips a report point.
        const int take = (64 - nbits_) >> 3;
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        // After the swap, the byte at pos_ sits in the top bits, matching the
        // most-significant-first order of bits_.
        word = __builtin_bswap64(word);
#endif
        bits_ |= word >> nbits_;
        nbits_ += 8 * take;
        // Clears the bits of the following byte that the shift brought in without being counted.
        // At exactly 64 there are none, and a 64-bit shift would be undefined.
        if (nbits_ < 64) bits_ &= ~uint64_t{0} << (64 - nbits_);
        pos_ += take;
        continue;
      }
    }
    // Plain bytes up to the limit; 0xFF and the limit go the careful way.
    while (nbits_ <= 56 && pos_ < limit_ && *pos_ != 0xFF) PushByte(*pos_++);
    // Arriving at the limit means a report point or the end; the report moves limit_ on, or to
    // begin_ after a refusal.
    if (pos_ == limit_) ReportIfDue();
    if (nbits_ > 56) break;
    if (!TakeUnitSlow()) break;
  }
}

// Takes one data byte exactly as byte-by-byte reading would: a progress report after every
// byte that reaches a report point, and a stop at the end, at a marker or after a refusal.
bool InputStream::TakeUnitSlow() {
  if (!more_data_ || pos_ >= end_) {
    stop_ = Stop::kEnd;
    return false;
  }
  const uint8_t b = *pos_;
  if (b != 0xFF) {
    PushByte(b);
    ++pos_;
    ReportIfDue();
    return true;
  }
  // A final 0xFF with no byte after it can't be told from a marker start, so it ends the data.
  if (end_ - pos_ < 2) {
    stop_ = Stop::kEnd;
    return false;
  }
  // The 0xFF alone reaches the report point, so the report is made as byte-wise reading would make
  // it. pos_ is restored because the pair is not yet taken.
  if (static_cast<size_t>(pos_ + 1 - begin_) >= next_report_) {
    // The 0xFF itself reaches a report point; a refusal there leaves its second byte unread.
    const uint8_t* at = pos_;
    ++pos_;
    ReportIfDue();
    pos_ = at;
    if (!more_data_) {
      stop_ = Stop::kEnd;
      return false;
    }
  }
  if (pos_[1] != 0x00) {
    // pos_ stays on the 0xFF, so Position() and a later FindMarker start at the marker itself.
    stop_ = Stop::kMarker;
    return false;
  }
  // A stuffed pair gives one data byte 0xFF but uses two input bytes, which is why Position()
  // steps back over pairs.
  PushByte(0xFF);
  pos_ += 2;
  ReportIfDue();
  return true;
}

// ---------------------------------------------------------------------------------------------
// Huffman tables

void HuffmanTable::Build() {
  std::fill(std::begin(per_length), std::end(per_length), 0);
  std::fill(std::begin(first), std::end(first), 0);
  std::fill(std::begin(mincode), std::end(mincode), 0);
  // Canonical codes: each code is the previous one plus one, shifted left by the step in
  // length (ITU T.81 Annex C).
  uint32_t code = 0;
  // lengths are ascending, as ReadHuffmanTables writes them. For lengths 2, 2, 3 the codes are 0,
  // 1 and 4, in binary 00, 01 and 100.
  for (int k = 0; k < count; ++k) {
    if (k > 0) code = (code + 1) << (lengths[k] - lengths[k - 1]);
    codes[k] = code;
    const int length = lengths[k];
    // first and mincode record the index and code of the first code of each length.
    if (per_length[length]++ == 0) {
      first[length] = static_cast<uint16_t>(k);
      mincode[length] = code;
    }
  }
  // Each code of at most kLookupBits bits owns the prefixes that begin with it; longer codes
  // go first so that the shortest matching code has the last word.
  std::fill(std::begin(lookup), std::end(lookup), 0);
  for (int length = kLookupBits; length >= 1; --length) {
    const int shift = kLookupBits - length;
    for (int k = first[length]; k < first[length] + per_length[length]; ++k) {
      // A malformed table's codes can outgrow their length; such codes match no prefix.
      if (codes[k] >= (1u << length)) break;
      const auto entry = static_cast<uint16_t>(length << 8 | values[k]);
      // With kLookupBits = L, a 2-bit code 01 fills the 2^(L-2) entries from 1 << (L-2) on. Each
      // entry holds the code length in its high byte and the symbol below, and zero means no code
      // of at most L bits.
      std::fill(lookup + (codes[k] << shift), lookup + ((codes[k] + 1) << shift), entry);
    }
  }
  for (uint32_t prefix = 0; prefix < (1u << kLookupBits); ++prefix) {
    const uint16_t entry = lookup[prefix];
    fast_ac[prefix] = 0;
    const int length = entry >> 8;
    const int run = (entry >> 4) & 15;
    const int size = entry & 15;
    // Filled only for a short code whose value bits also fit in the peeked bits. Symbols with size
    // 0 (end of block, the run of 16) keep 0 and go the slow way.
    if (entry != 0 && size != 0 && length + size <= kLookupBits) {
      const int bits = static_cast<int>(prefix >> (kLookupBits - length - size)) & ((1 << size) - 1);
      // Extends the value bits as Receive does: size 3 with bits 010 gives 2 - 8 + 1 = -5.
      const int value = bits < (1 << (size - 1)) ? bits - (1 << size) + 1 : bits;
      // Packs the signed value in the top 16 bits, the run in bits 8 to 11 and the total bits to
      // skip in the low byte. The low byte is at least 2, so a filled entry is never 0.
      fast_ac[prefix] = static_cast<int32_t>(static_cast<uint32_t>(value) << 16) | run << 8 |
                        (length + size);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Header analysis

namespace {

// Skips a segment rest whose size came from a length field; a negative size cannot be skipped.
void SkipRest(InputStream& in, int64_t count) {
  if (count < 0) throw EBufferError(Fault::kSkipByte, static_cast<int64_t>(in.Position()));
  in.SkipByte(static_cast<size_t>(count));
}

void ReadFrame(InputStream& in, Frame* out) {
  in.GetWord();  // length
  Frame frame;
  frame.precision = in.GetByte();
  frame.height = in.GetWord();
  frame.width = in.GetWord();
  const int count = in.GetByte();
  // The check comes before any component is read, so other counts fail at the count byte.
  if (count != 1 && count != 3) throw ENotSupported(Fault::kComponentCount, kMarkerSof0);
  for (int i = 0; i < count; ++i) {
    FrameComponent& c = frame.comp[i];
    c.id = in.GetByte();
    const uint8_t factors = in.GetByte();
    c.h = factors >> 4;
    c.v = factors & 15;
    c.tq = in.GetByte();
    // A factor of 0 would leave the MCU without blocks of this component.
    if (c.h == 0 || c.v == 0) {
      throw EDataFormatError(Fault::kFrameSampling, static_cast<int64_t>(in.Position()));
    }
    if (c.tq > 3) throw EIndexError(Fault::kFrameQuantTable, c.tq);
    // Each factor is at least 1 by the check above, so hmax and vmax come out at least 1 once any
    // component is read.
    frame.hmax = std::max<int>(frame.hmax, c.h);
    frame.vmax = std::max<int>(frame.vmax, c.v);
  }
  frame.count = count;
  *out = frame;
}

void ReadHuffmanTables(InputStream& in, Headers* headers, bool build) {
  const uint16_t length = in.GetWord();
  if (length <= 2) throw EDataFormatError(Fault::kDhtLength, static_cast<int64_t>(in.Position()));
  // end is counted from just after the length field, and one segment may hold several tables.
  const size_t end = in.Position() + length - 2;
  while (in.Position() < end) {
    const uint8_t tcth = in.GetByte();
    const int tc = tcth >> 4;
    const int th = tcth & 15;
    if (tc > 1) throw EDataFormatError(Fault::kDhtClass, tc);
    if (th > 3) throw EDataFormatError(Fault::kDhtIdentifier, th);
    uint8_t counts[16];
    in.CopyByte(counts, sizeof counts);
    int total = 0;
    for (uint8_t n : counts) total += n;
    if (total > 256) throw EIndexError(Fault::kDhtTooManyCodes, total);
    HuffmanTable& table = headers->huffman[tc][th];
    // The table is emptied first, so codes from an earlier definition of the same class and slot
    // don't survive.
    table = HuffmanTable();
    int k = 0;
    for (int length_index = 0; length_index < 16; ++length_index) {
      for (int n = 0; n < counts[length_index]; ++n) {
        table.lengths[k++] = static_cast<uint8_t>(length_index + 1);
      }
    }
    table.count = total;
    in.CopyByte(table.values, static_cast<size_t>(total));
    // A table that ran past its segment is emptied before the throw, so no half-read table stays
    // in Headers.
    if (in.Position() > end) {
      table = HuffmanTable();
      throw EDataFormatError(Fault::kDhtEndAddress, static_cast<int64_t>(in.Position()));
    }
    // MarkedImageLength passes false: the table bytes are still read and kept, but no look-ups are
    // built.
    if (build) table.Build();
  }
}

void ReadQuantTables(InputStream& in, Headers* headers) {
  const uint16_t length = in.GetWord();
  // A length below 2 gives an empty segment; the marker search then goes on from the next byte.
  const size_t end = in.Position() + (length >= 2 ? length - 2 : 0);
  while (in.Position() < end) {
    const uint8_t pqtq = in.GetByte();
    // Only the low two bits pick the destination, so slots 0 to 3 are the only ones written.
    QuantTable& table = headers->quant[pqtq & 3];
    table.sixteen_bit = (pqtq >> 4) != 0;
    for (int k = 0; k < 64; ++k) {
      // Values arrive in coded order and are stored at their natural index, as 16-bit words when
      // the high nibble is nonzero.
      table.q[kZigZag[k]] = table.sixteen_bit ? in.GetWord() : in.GetByte();
    }
  }
}

void ReadScan(InputStream& in, Scan* out) {
  in.GetWord();  // length
  Scan scan;
  scan.count = in.GetByte();
  if (scan.count > 4) throw EIndexError(Fault::kScanComponents, scan.count);
  for (int i = 0; i < scan.count; ++i) {
    ScanComponent& c = scan.comp[i];
    c.selector = in.GetByte();
    const uint8_t tdta = in.GetByte();
    c.td = tdta >> 4;
    c.ta = tdta & 15;
    if (c.td > 2) throw EIndexError(Fault::kScanDcTable, c.td);
    if (c.ta > 2) throw EIndexError(Fault::kScanAcTable, c.ta);
  }
  // Spectral selection and approximation are stored without checks.
  scan.ss = in.GetByte();
  scan.se = in.GetByte();
  const uint8_t ahal = in.GetByte();
  scan.ah = ahal >> 4;
  scan.al = ahal & 15;
  *out = scan;
}

void ReadApp0(InputStream& in, Headers* headers) {
  const uint16_t length = in.GetWord();
  // A segment this short can't hold the 5-byte identifier, so only its rest is skipped.
  if (length <= 6) {
    SkipRest(in, static_cast<int64_t>(length) - 2);
    return;
  }
  uint8_t id[5];
  in.CopyByte(id, sizeof id);
  // The comparison includes the terminating zero, so exactly five bytes must match.
  if (std::memcmp(id, "JFIF", 5) == 0) {
    Jfif& jfif = headers->jfif;
    jfif.version_major = in.GetByte();
    jfif.version_minor = in.GetByte();
    jfif.unit = in.GetByte();
    jfif.x_density = in.GetWord();
    jfif.y_density = in.GetWord();
    jfif.thumbnail_width = in.GetByte();
    jfif.thumbnail_height = in.GetByte();
    headers->flags |= kFlagJfif;
    // 16 bytes are used so far: the length field, 5 identifier bytes and 9 JFIF bytes. A shorter
    // segment leaves a negative rest and fails in SkipRest.
    SkipRest(in, static_cast<int64_t>(length) - 16);
  } else if (std::memcmp(id, "JFXX", 5) == 0) {
    headers->jfxx_code = in.GetByte();
    SkipRest(in, static_cast<int64_t>(length) - 8);
  } else {
    SkipRest(in, static_cast<int64_t>(length) - 7);
  }
}

void ReadComment(InputStream& in, Headers* headers) {
  const uint16_t length = in.GetWord();
  if (length < 2) throw EBufferError(Fault::kCopyByte, static_cast<int64_t>(in.Position()));
  const size_t size = length - 2u;
  try {
    headers->comment.assign(size, '\0');
  } catch (const std::bad_alloc&) {
    // An allocation failure becomes the walker's own memory fault, carrying the size asked for.
    throw EMemoryError(Fault::kCommentMemory, static_cast<int64_t>(size));
  }
  in.CopyByte(reinterpret_cast<uint8_t*>(headers->comment.data()), size);
  headers->has_comment = true;
  headers->flags |= kFlagComment;
}

}  // namespace

bool AnalyzeHeaders(InputStream& in, Headers* headers, bool build_tables) {
  // Anything before the first SOI marker is skipped; data without one ends in FindMarker's
  // end-of-data error.
  while (in.FindMarker() != kMarkerSoi) {
  }
  for (;;) {
    // Taken before the search, so a bad marker is reported where searching began.
    const int64_t at = static_cast<int64_t>(in.Position());
    const int marker = in.FindMarker();
    if (IsUnsupportedFrameMarker(marker)) throw ENotSupported(Fault::kUnsupportedFrame, marker);
    if (marker >= kMarkerApp0 + 1 && marker <= kMarkerApp0 + 15) {
      SkipRest(in, static_cast<int64_t>(in.GetWord()) - 2);
      continue;
    }
    switch (marker) {
      case kMarkerSof0:
        ReadFrame(in, &headers->frame);
        break;
      case kMarkerDht:
        ReadHuffmanTables(in, headers, build_tables);
        headers->flags |= kFlagDht;
        break;
      case kMarkerDqt:
        ReadQuantTables(in, headers);
        headers->flags |= kFlagDqt;
        break;
      case kMarkerSos:
        ReadScan(in, &headers->scan);
        headers->flags |= kFlagSos;
        // The stream is left on the first byte of entropy data, where the scan walk starts.
        return true;
      case kMarkerDnl:
        in.GetWord();
        headers->frame.height = in.GetWord();
        break;
      case kMarkerDri:
        in.GetWord();
        headers->restart_interval = in.GetWord();
        break;
      case kMarkerEoi:
        // An image that ends before any scan has nothing to walk.
        return false;
      case kMarkerApp0:
        ReadApp0(in, headers);
        break;
      case kMarkerCom:
        ReadComment(in, headers);
        break;
      default:
        // Markers not handled above land here, including invalid codes, restart markers and a
        // second SOI.
        throw EDataFormatError(Fault::kBadMarker, at);
    }
  }
}

void CheckScanHeaders(const Headers& headers) {
  const Frame& frame = headers.frame;
  if ((headers.flags & kFlagSos) == 0) throw EDataFormatError(Fault::kNoScan, 0);
  // A frame count of 0 means no SOF0 was read, so the width, height and factors used below were
  // never set.
  if (frame.count == 0 || frame.width == 0 || frame.height == 0) {
    throw EDataFormatError(Fault::kNoFrame, 0);
  }
  // One interleaved scan carries every component; a scan per component is another process.
  if (headers.scan.count != frame.count) {
    throw ENotSupported(Fault::kScanNotInterleaved, headers.scan.count);
  }
}

McuGeometry GetMcuGeometry(const Frame& frame) {
  // Both lines round up to whole 8-pixel blocks. Width 100 gives 13 blocks, and with hmax 2 that
  // makes 7 MCU columns; height 75 with vmax 2 gives 10 block rows and 5 MCU rows.
  const uint32_t blocks_per_line = ((frame.width - 1) >> 3) + 1;
  const uint32_t block_rows = (frame.height + 7) / 8;
  McuGeometry g;
  g.columns = (blocks_per_line + frame.hmax - 1) / frame.hmax;
  g.rows = (block_rows + frame.vmax - 1) / frame.vmax;
  return g;
}

// ---------------------------------------------------------------------------------------------
// Block decoding

BlockDecoder::BlockDecoder(InputStream& in, const Headers& headers)
    : in_(in), restart_interval_(headers.restart_interval) {
  // Tables are chosen by position in the scan header, and the component selector is never
  // consulted.
  for (int c = 0; c < 3; ++c) {
    const ScanComponent& sc = headers.scan.comp[c];
    dc_[c] = &headers.huffman[0][sc.td];
    ac_[c] = &headers.huffman[1][sc.ta];
  }
}

inline int BlockDecoder::DecodeValue(const HuffmanTable& table) {
  // Sixteen bits cover the longest code, so the fast path can peek without running short; near the
  // end the slow path fails exactly where a bit is missing.
  if (in_.AvailableBits() < 16) {
    in_.Fill();
    if (in_.AvailableBits() < 16) return DecodeValueSlow(table);
  }
  const uint16_t entry = table.lookup[in_.PeekBits(HuffmanTable::kLookupBits)];
  if (entry != 0) {
    in_.SkipBits(entry >> 8);
    return entry & 0xFF;
  }
  // Codes longer than the look-up width are tried one length at a time, up to 16.
  for (int length = HuffmanTable::kLookupBits + 1; length <= 16; ++length) {
    const int index = table.Match(length, in_.PeekBits(length));
    if (index >= 0) {
      in_.SkipBits(length);
      return table.values[index];
    }
  }
  throw EDataFormatError(Fault::kLengthOver, static_cast<int64_t>(in_.Position()));
}

// Near the end of the data: one bit at a time, so that running out of bits fails exactly
// where a bit is missing.
int BlockDecoder::DecodeValueSlow(const HuffmanTable& table) {
  for (int length = 1; length <= 16; ++length) {
    if (in_.AvailableBits() < length) {
      in_.Fill();
      if (in_.AvailableBits() < length) in_.ThrowNoBits();
    }
    const int index = table.Match(length, in_.PeekBits(length));
    if (index >= 0) {
      in_.SkipBits(length);
      return table.values[index];
    }
  }
  throw EDataFormatError(Fault::kLengthOver, static_cast<int64_t>(in_.Position()));
}

// Reads `size` (1 .. 16) bits and extends them to a signed value (ITU T.81 F.2.2.1).
inline int32_t BlockDecoder::Receive(int size) {
  if (in_.AvailableBits() < size) {
    in_.Fill();
    if (in_.AvailableBits() < size) in_.ThrowNoBits();
  }
  const int32_t v = static_cast<int32_t>(in_.PeekBits(size));
  in_.SkipBits(size);
  // Size 3: bits 010 give -5, bits 110 give 6.
  return v < (1 << (size - 1)) ? v - (1 << size) + 1 : v;
}

uint64_t BlockDecoder::DecodeBlock(int component, int32_t coef[64]) {
  const int dc_size = DecodeValue(*dc_[component]);
  // A DC size above 16 would ask Receive for more bits than a code can carry.
  if (dc_size > 16) {
    throw EDataFormatError(Fault::kWrongHuffmanValue, static_cast<int64_t>(in_.Position()));
  }
  const int32_t diff = dc_size > 0 ? Receive(dc_size) : 0;
  // Damaged data can push the predictor anywhere; it wraps like the 32-bit sum it is.
  const int32_t dc = static_cast<int32_t>(static_cast<uint32_t>(predictor_[component]) +
                                          static_cast<uint32_t>(diff));
  predictor_[component] = dc;
  coef[0] = dc;
  // The returned mask has one bit for each natural index written with a value that may be nonzero,
  // so a caller can zero only those entries and reuse coef.
  uint64_t mask = dc != 0 ? 1 : 0;

  const HuffmanTable& ac = *ac_[component];
  for (int k = 1; k < 64;) {
    // A short code with its value bits in one look-up.
    if (in_.AvailableBits() < 16) in_.Fill();
    if (in_.AvailableBits() >= HuffmanTable::kLookupBits) {
      const int32_t entry = ac.fast_ac[in_.PeekBits(HuffmanTable::kLookupBits)];
      if (entry != 0) {
        in_.SkipBits(entry & 0xFF);
        k += (entry >> 8) & 15;
        // A run that passes the last coefficient means damaged data.
        if (k > 63) {
          throw EDataFormatError(Fault::kWrongRunLength, static_cast<int64_t>(in_.Position()));
        }
        const int natural = kZigZag[k];
        coef[natural] = entry >> 16;
        mask |= uint64_t{1} << natural;
        ++k;
        continue;
      }
    }
    const int rs = DecodeValue(ac);
    // Symbol 0 ends the block and leaves the remaining coefficients untouched.
    if (rs == 0) break;  // end of block
    const int r = rs >> 4;
    const int s = rs & 15;
    int32_t value = 0;
    if (s > 0) {
      value = Receive(s);
    } else if (r != 15) {
      throw EDataFormatError(Fault::kWrongHuffmanValue, static_cast<int64_t>(in_.Position()));
    }
    if (k + r > 63) {
      throw EDataFormatError(Fault::kWrongRunLength, static_cast<int64_t>(in_.Position()));
    }
    k += r;
    if (value != 0) {
      const int natural = kZigZag[k];
      coef[natural] = value;
      mask |= uint64_t{1} << natural;
    }
    ++k;
  }
  return mask;
}

void BlockDecoder::Restart() {
  mcu_count_ = 0;
  // FindMarker drops any leftover bits and skips to the next marker; only a restart marker resets
  // the DC predictors, and any other marker is consumed without a reset.
  const int marker = in_.FindMarker();
  if (marker >= kMarkerRst0 && marker <= kMarkerRst7) ResetPredictors();
}

}  // namespace jpegscan
