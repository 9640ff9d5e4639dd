/*
 * Holds one private copy of an item blob and moves it between memory, item files and QB7Malloc
 * blocks. A blob is accepted when it passes IsBlobCandidate and its trailing MD5 matches. Inside a
 * file it is looked for after an end marker, or else after the compressed image. Each Load refuses
 * to run while a blob is held, so Free must come first. SetQB7Data writes the held blob back at
 * the place a load would find it.
 */
#include "store/qb7_data.h"

#include <cstring>
#include <new>
#include <vector>

#include "blob_locator.h"
#include "byteorder/byte_order.h"
#include "cache/qb7_cache.h"
#include "store/item_cipher.h"
#include "store/item_data_format.h"

using qb7data::kDigestSize;
using qb7data::kUnencHeaderSize;

namespace {

// Reading: read, deny nothing, binary. Writing: read-write, create, keep contents, deny nothing,
// binary.
constexpr uint32_t kLoadMode = QB7File::modeRead | QB7File::shareDenyNone | QB7File::typeBinary;
constexpr uint32_t kStoreMode = QB7File::modeReadWrite | QB7File::modeCreate |
                                QB7File::modeNoTruncate | QB7File::shareDenyNone |
                                QB7File::typeBinary;
// Pins the combined flag values, so a change to the QB7File constants fails to compile.
static_assert(kLoadMode == 0x8040 && kStoreMode == 0xB042);

}  // namespace

CQB7Data::CQB7Data() = default;

CQB7Data::~CQB7Data() = default;

int CQB7Data::IsQB7Data(const char* bytes, unsigned long length) {
  // The data must be longer than the plain header, and its last kDigestSize bytes must be the MD5
  // of the rest.
  if (!bytes || length <= kUnencHeaderSize) return 0;
  const auto* p = reinterpret_cast<const uint8_t*>(bytes);
  if (!qb7data::IsBlobCandidate(p, length, 0)) return 0;
  uint8_t digest[kDigestSize];
  if (!qb7data::Md5Digest(p, length - kDigestSize, digest)) return 0;
  return std::memcmp(digest, p + length - kDigestSize, kDigestSize) == 0;
}

int CQB7Data::Load(const char* bytes, unsigned long length) {
  // The bytes are copied, so the caller's buffer may be released after the call.
  if (blob_ || !IsQB7Data(bytes, length)) return 0;
  std::unique_ptr<char[]> copy(new (std::nothrow) char[length]);
  if (!copy) return 0;
  std::memcpy(copy.get(), bytes, length);
  blob_ = std::move(copy);
  length_ = length;
  return 1;
}

int CQB7Data::Load(QB7File* file) {
  if (blob_) return 0;
  qb7data::FileContents contents;
  if (!qb7data::ReadWholeFile(file, &contents)) return 0;
  const uint8_t* data = contents.bytes.get();
  const size_t length = contents.size;
  size_t at = qb7data::FindBlobAfterEndMarker(data, length);
  if (at == length) {
    // No blob after the end marker: the walk of the image decides. When no position even looks
    // like a blob, walking cannot change the answer.
    const size_t first = qb7data::FindBlob(data, length, 0);
    if (first == length) return 0;
    const size_t image_end = qb7data::CompressedImageEnd(data, length);
    if (image_end == 0 || image_end >= length) return 0;
    // A first candidate at or past the image end is taken as it is. One inside the image is
    // skipped by searching again from the image end.
    at = first >= image_end ? first : qb7data::FindBlob(data, length, image_end);
    if (at == length) return 0;
  }
  // FindBlob has checked the digest already.
  const size_t blob_length = length - at;
  std::unique_ptr<char[]> copy(new (std::nothrow) char[blob_length]);
  if (!copy) return 0;
  std::memcpy(copy.get(), data + at, blob_length);
  blob_ = std::move(copy);
  length_ = blob_length;
  return 1;
}

int CQB7Data::Load(const char* path) {
  if (blob_ || !path) return 0;
  CQB7CacheFile file;
  if (!file.Open(path, kLoadMode)) return 0;
  return Load(CQB7CacheFile::GetQB7InterfacePtr(&file));
}

void CQB7Data::Free() {
  blob_.reset();
  length_ = 0;
}

int CQB7Data::GetQB7Data(QB7Malloc* block) const {
  // The length must fit the 32-bit size that QB7Malloc takes. A block that already holds data is
  // resized rather than allocated again.
  if (!blob_ || !block || length_ > UINT32_MAX) return 0;
  const auto size = static_cast<uint32_t>(length_);
  void* memory = block->GetData() ? block->ReAlloc(size) : block->Alloc(size);
  if (!memory) return 0;
  std::memcpy(memory, blob_.get(), length_);
  return 1;
}

int CQB7Data::SetQB7Data(QB7File* file) {
  if (!blob_ || !file) return 0;
  qb7data::FileContents contents;
  if (!qb7data::ReadWholeFile(file, &contents)) return 0;
  const uint8_t* data = contents.bytes.get();
  const size_t length = contents.size;
  // An existing blob is found as Load finds it.
  size_t at = qb7data::FindBlobAfterEndMarker(data, length);
  if (at == length) {
    const size_t image_end = qb7data::CompressedImageEnd(data, length);
    if (image_end == 0) return 0;
    // When no blob is found, at is the file length, so the blob is appended.
    at = image_end < length ? qb7data::FindBlob(data, length, image_end) : length;
  }
  const bool replacing = at < length;
  // Seek takes a signed 32-bit offset and SetLength a 32-bit size.
  if (at + length_ > UINT32_MAX || at > INT32_MAX) return 0;
  if (file->Seek(static_cast<int32_t>(at), QB7File::begin) != static_cast<int32_t>(at)) return 0;
  if (file->Write(blob_.get(), static_cast<uint32_t>(length_)) != length_) return 0;
  // Cuts off whatever followed the old blob, so the file ends with the new one.
  if (!file->SetLength(static_cast<uint32_t>(at + length_))) return 0;
  file->Flush();
  // Returns 1 only when an existing blob was replaced. Appending a new blob still changes the file
  // but returns 0.
  return replacing ? 1 : 0;
}

int CQB7Data::SetQB7Data(const char* path) {
  if (!blob_ || !path) return 0;
  CQB7CacheFile file;
  if (!file.Open(path, kStoreMode)) return 0;
  return SetQB7Data(CQB7CacheFile::GetQB7InterfacePtr(&file));
}
