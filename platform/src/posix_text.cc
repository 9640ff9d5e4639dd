/*
 * Converts text between CP932, UTF-8 and EUC-JP through iconv, with a strict form that fails on
 * any bad byte and a lossy form that writes '?' in its place. Each public function first checks
 * for pure ASCII and copies it unchanged. Otherwise it borrows this thread's cached Converter for
 * that direction. The file-system path helpers try the strict conversion and keep the original
 * bytes when it fails.
 */
#include <errno.h>
#include <iconv.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "native_path.h"
#include "platform/text.h"

namespace platform {
namespace {

// One converter per direction and thread: iconv_t carries shift state, and opening one costs
// far more than a short conversion.
class Converter {
 public:
  // A failed iconv_open leaves cd_ at (iconv_t)-1, and Convert then always returns false.
  // utf8_source_ decides how far the lossy path skips past a bad character.
  Converter(const char* to, const char* from)
      : cd_(iconv_open(to, from)), utf8_source_(std::strcmp(from, "UTF-8") == 0) {}
  ~Converter() {
    if (cd_ != reinterpret_cast<iconv_t>(-1)) iconv_close(cd_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  // Strict: any invalid or unconvertible byte fails. Lossy: such a byte becomes `?`.
  bool Convert(std::string_view in, std::string* out, bool lossy) {
    out->clear();
    if (cd_ == reinterpret_cast<iconv_t>(-1)) return false;
    // The converter is reused across calls, so any shift state left by an earlier conversion is
    // reset before the new input starts.
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    // The first guess leaves room for three output bytes per input byte plus a margin. For
    // example, 10 input bytes start with a 38-byte buffer. E2BIG grows it further.
    out->resize(in.size() * 3 + 8);
    char* src = const_cast<char*>(in.data());
    size_t src_left = in.size();
    size_t used = 0;
    while (true) {
      char* dst = out->data() + used;
      size_t dst_left = out->size() - used;
      // Once no input is left, the call takes iconv's flush form, which writes any closing shift
      // sequence. Empty input goes straight to this form.
      size_t rc = iconv(cd_, src_left ? &src : nullptr, &src_left, &dst, &dst_left);
      used = out->size() - dst_left;
      if (rc != static_cast<size_t>(-1)) {
        if (src_left == 0) break;
        continue;
      }
      if (errno == E2BIG) {
        // Doubling keeps the bytes already written, because `used` is measured from the start of
        // the buffer and not through the old pointer.
        out->resize(out->size() * 2);
        continue;
      }
      // EILSEQ / EINVAL: an invalid sequence, or one without an equivalent, or cut short.
      if (!lossy) {
        out->clear();
        return false;
      }
      // This makes sure there is room for the '?' even when the buffer is exactly full.
      out->resize(std::max(out->size(), used + 8));
      (*out)[used++] = '?';
      // Skip the whole offending character: a UTF-8 sequence with its continuation bytes.
      do {
        ++src;
        --src_left;
      } while (utf8_source_ && src_left > 0 && (static_cast<unsigned char>(*src) & 0xC0) == 0x80);
      iconv(cd_, nullptr, nullptr, nullptr, nullptr);
      if (src_left == 0) break;
    }
    // A non-lossy conversion of a lone trailing lead byte ends with EINVAL above; here the
    // state is flushed for stateful targets.
    out->resize(used);
    return true;
  }

 private:
  iconv_t cd_;
  bool utf8_source_;
};

enum Direction { kCp932ToUtf8, kUtf8ToCp932, kEucToUtf8, kUtf8ToEuc, kEucToCp932, kCp932ToEuc, kCount };

// Each converter is opened the first time this thread uses that direction and lives until the
// thread ends. Column 0 of kNames is the target encoding and column 1 is the source, matching
// iconv_open(to, from).
Converter& ConverterFor(Direction d) {
  static constexpr const char* kNames[kCount][2] = {
      {"UTF-8", "CP932"}, {"CP932", "UTF-8"}, {"UTF-8", "EUC-JP"},
      {"EUC-JP", "UTF-8"}, {"CP932", "EUC-JP"}, {"EUC-JP", "CP932"},
  };
  thread_local std::unique_ptr<Converter> converters[kCount];
  if (!converters[d]) converters[d] = std::make_unique<Converter>(kNames[d][0], kNames[d][1]);
  return *converters[d];
}

bool IsAscii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool Strict(Direction d, std::string_view in, std::string* out) {
  // ASCII reads the same in CP932, UTF-8 and EUC-JP, so it is copied without iconv. The two
  // EUC/CP932 directions are left out here and make the same ASCII check in their own functions.
  if (IsAscii(in) && d != kEucToCp932 && d != kCp932ToEuc) {
    out->assign(in);
    return true;
  }
  return ConverterFor(d).Convert(in, out, false);
}

}  // namespace

bool Cp932ToUtf8(std::string_view in, std::string* out) { return Strict(kCp932ToUtf8, in, out); }
bool Utf8ToCp932(std::string_view in, std::string* out) { return Strict(kUtf8ToCp932, in, out); }
bool EucJpToUtf8(std::string_view in, std::string* out) { return Strict(kEucToUtf8, in, out); }
bool Utf8ToEucJp(std::string_view in, std::string* out) { return Strict(kUtf8ToEuc, in, out); }
bool EucJpToCp932(std::string_view in, std::string* out) {
  if (IsAscii(in)) {
    out->assign(in);
    return true;
  }
  return ConverterFor(kEucToCp932).Convert(in, out, false);
}
bool Cp932ToEucJp(std::string_view in, std::string* out) {
  if (IsAscii(in)) {
    out->assign(in);
    return true;
  }
  return ConverterFor(kCp932ToEuc).Convert(in, out, false);
}

// If the converter could not be opened, Convert clears `out`, so the lossy result is an empty
// string.
std::string Cp932ToUtf8Lossy(std::string_view in) {
  std::string out;
  if (IsAscii(in)) return std::string(in);
  ConverterFor(kCp932ToUtf8).Convert(in, &out, true);
  return out;
}

std::string Utf8ToCp932Lossy(std::string_view in) {
  std::string out;
  if (IsAscii(in)) return std::string(in);
  ConverterFor(kUtf8ToCp932).Convert(in, &out, true);
  return out;
}

// The UTF-8 literal is reinterpreted byte for byte as char data and converted lossily, so any
// character CP932 lacks becomes '?'.
std::string Cp932(std::u8string_view literal) {
  return Utf8ToCp932Lossy(std::string_view(reinterpret_cast<const char*>(literal.data()), literal.size()));
}

namespace internal {

// Input that is not valid CP932 is passed through as raw bytes instead of failing.
std::string ToFsPath(std::string_view system_path) {
  std::string out;
  if (Cp932ToUtf8(system_path, &out)) return out;
  return std::string(system_path);
}

std::string FromFsPath(std::string_view fs_path) {
  std::string out;
  if (Utf8ToCp932(fs_path, &out)) return out;
  return std::string(fs_path);
}

}  // namespace internal
}  // namespace platform
