// The picture plug-in module: one class, QB7Picture, whose objects carry three interfaces:
// QB7Picture (main), QB7EnumPicType and QB7LastError. The picture is held as a packed bitmap in
// a movable global memory block.
#include <cstring>
#include <new>
#include <string_view>
#include <vector>

#include "dib.h"
#include "picture_codec.h"
#include "platform/draw_target.h"
#include "platform/file.h"
#include "platform/global_memory.h"
#include "plugin/picture_facets.h"
#include "plugin/qb7_interfaces.h"
#include "plugin/qb7_objects.h"

namespace qb7pic {
namespace {

// Keeps one picture as a normalised packed bitmap in a movable global memory block and replaces it
// only after a load, SetDIB or Resize has fully succeeded. Loads and saves go through codec
// functions that work on byte vectors, and their results are copied into a fresh block that is
// swapped into held_, so a failed call leaves the previous picture in place. Nearly every call
// records its outcome in last_error_, which the QB7LastError facet reads back, and both facet
// members call into this same object. qb7_create_object builds objects and qb7_can_unloadnow
// reports whether any are still alive.
constexpr const char kClassName[] = "QB7Picture";
constexpr int32_t kRevision = 3;
// Indexed by type number; GetTypeName answers from this table, and kTypeCount bounds every index.
const char* const kTypeNames[kTypeCount] = {
    "Windows BMP, with no compression",
    "JPEG File Interchange Format with YUV 4:1:1 color space",
};

// Live objects of this module, for qb7_can_unloadnow.
qb7::LiveObjects live_objects;

// Every interface name resolves to this object or to one of its two facet members, so all three
// interfaces share held_, type_ and last_error_.
class CQB7Picture final : public qb7::Object<QB7Picture> {
 public:
  // Passes live_objects to the base so that qb7_can_unloadnow can see this object.
  explicit CQB7Picture(qb7::Lifetime lifetime) : Object(lifetime, &live_objects) {}

  bool QueryInterface(const char* name, QB7Base** out) override {
    // The class name and "QB7Base" both answer the object itself; the other two names answer the
    // facet members.
    return Answer(name, out,
                  {{kClassName, this}, {"QB7Base", this}, {"QB7EnumPicType", &enum_pic_type_},
                   {"QB7LastError", &last_error_object_}});
  }

  bool LoadFile(const char* path) override {
    std::vector<uint8_t> bitmap;
    // Starts from the current type, so a loader that leaves the type untouched keeps it. The new
    // picture and type replace the held ones only through Loaded, and only on success.
    int32_t type = type_;
    const int32_t code = qb7pic::LoadFile(path, progress_, &bitmap, &type);
    return Loaded(code, bitmap, type);
  }

  bool LoadMemory(const void* data, uint32_t length) override {
    std::vector<uint8_t> bitmap;
    int32_t type = type_;
    // A null pointer is passed on with length 0, so the loader sees empty input instead of a
    // length that points nowhere.
    const int32_t code = qb7pic::LoadMemory(static_cast<const uint8_t*>(data), data ? length : 0, progress_,
                                            &bitmap, &type);
    return Loaded(code, bitmap, type);
  }

  bool SaveFile(const char* path, int32_t type) override {
    std::vector<uint8_t> file;
    bool written = false;
    if (!Encode(type, &file, &written)) return false;
    // When Save reports that nothing was written, no file is created and the call still succeeds.
    // A null path matters only when there is data to write.
    if (written && (!path || !platform::WriteFileAtomically(
                                 path, std::string_view(reinterpret_cast<const char*>(file.data()), file.size())))) {
      return Fail(kErrorOpen);
    }
    return Succeed();
  }

  bool SaveMemory(HGLOBAL* out_block, uint32_t* out_size, int32_t type) override {
    // Outputs are cleared before any check, so every failure, and the nothing-written case, leaves
    // a null block and a zero size.
    if (out_block) *out_block = nullptr;
    if (out_size) *out_size = 0;
    if (!out_block || !out_size) return Fail(kErrorMemory);
    std::vector<uint8_t> file;
    bool written = false;
    if (!Encode(type, &file, &written)) return false;
    if (!written) return Succeed();
    // The size must fit the 32-bit out_size.
    if (file.size() > 0xFFFFFFFFu) return Fail(-10001);
    HGLOBAL block = platform::GlobalAllocCopy(file);
    if (!block) return Fail(kErrorMemory);
    *out_block = block;
    *out_size = static_cast<uint32_t>(file.size());
    return Succeed();
  }

