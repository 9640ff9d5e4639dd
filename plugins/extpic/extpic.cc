// The external picture plug-in module: one class, ExtPicture, whose objects carry the picture
// interfaces QB7Picture (main), QB7EnumPicType and QB7LastError on the imaging library, for the
// many formats of the format table. The picture is held as a packed bitmap in a movable global
// memory block, as the system's own picture plug-in holds it.
#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "dib.h"
#include "format_table.h"
#include "imaging.h"
#include "magic.h"
#include "magick_codec.h"
#include "platform/draw_target.h"
#include "platform/file.h"
#include "platform/global_memory.h"
#include "plugin/picture_facets.h"
#include "plugin/qb7_interfaces.h"
#include "plugin/qb7_objects.h"

namespace extpic {
namespace {

// The only class name qb7_create_object builds. QueryInterface also answers it, alongside the
// interface names.
constexpr const char kClassName[] = "ExtPicture";
// Returned unchanged by GetRevision.
constexpr int32_t kRevision = 47;
// type_ starts here and keeps this value until a picture is held.
constexpr int32_t kEmpty = -1;  // the type index while nothing is held
// Negative save types write this row: JPEG 4:1:1, never from a palette.
constexpr int32_t kDefaultSaveCode = code::kJpeg411;

// Counts live CExtPicture objects for qb7_can_unloadnow.
qb7::LiveObjects live_objects;

// The whole file, at most the input limit. 0 or a code.
int32_t ReadFile(const char* path, std::vector<uint8_t>* bytes) {
  platform::File file;
  // A null path and a failed open both give kErrorOpen.
  if (!path || !file.Open(path, platform::kModeRead | platform::kShareDenyWrite | platform::kTypeBinary)) {
    return kErrorOpen;
  }
  const int64_t length = file.Length();
  if (length < 0) return kErrorShortRead;
  // The size limit is checked before allocating, so an oversized file never reserves memory.
  if (static_cast<uint64_t>(length) > kMaxInputBytes) return kErrorTooLarge;
  try {
    bytes->resize(static_cast<size_t>(length));
  } catch (const std::bad_alloc&) {
    return kErrorMemory;
  }
  // An empty file succeeds with an empty vector; a short read gives kErrorShortRead.
  if (length > 0 && file.Read(bytes->data(), static_cast<uint32_t>(length)) != static_cast<uint32_t>(length)) {
    return kErrorShortRead;
  }
  return kOk;
}

class CExtPicture final : public qb7::Object<QB7Picture> {
 public:
  explicit CExtPicture(qb7::Lifetime lifetime) : Object(lifetime, &live_objects) {
    // An object whose imaging library did not start is never finished; the constructor throws
    // instead.
    if (!StartImaging()) throw std::runtime_error("the imaging library could not be started");
  }

  bool QueryInterface(const char* name, QB7Base** out) override {
    // QB7EnumPicType and QB7LastError are answered with facet objects, not this; the other three
    // names give this object.
    return Answer(name, out,
                  {{kClassName, this}, {"QB7Picture", this}, {"QB7Base", this},
                   {"QB7EnumPicType", &enum_pic_type_}, {"QB7LastError", &last_error_object_}});
  }

  bool LoadFile(const char* path) override {
    std::vector<uint8_t> bytes;
    const int32_t code = ReadFile(path, &bytes);
    if (code != kOk) return Fail(code);
    return Load(bytes.data(), bytes.size());
  }

  bool LoadMemory(const void* data, uint32_t length) override {
    // A null data pointer is treated as zero length, so nothing is read through it.
    return Load(static_cast<const uint8_t*>(data), data ? length : 0);
  }

  bool SaveFile(const char* path, int32_t type) override {
    std::vector<uint8_t> file;
    // Encoding runs before the file is touched, so a failed encode leaves any existing file alone.
    if (!Encode(type, &file)) return false;
    if (!path || !platform::WriteFileAtomically(
                     path, std::string_view(reinterpret_cast<const char*>(file.data()), file.size()))) {
      return Fail(kErrorOpen);
    }
    return Succeed();
  }

