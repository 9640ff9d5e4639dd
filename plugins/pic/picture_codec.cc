/*
 * Loads pictures from files or memory into a packed bitmap and saves them back as BMP or JPEG.
 * Detection always tries the BMP header first and falls back to the JPEG test, rewinding a file to
 * its start between the two. BMP files are read piecewise through FileSource, while JPEG files are
 * read whole into memory, with progress reports, before decoding. Saving writes BMP straight from
 * the bitmap, or splits it into red, green and blue planes for the JPEG encoder.
 */
#include "picture_codec.h"

#include <algorithm>
#include <new>

#include "bmp.h"
#include "dib.h"
#include "jpeg_encoder.h"
#include "platform/file.h"
#include "plugin/qb7_interfaces.h"

namespace qb7pic {
namespace {

constexpr uint32_t kReadPiece = 4096;

// Reads from an open file at absolute offsets, for the BMP reader.
class FileSource final : public bmp::Source {
 public:
  FileSource(platform::File& file, uint64_t size) : file_(file), size_(size) {}
  uint64_t Size() override { return size_; }
  // Splits a request into pieces of at most 0x40000000 bytes because File::ReadAt takes a 32-bit
  // count, and loops over short reads; a read of 0 bytes fails the whole request.
  bool ReadAt(uint64_t offset, void* buffer, size_t count) override {
    auto* bytes = static_cast<uint8_t*>(buffer);
    while (count > 0) {
      const uint32_t piece = count > 0x40000000u ? 0x40000000u : static_cast<uint32_t>(count);
      const uint32_t got = file_.ReadAt(offset, bytes, piece);
      if (got == 0) return false;
      offset += got, bytes += got, count -= got;
    }
    return true;
  }

 private:
  platform::File& file_;
  uint64_t size_;
};

// Reads the first bytes of an open file: "is it a BMP" (1), "not a BMP" (0), or a negative code.
int32_t ProbeBmp(platform::File& file) {
  uint8_t header[bmp::kFileHeaderSize + 4];
  // A file shorter than the file header is an error rather than "not a BMP".
  if (file.ReadAt(0, header, bmp::kFileHeaderSize) != bmp::kFileHeaderSize) return kErrorShortRead;
  // The information header must be there to read, whole.
  if (file.ReadAt(bmp::kFileHeaderSize, header + bmp::kFileHeaderSize, 4) != 4) return 0;
  const uint32_t info_size = byte_order::LoadLE32(header + bmp::kFileHeaderSize);
  if (!bmp::HasBmpSignature(header, info_size)) return 0;
  const int64_t length = file.Length();
  // The file must be long enough to hold both headers; a negative length also answers "not a BMP".
  return length >= static_cast<int64_t>(bmp::kFileHeaderSize + info_size) ? 1 : 0;
}

bool OpenForReading(platform::File& file, const char* path) {
  return path && file.Open(path, platform::kModeRead | platform::kShareDenyNone | platform::kTypeBinary);
}

}  // namespace

int32_t FileType(platform::File& file) {
  const int32_t bmp = ProbeBmp(file);
  if (bmp < 0) return bmp;
  if (bmp == 1) return kTypeBmp;
  // Rewinds so the JPEG test reads from the file's start.
  if (file.Seek(0, static_cast<uint32_t>(platform::SeekOrigin::kBegin)) != 0) return kErrorSeek;
  return JpegFileType(file);
}

int32_t MemoryType(const uint8_t* data, size_t length) {
  if (bmp::IsBmpMemory(data, length)) return kTypeBmp;
  return JpegMemoryType(data, length);
}

int32_t LoadFile(const char* path, QB7ProgressCall* progress, std::vector<uint8_t>* dib, int32_t* type) {
  platform::File file;
  if (!OpenForReading(file, path)) return kErrorOpen;
  const int32_t bmp = ProbeBmp(file);
  if (bmp < 0) return bmp;
  if (bmp == 1) {
    const int64_t length = file.Length();
    if (length < 0) return kErrorSeek;
    FileSource source(file, static_cast<uint64_t>(length));
    const int code = bmp::Read(source, dib);
    if (code == bmp::kOk) *type = kTypeBmp;
    return code;
  }

  if (file.Seek(0, static_cast<uint32_t>(platform::SeekOrigin::kBegin)) != 0) return kErrorSeek;
  const int32_t jpeg = JpegFileType(file);
  if (jpeg < 0) return jpeg;
  const int64_t length = file.Length();
  if (length < 0) return kErrorSeek;
  // Larger files are refused because the read loop and the progress counts are 32-bit.
  if (length > 0xFFFFFFFFll) return kErrorTooLarge;

  std::vector<uint8_t> data;
  try {
    data.resize(static_cast<size_t>(length));
  } catch (const std::bad_alloc&) {
    return kErrorMemory;
  }
  // Reading fills the first half of the progress range, decoding the second.
  const uint32_t total = static_cast<uint32_t>(length);
  uint32_t done = 0;
  while (done < total) {
    // Without a progress callback the whole file is read in one call; with one, it is read in
    // 4096-byte pieces so progress can be reported between them.
    const uint32_t piece = progress ? std::min(kReadPiece, total - done) : total - done;
    if (file.ReadAt(done, data.data() + done, piece) != piece) return kErrorShortRead;
    done += piece;
    // Example: for an 8192-byte file the first piece reports 2048 of 8192 and the last 4096; a
    // false answer stops the load.
    if (progress && !progress->Progress(static_cast<int32_t>(done / 2), static_cast<int32_t>(total))) {
      return -11000;  // stopped: as the decoder answers a stop
    }
  }
  const int32_t code = DecodeJpeg(data.data(), data.size(), progress, dib);
  if (code == kOk) *type = kTypeJpeg;
  return code;
}

int32_t LoadMemory(const uint8_t* data, size_t length, QB7ProgressCall* progress,
                   std::vector<uint8_t>* dib, int32_t* type) {
  if (bmp::IsBmpMemory(data, length)) {
    bmp::MemorySource source(data, length);
    const int code = bmp::Read(source, dib);
    if (code == bmp::kOk) *type = kTypeBmp;
    return code;
  }
  // Data not recognised as BMP is handed to the JPEG decoder without a separate type test.
  const int32_t code = DecodeJpeg(data, length, progress, dib);
  if (code == kOk) *type = kTypeJpeg;
  return code;
}

int32_t Save(const uint8_t* dib, size_t size, int32_t type, std::vector<uint8_t>* file, bool* written) {
  *written = false;
  if (type == kTypeBmp) {
    const int code = bmp::Write(dib, size, file);
    *written = code == bmp::kOk;
    return code;
  }
  // Negative types fall through to the JPEG branch along with kTypeJpeg.
  if (type != kTypeJpeg && type >= 0) return kOk;

  dib::DibView view;
  if (!dib::Parse(dib, size, &view)) return kErrorMemory;
  std::vector<uint8_t> red, green, blue;
  if (!dib::ToPlanes(view, &red, &green, &blue)) return kErrorMemory;
  // The encoding settings are fixed: this comment text and 72 x 72 dots per inch.
  jpegenc::EncodeParams params;
  params.component_count = 3;
  params.comment = "this is test data";
  params.density_unit = 1;
  params.x_density = 72;
  params.y_density = 72;
  const int code = jpegenc::Encode(red.data(), green.data(), blue.data(), view.width, view.height, params, file);
  *written = code == jpegenc::kOk;
  return code;
}

}  // namespace qb7pic