  bool SetDIB(HGLOBAL packed_bitmap) override {
    std::vector<uint8_t> bitmap;
    int code;
    {
      // The caller's block is only locked and read, and Normalise writes a separate copy. The lock
      // ends before the allocation, so the caller's block is unlocked on every path below.
      platform::GlobalLockGuard lock(packed_bitmap);
      if (!lock.data()) return Fail(kErrorBmp);
      code = dib::Normalise(lock.bytes(), lock.size(), &bitmap);
    }
    if (code != 0) return Fail(code);
    HGLOBAL block = platform::GlobalAllocCopy(bitmap);
    if (!block) return Fail(kErrorMemory);
    // type_ is not changed here, so GetPictureType keeps answering the type of the last load, or
    // kErrorNoPicture if no load has happened.
    held_.reset(block);
    return Succeed();
  }

  // Hands the caller a new movable block holding a byte-for-byte copy, while held_ keeps its own
  // block. Success leaves last_error_ as it was.
  HGLOBAL GetDIB() override {
    platform::GlobalLockGuard lock(held_.get());
    if (!lock.data()) {
      SetLastError(kErrorNoPicture);
      return nullptr;
    }
    platform::GlobalMemory copy(platform::GlobalAlloc(platform::kGlobalMoveable, lock.size()));
    platform::GlobalLockGuard target(copy.get());
    // A failed allocation gives a null handle whose lock has no data, so this one check covers
    // both the allocation and the lock.
    if (!target.data()) {
      SetLastError(kErrorMemory);
      return nullptr;
    }
    std::memcpy(target.data(), lock.data(), lock.size());
    return copy.release();
  }

  int32_t GetPictureType() override {
    if (type_ == kErrorNoPicture) SetLastError(kErrorNoPicture);
    return type_;
  }

  // Each of these reads one field from the parsed header. When nothing valid is held, it answers 0
  // and sets kErrorNoPicture.
  int32_t GetWidth() override { return HeaderValue([](const dib::DibView& v) { return v.width; }); }
  int32_t GetHeight() override { return HeaderValue([](const dib::DibView& v) { return v.height; }); }
  int32_t GetBitCount() override { return HeaderValue([](const dib::DibView& v) { return v.bit_count; }); }

  bool Resize(int32_t width, int32_t height) override {
    // This is checked before the picture, so a non-positive size fails with kErrorZeroSize even
    // when nothing is held.
    if (width <= 0 || height <= 0) return Fail(kErrorZeroSize);
    std::vector<uint8_t> resized;
    {
      platform::GlobalLockGuard lock(held_.get());
      dib::DibView view;
      if (!lock.data() || !dib::Parse(lock.bytes(), lock.size(), &view)) return Fail(kErrorNoPicture);
      // Sizes beyond dib::kMaxDimension are reported as kErrorMemory, not as a bad size.
      if (width > dib::kMaxDimension || height > dib::kMaxDimension) return Fail(kErrorMemory);
      if (!dib::Resize(view, width, height, &resized)) return Fail(kErrorMemory);
    }
    HGLOBAL block = platform::GlobalAllocCopy(resized);
    if (!block) return Fail(kErrorMemory);
    held_.reset(block);
    return Succeed();
  }

  bool ChangeBitCount(int32_t /*bit_count*/, int32_t /*option*/) override { return Fail(kErrorNotSupported); }

  bool Draw(platform::DrawTarget* target, const platform::Rect* rect) override {
    std::vector<uint32_t> pixels;
    dib::DibView view;
    {
      platform::GlobalLockGuard lock(held_.get());
      // The held picture is checked before the arguments, so a missing target with no picture
      // reports kErrorNoPicture.
      if (!lock.data() || !dib::Parse(lock.bytes(), lock.size(), &view)) return Fail(kErrorNoPicture);
      if (!target || !rect) return Fail(kErrorMemory);
      // The colour table is applied here, so a true-colour target needs no palette.
      if (!dib::ToRgb32(view, &pixels)) return Fail(kErrorMemory);
    }
    // The stretch mode is switched only for this one draw and is restored afterwards, whether or
    // not drawing succeeded.
    const platform::StretchMode previous = target->SetStretchMode(platform::StretchMode::kColorOnColor);
    // The stride equals the width because ToRgb32 produces rows of exactly view.width pixels, as
    // the tests index them at y * width + x.
    const bool drawn = target->StretchImage(platform::Image32{pixels.data(), view.width, view.height, view.width}, *rect);
    target->SetStretchMode(previous);
    return drawn ? Succeed() : Fail(kErrorMemory);
  }