  bool SaveMemory(HGLOBAL* out_block, uint32_t* out_size, int32_t type) override {
    // Both outputs are cleared first, so a caller never sees stale values after a failure.
    if (out_block) *out_block = nullptr;
    if (out_size) *out_size = 0;
    if (!out_block || !out_size) return Fail(kErrorMemory);
    std::vector<uint8_t> file;
    if (!Encode(type, &file)) return false;
    // The size is returned as 32 bits, so a larger image is refused.
    if (file.size() > 0xFFFFFFFFu) return Fail(kErrorMemory);
    HGLOBAL block = platform::GlobalAllocCopy(file);
    if (!block) return Fail(kErrorMemory);
    *out_block = block;
    *out_size = static_cast<uint32_t>(file.size());
    return Succeed();
  }

  // The bitmap's own colour count decides where its pixels start, and its sizes are checked
  // as the system's own plug-in checks them.
  bool SetDIB(HGLOBAL packed_bitmap) override {
    std::vector<uint8_t> bitmap;
    int code;
    {
      platform::GlobalLockGuard lock(packed_bitmap);
      if (!lock.data()) return Fail(kErrorBitmap);
      code = dib::Normalise(lock.bytes(), lock.size(), &bitmap);
    }
    // The lock ended with the block above, so the source block is unlocked before the normalised
    // copy is held.
    if (code != 0) return Fail(code);
    // A bitmap that is set directly takes the BMP row as its type.
    return Hold(bitmap, RowOfCode(code::kBmp));
  }

  HGLOBAL GetDIB() override {
    platform::GlobalLockGuard lock(held_.get());
    if (!lock.data()) {
      SetLastError(kErrorNoPicture);
      return nullptr;
    }
    // The copy is a new movable block that the caller owns after release. The target guard is
    // declared after copy, so it unlocks the block before the handle is returned.
    platform::GlobalMemory copy(platform::GlobalAlloc(platform::kGlobalMoveable, lock.size()));
    platform::GlobalLockGuard target(copy.get());
    if (!target.data()) {
      SetLastError(kErrorMemory);
      return nullptr;
    }
    std::memcpy(target.data(), lock.data(), lock.size());
    return copy.release();
  }

  // The row index of the held picture, or kEmpty before any load or SetDIB has succeeded.
  int32_t GetPictureType() override { return type_; }

  // With nothing held, each of these returns 0 and records kErrorNoPicture.
  int32_t GetWidth() override { return HeaderValue([](const dib::DibView& v) { return v.width; }); }
  int32_t GetHeight() override { return HeaderValue([](const dib::DibView& v) { return v.height; }); }
  int32_t GetBitCount() override { return HeaderValue([](const dib::DibView& v) { return v.bit_count; }); }

  bool Resize(int32_t width, int32_t height) override {
    // Non-positive sizes are refused before the held picture is locked.
    if (width <= 0 || height <= 0) return Fail(kErrorZeroSize);
    return Replace([&](const dib::DibView& held, std::vector<uint8_t>* out) {
      return extpic::Resize(held, width, height, out);
    });
  }

  bool ChangeBitCount(int32_t bit_count, int32_t colours) override {
    return Replace([&](const dib::DibView& held, std::vector<uint8_t>* out) {
      ProgressRoute route(progress_, held.height);
      const int32_t code = extpic::ChangeBitCount(held, bit_count, colours, out);
      // A cancel through the progress call overrides whatever code the library returned.
      return route.cancelled() ? kErrorCancelled : code;
    });
  }

