// The imaging library (GraphicsMagick) as the plug-in uses it: started once per process with
// its coders cut down to an allow-list, resource limits set, file and network access refused,
// and its one process-wide progress handler routed to the object whose call is running.
#ifndef OVALIN_PLUGINS_EXTPIC_IMAGING_H_
#define OVALIN_PLUGINS_EXTPIC_IMAGING_H_

#include <cstddef>
#include <cstdint>

class QB7ProgressCall;

namespace extpic {

// Resource limits, set when the library starts. A picture beyond them is refused while its
// header is read, before its pixels are allocated.
constexpr int64_t kMaxWidth = 16384;   // as the packed bitmap allows
constexpr int64_t kMaxHeight = 16384;
constexpr int64_t kMaxPixels = 40'000'000;
constexpr int64_t kMaxMemoryBytes = int64_t{768} << 20;
// Files and blocks larger than this are not read at all.
constexpr size_t kMaxInputBytes = size_t{256} << 20;

// Starts the library once per process, and makes it use one worker thread for the calling
// thread's calls. False when it cannot be used. Every library call of the plug-in comes after it.
bool StartImaging();

// Whether the library's coder `name` is usable: on the allow-list, present, with a reader or
// writer as asked, and not rated unstable or broken. Only after StartImaging.
bool CanRead(const char* coder);
bool CanWrite(const char* coder);

// While it lives, this thread's library calls report progress to `progress` (may be null) as
// `done` out of `total`: the library's own count scaled to `total` when it is > 0, else as the
// library counts (rows, for the readers and writers). Progress answering false stops the call;
// cancelled() tells afterwards. Routes nest; each restores the one before it.
//
// The library runs with one worker thread (see StartImaging), so every report arrives on the
// thread that made the call and a thread-local route reaches the right object.
class ProgressRoute {
 public:
  ProgressRoute(QB7ProgressCall* progress, int32_t total);
  ~ProgressRoute();
  ProgressRoute(const ProgressRoute&) = delete;
  ProgressRoute& operator=(const ProgressRoute&) = delete;

  bool cancelled() const { return cancelled_; }

  // For the library's handler: false to stop.
  bool Report(int64_t quantum, uint64_t span);

 private:
  QB7ProgressCall* const progress_;
  const int32_t total_;
  ProgressRoute* const previous_;
  bool cancelled_ = false;
};

}  // namespace extpic

#endif  // OVALIN_PLUGINS_EXTPIC_IMAGING_H_