  // Swaps in the new callback and returns the old one so the caller can restore it.
  QB7ProgressCall* SetProgressCall(QB7ProgressCall* progress) override {
    QB7ProgressCall* previous = progress_;
    progress_ = progress;
    return previous;
  }

  int32_t GetRevision() override { return kRevision; }

  // QB7EnumPicType
  int32_t GetTypeName(int32_t index, char* buffer, int32_t size) {
    if (index < 0 || index >= kTypeCount) return Code(kErrorTypeIndex);
    const char* name = kTypeNames[index];
    const int32_t length = static_cast<int32_t>(std::strlen(name));
    if (size == 0) return length + 1;
    if (!buffer || size < 0) return Code(kErrorNoBuffer);
    const int32_t copied = std::min(length, size - 1);
    std::memcpy(buffer, name, static_cast<size_t>(copied));
    buffer[copied] = '\0';
    return copied;
  }

  int32_t GetFileType(const char* path) {
    platform::File file;
    // A null path is answered with kErrorOpen before any open is tried.
    if (!path || !file.Open(path, platform::kModeRead | platform::kShareDenyNone | platform::kTypeBinary)) {
      return Code(kErrorOpen);
    }
    // A negative answer also becomes the last error, while a non-negative type number passes
    // straight through.
    return Code(FileType(file));
  }

  int32_t GetMemoryType(const void* data, uint32_t length) {
    return Code(MemoryType(static_cast<const uint8_t*>(data), data ? length : 0));
  }

  int32_t GetTypeCount() const { return kTypeCount; }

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
  // A negative answer also becomes the last error.
  int32_t Code(int32_t answer) {
    if (answer < 0) last_error_ = answer;
    return answer;
  }

  // Shared tail of both loads. Only a result of kOk reaches the allocation, and held_ and type_
  // change together.
  bool Loaded(int32_t code, const std::vector<uint8_t>& bitmap, int32_t type) {
    if (code != kOk) return Fail(code);
    HGLOBAL block = platform::GlobalAllocCopy(bitmap);
    if (!block) return Fail(kErrorMemory);
    held_.reset(block);
    type_ = type;
    return Succeed();
  }

  // The file image of the held picture; false (with the last error) on failure.
  bool Encode(int32_t type, std::vector<uint8_t>* file, bool* written) {
    platform::GlobalLockGuard lock(held_.get());
    if (!lock.data()) return Fail(kErrorNoPicture);
    const int32_t code = Save(lock.bytes(), lock.size(), type, file, written);
    return code == kOk ? true : Fail(code);
  }

  template <class Field>
  int32_t HeaderValue(Field field) {
    platform::GlobalLockGuard lock(held_.get());
    dib::DibView view;
    if (!lock.data() || !dib::Parse(lock.bytes(), lock.size(), &view)) {
      SetLastError(kErrorNoPicture);
      return 0;
    }
    return field(view);
  }

  qb7::EnumPicTypeFacet<CQB7Picture> enum_pic_type_{this};
  qb7::LastErrorFacet<CQB7Picture> last_error_object_{this};
  QB7ProgressCall* progress_ = nullptr;
  // Holds kErrorNoPicture until the first successful load; GetPictureType compares against it to
  // detect that no picture is held.
  int32_t type_ = kErrorNoPicture;
  int32_t last_error_ = kOk;
  // Owns the held block; reset swaps in each newly allocated one.
  platform::GlobalMemory held_;
};

}  // namespace
}  // namespace qb7pic

extern "C" {

// An unknown class name clears out when it is non-null and answers -2.
__attribute__((visibility("default"))) int qb7_create_object(const char* class_name, QB7Base** out) {
  if (qb7::NameIs(class_name, qb7pic::kClassName)) {
    return qb7::CreateObject<qb7pic::CQB7Picture>(class_name, out);
  }
  if (out != nullptr) *out = nullptr;
  return -2;
}

__attribute__((visibility("default"))) bool qb7_can_unloadnow() { return qb7pic::live_objects.CanUnloadNow(); }

}  // extern "C"