  bool Draw(platform::DrawTarget* target, const platform::Rect* rect) override {
    std::vector<uint32_t> pixels;
    dib::DibView view;
    {
      platform::GlobalLockGuard lock(held_.get());
      if (!lock.data() || !dib::Parse(lock.bytes(), lock.size(), &view)) return Fail(kErrorNoPicture);
      // The lock ends with this block, so the held memory is unlocked before drawing; the
      // converted pixels live on in `pixels`.
      if (!target || !rect) return Fail(kErrorMemory);
      // The colour table is applied here, so a true-colour target needs no palette.
      if (!dib::ToRgb32(view, &pixels)) return Fail(kErrorMemory);
    }
    const platform::StretchMode previous = target->SetStretchMode(platform::StretchMode::kColorOnColor);
    const bool drawn = target->StretchImage(platform::Image32{pixels.data(), view.width, view.height, view.width}, *rect);
    // The caller's stretch mode is restored whether or not drawing succeeded.
    target->SetStretchMode(previous);
    return drawn ? Succeed() : Fail(kErrorMemory);
  }

  QB7ProgressCall* SetProgressCall(QB7ProgressCall* progress) override {
    QB7ProgressCall* previous = progress_;
    // Later loads, encodes and bit-count changes report through this call. Passing nullptr leaves
    // no progress call set.
    progress_ = progress;
    return previous;
  }

  int32_t GetRevision() override { return kRevision; }

  // QB7EnumPicType
  int32_t GetTypeName(int32_t index, char* buffer, int32_t size) {
    if (index < 0 || index >= kRowCount) return Code(kErrorTypeIndex);
    const char* name = Row(index).name;
    const int32_t length = static_cast<int32_t>(std::strlen(name));
    // A size of 0 asks for the buffer size needed, counting the terminating zero.
    if (size == 0) return length + 1;
    if (!buffer || size < 0) return Code(kErrorNoBuffer);
    // Longer names are cut to fit. For example, a 4-character name with size 3 copies 2
    // characters, writes the zero at buffer[2] and returns 2.
    const int32_t copied = std::min(length, size - 1);
    std::memcpy(buffer, name, static_cast<size_t>(copied));
    buffer[copied] = '\0';
    return copied;
  }

  int32_t GetFileType(const char* path) {
    std::vector<uint8_t> bytes;
    const int32_t code = ReadFile(path, &bytes);
    if (code != kOk) return Code(code);
    return GetMemoryType(bytes.data(), static_cast<uint32_t>(bytes.size()));
  }

  // The format code (not the index) of a picture whose header the library reads.
  int32_t GetMemoryType(const void* data, uint32_t length) {
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    const Kind kind = Classify(bytes, data ? length : 0);
    if (!kind.coder) return Code(kErrorNotSupported);
    const int32_t code = Ping(bytes, length, kind.coder);
    if (code != kOk) return Code(code);
    // Only a successful answer resets the last error; failures are recorded through Code.
    last_error_ = kOk;
    return kind.code;
  }

  int32_t GetTypeCount() const { return kRowCount; }

  // QB7LastError
  int32_t last_error() const { return last_error_; }
  void SetLastError(int32_t code) { last_error_ = code; }

 private:
  bool Succeed() {
    last_error_ = kOk;
    return true;
  }
  bool Fail(int32_t code) {
    last_error_ = code;
    return false;
  }
  // Only negative answers are errors. Counts, lengths and format codes pass through without
  // touching the last error.
  int32_t Code(int32_t answer) {
    if (answer < 0) last_error_ = answer;
    return answer;
  }

  // A failed load keeps the picture held before it.
  bool Load(const uint8_t* data, size_t length) {
    const Kind kind = Classify(data, length);
    if (!kind.coder) return Fail(kErrorNotSupported);
    // The header first: it refuses a forged one cheaply and gives the rows to report against.
    int32_t height = 0;
    int32_t code = Ping(data, length, kind.coder, &height);
    if (code != kOk) return Fail(code);
    std::vector<uint8_t> bitmap;
    {
      // The progress route spans the height the header reported; if Ping did not set it, the route
      // spans 0 rows.
      ProgressRoute route(progress_, height);
      code = Decode(data, length, kind.coder, &bitmap);
      if (route.cancelled()) code = kErrorCancelled;
    }
    if (code != kOk) return Fail(code);
    // A format code with no row falls back to row 0 rather than a negative type.
    return Hold(bitmap, std::max(RowOfCode(kind.code), 0));
  }

