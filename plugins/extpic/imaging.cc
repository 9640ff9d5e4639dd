#include "imaging.h"

#include <magick/api.h>

#include <algorithm>
#include <climits>
#include <iterator>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "magic.h"
#include "plugin/qb7_interfaces.h"

namespace extpic {
namespace {

// Coders kept after the start: the readers of the magic table, the writers of the format
// table, and ICODIB, through which the icon reader reads its entries. Every other coder is
// unregistered, so no picture can reach it, not even from inside another coder.
const char* const kWriteCoders[] = {"JPEG", "TIFF", "GIF", "BMP2", "BMP3", "PCX", "PNG", "TGA", "SUN"};
const char* const kHelperCoders[] = {"ICODIB"};

thread_local ProgressRoute* current_route = nullptr;

struct Coders {
  std::vector<std::string> read, write;
};
Coders* usable = nullptr;  // made once, never freed: the library outlives every object
bool started = false;

bool Listed(const char* name) {
  auto in = [name](const char* const* list, size_t count) {
    return std::any_of(list, list + count, [name](const char* coder) { return std::strcmp(coder, name) == 0; });
  };
  return in(kReadableCoders, kReadableCoderCount) || in(kWriteCoders, std::size(kWriteCoders)) ||
         in(kHelperCoders, std::size(kHelperCoders));
}

MagickPassFail OnProgress(const char* /*text*/, const magick_int64_t quantum, const magick_uint64_t span,
                          ExceptionInfo* /*exception*/) {
  ProgressRoute* route = current_route;
  return route == nullptr || route->Report(quantum, span) ? MagickPass : MagickFail;
}

// Pictures are read from memory and written to memory; the library itself opens nothing.
MagickPassFail RefuseAccess(const ConfirmAccessMode, const char*, ExceptionInfo*) { return MagickFail; }

void Quiet(const ExceptionType, const char*, const char*) {}

bool Contains(const std::vector<std::string>& list, const char* coder) {
  return coder && std::find(list.begin(), list.end(), coder) != list.end();
}

void Start() {
  // The library's own signal handlers would take over the program's crash handling.
  ExceptionInfo init;
  GetExceptionInfo(&init);
  const MagickPassFail initialised = InitializeMagickEx(nullptr, MAGICK_OPT_NO_SIGNAL_HANDER, &init);
  DestroyExceptionInfo(&init);
  if (initialised != MagickPass) return;
  SetWarningHandler(Quiet);
  SetErrorHandler(Quiet);

  ExceptionInfo exception;
  GetExceptionInfo(&exception);
  std::vector<std::string> names;
  if (MagickInfo** all = GetMagickInfoArray(&exception)) {
    for (MagickInfo** info = all; *info; ++info) names.emplace_back((*info)->name);
    MagickFree(all);
  }
  DestroyExceptionInfo(&exception);
  for (const std::string& name : names) {
    if (!Listed(name.c_str())) UnregisterMagickInfo(name.c_str());
  }

  auto* kept = new Coders;
  auto keep = [&](const char* name, bool write) {
    ExceptionInfo e;
    GetExceptionInfo(&e);
    const MagickInfo* info = GetMagickInfo(name, &e);
    DestroyExceptionInfo(&e);
    if (!info || info->coder_class < StableCoderClass) return;
    if (write ? info->encoder != nullptr : info->decoder != nullptr) (write ? kept->write : kept->read).emplace_back(name);
  };
  for (size_t i = 0; i < kReadableCoderCount; ++i) keep(kReadableCoders[i], false);
  for (const char* name : kWriteCoders) keep(name, true);

  SetMagickResourceLimit(WidthResource, kMaxWidth);
  SetMagickResourceLimit(HeightResource, kMaxHeight);
  SetMagickResourceLimit(PixelsResource, kMaxPixels);
  SetMagickResourceLimit(MemoryResource, kMaxMemoryBytes);
  SetMagickResourceLimit(MapResource, kMaxMemoryBytes);
  SetMagickResourceLimit(DiskResource, 0);  // the pixel cache never spills to disk
  SetMagickResourceLimit(ReadResource, static_cast<magick_int64_t>(kMaxInputBytes));

  SetMonitorHandler(OnProgress);
  MagickSetConfirmAccessHandler(RefuseAccess);
  usable = kept;
  started = true;
}

}  // namespace

bool StartImaging() {
  static std::once_flag once;
  std::call_once(once, Start);
  // The library's thread count is an OpenMP setting of each calling thread; set it on every
  // thread that calls in, not only on the one that started the library.
  thread_local const bool one_worker = started && SetMagickResourceLimit(ThreadsResource, 1) == MagickPass;
  return started && one_worker;
}

bool CanRead(const char* coder) { return usable && Contains(usable->read, coder); }
bool CanWrite(const char* coder) { return usable && Contains(usable->write, coder); }

ProgressRoute::ProgressRoute(QB7ProgressCall* progress, int32_t total)
    : progress_(progress), total_(total), previous_(current_route) {
  current_route = this;
}

ProgressRoute::~ProgressRoute() { current_route = previous_; }

bool ProgressRoute::Report(int64_t quantum, uint64_t span) {
  if (cancelled_) return false;
  if (!progress_ || span == 0) return true;
  const uint64_t done = std::min<uint64_t>(static_cast<uint64_t>(std::max<int64_t>(quantum, 0)) + 1, span);
  int32_t reported_done, reported_total;
  if (total_ > 0) {
    reported_total = total_;
    reported_done = static_cast<int32_t>(done * static_cast<uint64_t>(total_) / span);
  } else {
    reported_total = static_cast<int32_t>(std::min<uint64_t>(span, INT32_MAX));
    reported_done = static_cast<int32_t>(std::min<uint64_t>(done, INT32_MAX));
  }
  if (!progress_->Progress(reported_done, reported_total)) cancelled_ = true;
  return !cancelled_;
}

}  // namespace extpic