  bool Hold(const std::vector<uint8_t>& bitmap, int32_t type) {
    // The new block is allocated before the old one is released, so a failed allocation keeps the
    // current picture.
    HGLOBAL block = platform::GlobalAllocCopy(bitmap);
    if (!block) return Fail(kErrorMemory);
    held_.reset(block);
    type_ = type;
    return Succeed();
  }

  // Runs `operation` (held bitmap -> new bitmap, 0 or a code) and holds its result.
  template <class Operation>
  bool Replace(Operation operation) {
    std::vector<uint8_t> bitmap;
    {
      platform::GlobalLockGuard lock(held_.get());
      dib::DibView view;
      if (!lock.data() || !dib::Parse(lock.bytes(), lock.size(), &view)) return Fail(kErrorNoPicture);
      const int32_t code = operation(view, &bitmap);
      if (code != kOk) return Fail(code);
    }
    // The lock is released before the result is held. The type stays as it was, because resizing
    // and bit-count changes keep the format.
    return Hold(bitmap, type_);
  }

  // The file image of the held picture as type index `type`; false with the last error.
  bool Encode(int32_t type, std::vector<uint8_t>* file) {
    // Indices past the table are refused. A negative index selects the default save row, so Row
    // only ever gets a valid index.
    if (type >= kRowCount) return Fail(kErrorTypeIndex);
    const FormatRow& row = Row(type < 0 ? RowOfCode(kDefaultSaveCode) : type);
    platform::GlobalLockGuard lock(held_.get());
    dib::DibView view;
    if (!lock.data() || !dib::Parse(lock.bytes(), lock.size(), &view)) return Fail(kErrorNoPicture);
    ProgressRoute route(progress_, view.height);
    const int32_t code = extpic::Encode(view, row, file);
    // A cancel is reported even when the encoder returned success.
    if (route.cancelled()) return Fail(kErrorCancelled);
    return code == kOk ? true : Fail(code);
  }

  template <class Field>
  int32_t HeaderValue(Field field) {
    platform::GlobalLockGuard lock(held_.get());
    dib::DibView view;
    // The lambda is never called when nothing valid is held.
    if (!lock.data() || !dib::Parse(lock.bytes(), lock.size(), &view)) {
      SetLastError(kErrorNoPicture);
      return 0;
    }
    return field(view);
  }

  // Both facets point back to this object, so the QB7EnumPicType and QB7LastError calls reach the
  // methods above.
  qb7::EnumPicTypeFacet<CExtPicture> enum_pic_type_{this};
  qb7::LastErrorFacet<CExtPicture> last_error_object_{this};
  QB7ProgressCall* progress_ = nullptr;
  int32_t type_ = kEmpty;
  int32_t last_error_ = kOk;
  // Owns the packed bitmap block; Hold replaces it through reset.
  platform::GlobalMemory held_;
};

}  // namespace
}  // namespace extpic

extern "C" {

__attribute__((visibility("default"))) int qb7_create_object(const char* class_name, QB7Base** out) {
  if (qb7::NameIs(class_name, extpic::kClassName)) {
    return qb7::CreateObject<extpic::CExtPicture>(class_name, out);
  }
  if (out != nullptr) *out = nullptr;
  // Any other name gets -2, and *out is cleared when a slot was given.
  return -2;
}

// True only when live_objects reports that no CExtPicture object remains.
__attribute__((visibility("default"))) bool qb7_can_unloadnow() { return extpic::live_objects.CanUnloadNow(); }

}  // extern "C"
