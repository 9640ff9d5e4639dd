// The namespace segment: attaching and leaving, the robust lock and its repair, liveness of
// processes and threads, and the object table.
#include <fcntl.h>
#include <linux/futex.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "eintr.h"
#include "platform/kernel_objects.h"
#include "segment.h"

namespace platform::internal::kobj {
namespace {

constexpr char kShmFolder[] = "/dev/shm/";
// Each failed attempt means that another process made or removed the segment meanwhile; while
// processes keep joining and leaving, a newcomer backs off a little so that it gets its turn.
// Garbage that keeps coming back is given up on in the end.
constexpr int kAttachAttempts = 10000;

void BackOff(int attempt) {
  if (attempt < 4) {
    sched_yield();
    return;
  }
  const int shift = attempt - 4 < 7 ? attempt - 4 : 7;
  const long micros = (10L << shift) + (getpid() % 7) * 3;  // up to ~1.3 ms, spread by pid
  struct timespec pause = {0, micros * 1000L};
  nanosleep(&pause, nullptr);
}

// Only these characters of OVALIN_KOBJ_NAMESPACE reach the file name; not '.', which separates
// the segment's name from the suffix of a file that is being made.
bool NamespaceCharAllowed(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

std::string SegmentFileName() {
  std::string name = "ovalin-kobj" + std::to_string(kLayoutVersion) + "-" +
                     std::to_string(static_cast<unsigned long>(geteuid()));
  const char* ns = std::getenv("OVALIN_KOBJ_NAMESPACE");
  if (ns != nullptr && *ns != '\0') {
    name += '-';
    for (size_t i = 0; ns[i] != '\0' && i < 64; ++i) {
      name += NamespaceCharAllowed(ns[i]) ? ns[i] : '_';
    }
  }
  return name;
}

bool SameFile(const std::string& path, dev_t dev, ino_t ino) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  return st.st_dev == dev && st.st_ino == ino;
}

void UnlinkIfSame(const std::string& path, dev_t dev, ino_t ino) {
  if (SameFile(path, dev, ino)) unlink(path.c_str());
}

void InitialiseSegment(Segment* segment) {
  SegmentHeader& header = segment->header;
  header.magic = kMagic;
  header.layout_version = kLayoutVersion;
  header.segment_size = sizeof(Segment);
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  pthread_mutex_init(&header.lock, &attr);
  pthread_mutexattr_destroy(&attr);
  new (&header.futex_word) std::atomic<uint32_t>(0);
  new (&header.sleepers) std::atomic<uint32_t>(0);
}

// Makes a sized, initialised segment file that has no name yet: an O_TMPFILE file, or where
// that is missing a file under a private name (*temp). -1 with errno on failure.
int MakeSegmentFile(const std::string& path, bool use_tmpfile, std::string* temp) {
  int fd;
  if (use_tmpfile) {
    fd = RetryOnEintr([&] { return open(kShmFolder, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600); });
  } else {
    static std::atomic<uint32_t> counter{0};
    *temp = path + ".new-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
    fd = RetryOnEintr([&] {
      return open(temp->c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    });
  }
  if (fd < 0) return -1;
  auto fail = [&](int err) {
    close(fd);
    if (!temp->empty()) unlink(temp->c_str());
    temp->clear();
    errno = err;
    return -1;
  };
  fchmod(fd, 0600);
  if (RetryOnEintr([&] { return ftruncate(fd, sizeof(Segment)); }) != 0) return fail(errno);
  void* map = mmap(nullptr, sizeof(Segment), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) return fail(errno);
  Segment* segment = static_cast<Segment*>(map);
  // The header and process table at once; object slots as they come into use.
  const size_t fixed = reinterpret_cast<const char*>(&segment->objects[0]) -
                       reinterpret_cast<const char*>(segment);
  int rc = ReserveFileRange(fd, 0, fixed);
  if (rc == 0) rc = ReserveObjectPages(fd, segment, 0, kReserveChunk);
  if (rc != 0) {
    munmap(map, sizeof(Segment));
    return fail(rc);
  }
  InitialiseSegment(segment);
  segment->header.reserved_objects = kReserveChunk;
  munmap(map, sizeof(Segment));
  return fd;
}

// Makes a fully initialised segment and only then gives it its name, so that no process ever
// opens a half-made one. Answers the open descriptor, or -1 with errno (EEXIST: another process
// published first).
int PublishNewSegment(const std::string& path) {
  std::string temp;
  int fd = MakeSegmentFile(path, true, &temp);
  if (fd >= 0) {
    const std::string proc_path = "/proc/self/fd/" + std::to_string(fd);
    if (linkat(AT_FDCWD, proc_path.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      return fd;
    }
    const int err = errno;
    close(fd);
    if (err == EEXIST) {
      errno = err;
      return -1;
    }
  }
  // No O_TMPFILE or no /proc: a private name, then a hard link. A crash between the two leaves
  // the private file behind.
  fd = MakeSegmentFile(path, false, &temp);
  if (fd < 0) return -1;
  const int linked = link(temp.c_str(), path.c_str());
  const int err = errno;
  unlink(temp.c_str());
  if (linked != 0) {
    close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

// Bits of a ProcessBits, lowest first.
template <typename Fn>
void ForEachBit(const ProcessBits& bits, Fn fn) {
  for (uint32_t w = 0; w < kMaxProcesses / 64; ++w) {
    uint64_t word = bits.words[w];
    while (word != 0) {
      uint32_t bit = static_cast<uint32_t>(__builtin_ctzll(word));
      word &= word - 1;
      fn(w * 64 + bit);
    }
  }
}

// Zeroes the state of an object, keeping its kind and generation.
void ClearObjectState(ObjectSlot& object) {
  object.holders = ProcessBits{};
  object.name_length = 0;
  object.manual_reset = 0;
  object.signalled = 0;
  object.owner_process = 0;
  object.owner_tid = 0;
  object.recursion = 0;
  object.abandoned = 0;
  object.count = 0;
  object.maximum = 0;
  object.region_first = 0;
  object.region_units = 0;
  object.reserved = 0;
  object.size = 0;
}

}  // namespace

int ReserveObjectPages(int fd, const Segment* segment, uint32_t from, uint32_t to) {
  const char* base = reinterpret_cast<const char*>(segment);
  auto range = [&](const void* first, const void* end) {
    const char* a = static_cast<const char*>(first);
    const char* b = static_cast<const char*>(end);
    return ReserveFileRange(fd, static_cast<uint64_t>(a - base), static_cast<uint64_t>(b - a));
  };
  int rc = range(&segment->objects[from], &segment->objects[to]);
  if (rc == 0) rc = range(&segment->name_hashes[from], &segment->name_hashes[to]);
  if (rc == 0) rc = range(&segment->names[from], &segment->names[to]);
  return rc;
}

int ReserveFileRange(int fd, uint64_t offset, uint64_t length) {
  if (length == 0) return 0;
  const int rc = RetryOnEintr([&] {
    return fallocate(fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                     static_cast<off_t>(length));
  });
  if (rc == 0 || errno == EOPNOTSUPP) return 0;
  return errno;
}

int ReleaseFileRange(int fd, uint64_t offset, uint64_t length) {
  if (length == 0) return 0;
  const int rc = RetryOnEintr([&] {
    return fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                     static_cast<off_t>(length));
  });
  return rc == 0 ? 0 : errno;
}

bool FindClearRun(const uint64_t* map, uint32_t total, uint32_t count, uint32_t* first) {
  if (count == 0 || count > total) return false;
  uint32_t run_start = 0;
  uint32_t run_length = 0;
  uint32_t i = 0;
  while (i < total) {
    const uint64_t word = map[i / 64];
    if (i % 64 == 0 && i + 64 <= total && (word == 0 || word == ~uint64_t{0})) {
      // A whole word at once.
      if (word != 0) {
        run_length = 0;
      } else {
        if (run_length == 0) run_start = i;
        run_length += 64;
      }
      i += 64;
    } else {
      if ((word >> (i % 64)) & 1) {
        run_length = 0;
      } else {
        if (run_length == 0) run_start = i;
        ++run_length;
      }
      ++i;
    }
    if (run_length >= count) {
      *first = run_start;
      return true;
    }
  }
  return false;
}

void SetBitRun(uint64_t* map, uint32_t first, uint32_t count, bool value) {
  for (uint32_t i = first; i < first + count; ++i) {
    const uint64_t bit = uint64_t{1} << (i % 64);
    if (value) {
      map[i / 64] |= bit;
    } else {
      map[i / 64] &= ~bit;
    }
  }
}

uint32_t RegionUnitsFor(uint64_t size) {
  if (size == 0 || size > kRegionSpace) return 0;
  return static_cast<uint32_t>((size + kRegionUnit - 1) / kRegionUnit);
}

uint32_t ErrorFromErrno(int err) {
  switch (err) {
    case 0:
      return kErrorSuccess;
    case ENOENT:
      return kErrorFileNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
      return kErrorAccessDenied;
    case ENOMEM:
    case ENOSPC:
    case EMFILE:
    case ENFILE:
    case EDQUOT:
      return kErrorNotEnoughMemory;
    case EINVAL:
    case EFBIG:
    case EOVERFLOW:
      return kErrorInvalidParameter;
    case ENAMETOOLONG:
      return kErrorBufferOverflow;
    case EEXIST:
      return kErrorAlreadyExists;
    default:
      return kErrorNoSystemResources;
  }
}

std::string NamespaceFileName() { return SegmentFileName(); }

uint32_t NameHash(std::string_view name) {
  uint32_t hash = 2166136261u;  // FNV-1a
  for (unsigned char c : name) {
    hash ^= c;
    hash *= 16777619u;
  }
  return hash == 0 ? 1 : hash;
}

bool ReadProcessStat(pid_t pid, uint64_t* start_time, char* state) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  int fd = RetryOnEintr([&] { return open(path, O_RDONLY | O_CLOEXEC); });
  if (fd < 0) return false;
  char buffer[1024];
  ssize_t got = RetryOnEintr([&] { return read(fd, buffer, sizeof buffer - 1); });
  int err = errno;
  close(fd);
  if (got <= 0) {
    errno = got < 0 ? err : ESRCH;
    return false;
  }
  buffer[got] = '\0';
  // The command name (field 2) may hold blanks and parentheses: fields 3.. follow the last ')'.
  char* p = std::strrchr(buffer, ')');
  if (p == nullptr || p[1] != ' ') {
    errno = EINVAL;
    return false;
  }
  p += 2;
  *state = *p;
  for (int field = 3; field < 22; ++field) {
    p = std::strchr(p, ' ');
    if (p == nullptr) {
      errno = EINVAL;
      return false;
    }
    ++p;
  }
  *start_time = std::strtoull(p, nullptr, 10);
  return true;
}

pid_t CurrentTid() {
  pid_t& cached = CachedTid();
  if (cached == 0) cached = static_cast<pid_t>(syscall(SYS_gettid));
  return cached;
}

pid_t& CachedTid() {
  // Initial-exec: every wait reads it; the platform library is always loaded with the program.
  __attribute__((tls_model("initial-exec"))) thread_local pid_t tid = 0;
  return tid;
}

void WakeAll(std::atomic<uint32_t>* word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

void SleepOn(std::atomic<uint32_t>* word, uint32_t expected, uint32_t timeout_ms) {
  struct timespec relative;
  relative.tv_sec = timeout_ms / 1000;
  relative.tv_nsec = static_cast<long>(timeout_ms % 1000) * 1000000L;
  // Not FUTEX_PRIVATE: the word is shared between processes. Any answer (woken, changed, timed
  // out, interrupted) sends the caller back to re-check under the lock.
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT, expected,
          timeout_ms == kInfinite ? nullptr : &relative, nullptr, 0);
}

// ---- Attaching and leaving -------------------------------------------------------------------

Namespace* Namespace::Attach(bool create) {
  const std::string file_name = SegmentFileName();
  const std::string path = kShmFolder + file_name;
  for (int attempt = 0; attempt < kAttachAttempts; ++attempt) {
    if (attempt > 0) BackOff(attempt);
    int fd = RetryOnEintr([&] { return open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC); });
    if (fd < 0) {
      if (errno != ENOENT) {
        SetLastError(errno == ELOOP ? kErrorAccessDenied : ErrorFromErrno(errno));
        return nullptr;
      }
      if (!create) {
        SetLastError(kErrorFileNotFound);
        return nullptr;
      }
      fd = PublishNewSegment(path);
      if (fd < 0) {
        if (errno == EEXIST) continue;
        SetLastError(ErrorFromErrno(errno));
        return nullptr;
      }
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
      SetLastError(ErrorFromErrno(errno));
      close(fd);
      return nullptr;
    }
    // /dev/shm is shared by all users: a file of our name made by someone else is refused.
    if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
      close(fd);
      SetLastError(kErrorAccessDenied);
      return nullptr;
    }
    // The file grows past the tables as regions take storage, never beyond it.
    if (static_cast<uint64_t>(st.st_size) < sizeof(Segment) ||
        static_cast<uint64_t>(st.st_size) > kRegionAreaOffset + kRegionSpace) {
      // Segments are named only once complete: this is not one of ours.
      close(fd);
      UnlinkIfSame(path, st.st_dev, st.st_ino);
      continue;
    }
    void* map = mmap(nullptr, sizeof(Segment), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
      SetLastError(ErrorFromErrno(errno));
      close(fd);
      return nullptr;
    }
    Segment* segment = static_cast<Segment*>(map);
    if (segment->header.magic != kMagic || segment->header.layout_version != kLayoutVersion ||
        segment->header.segment_size != sizeof(Segment)) {
      munmap(map, sizeof(Segment));
      close(fd);
      UnlinkIfSame(path, st.st_dev, st.st_ino);
      continue;
    }

    Namespace* ns = new (std::nothrow) Namespace();
    if (ns == nullptr) {
      munmap(map, sizeof(Segment));
      close(fd);
      SetLastError(kErrorNotEnoughMemory);
      return nullptr;
    }
    ns->fd_ = fd;
    ns->segment_ = segment;
    ns->path_ = path;
    ns->file_name_ = file_name;
    ns->dev_ = st.st_dev;
    ns->ino_ = st.st_ino;
    ns->my_slot_ = kMaxProcesses;
    ns->pid_ = getpid();
    char state = 0;
    if (!ReadProcessStat(ns->pid_, &ns->start_time_, &state)) ns->start_time_ = 0;

    if (!ns->Lock()) {
      const uint32_t error = GetLastError();
      const bool unrecoverable = ns->lock_unrecoverable_;
      munmap(map, sizeof(Segment));
      close(fd);
      delete ns;
      if (unrecoverable) {
        // Nobody can ever lock this segment again, nor remove it under its lock: its name is
        // given to a new one, or every later process of this user would fail here.
        UnlinkIfSame(path, st.st_dev, st.st_ino);
        continue;
      }
      SetLastError(error);
      return nullptr;
    }
    // The last process of this segment may have removed it between our open and our lock.
    const bool still_named = SameFile(path, st.st_dev, st.st_ino);
    if (segment->header.closed || !still_named) {
      // Closed but still named: the closer died between the two steps; finish its work.
      if (still_named) unlink(path.c_str());
      ns->Unlock();
      munmap(map, sizeof(Segment));
      close(fd);
      delete ns;
      continue;
    }
    // A newcomer clears what killed processes left, so that it never sees their state.
    ns->ReclaimDeadProcesses();
    if (!ns->ClaimProcessSlot()) {
      ns->Unlock();
      munmap(map, sizeof(Segment));
      close(fd);
      delete ns;
      SetLastError(kErrorNotEnoughMemory);
      return nullptr;
    }
    ns->Unlock();
    return ns;
  }
  SetLastError(kErrorNoSystemResources);
  return nullptr;
}

bool Namespace::ClaimProcessSlot() {
  for (uint32_t slot = 0; slot < kMaxProcesses; ++slot) {
    ProcessSlot& process = segment_->processes[slot];
    if (process.in_use) continue;
    process.pid = pid_;
    process.start_time = start_time_;
    process.sleepers = 0;
    process.reserved = 0;
    process.in_use = 1;
    my_slot_ = slot;
    return true;
  }
  return false;
}

void Namespace::Detach(bool keep_mapped) {
  if (Lock()) {
    ReclaimProcess(my_slot_);
    ReclaimDeadProcesses();
    bool last = true;
    for (const ProcessSlot& process : segment_->processes) {
      if (process.in_use) last = false;
    }
    if (last) {
      // Objects outlive their holders only when a holder died uncounted; none may stay.
      for (uint32_t i = ObjectLimit(); i-- > 0;) {
        if (segment_->objects[i].kind != static_cast<uint32_t>(Kind::kFree)) FreeObject(i);
      }
      segment_->header.closed = 1;
      UnlinkIfSame(path_, dev_, ino_);
    }
    Unlock();
  }
  my_slot_ = kMaxProcesses;
  // A thread still inside a wait may yet repair the lock after a holder died, and that gives
  // region storage back through the file.
  if (keep_mapped) return;
  close(fd_);
  fd_ = -1;
  munmap(segment_, sizeof(Segment));
  segment_ = nullptr;
}

// ---- The lock and its repair ---------------------------------------------------------------

bool Namespace::Lock() {
  int rc = pthread_mutex_lock(&segment_->header.lock);
  if (rc == EOWNERDEAD) {
    Repair();
    pthread_mutex_consistent(&segment_->header.lock);
    return true;
  }
  if (rc != 0) {
    lock_unrecoverable_ = rc == ENOTRECOVERABLE;
    SetLastError(kErrorNoSystemResources);
    return false;
  }
  return true;
}

void Namespace::Unlock() {
  const bool wake = wake_pending_ && segment_->header.sleepers.load() > 0;
  wake_pending_ = false;
  pthread_mutex_unlock(&segment_->header.lock);
  if (wake) WakeAll(&segment_->header.futex_word);
}

void Namespace::NoteChange() {
  segment_->header.futex_word.fetch_add(1);
  wake_pending_ = true;
}

// A holder of the lock died: every invariant that a half-made change may have broken is put
// right from what the slots say, then the dead are reclaimed and every sleeper re-checks.
void Namespace::Repair() {
  SegmentHeader& header = segment_->header;
  ProcessBits live{};
  uint32_t sleepers = 0;
  for (uint32_t slot = 0; slot < kMaxProcesses; ++slot) {
    ProcessSlot& process = segment_->processes[slot];
    if (process.in_use) {
      live.Set(slot);
      sleepers += process.sleepers;
    } else {
      process.sleepers = 0;
    }
  }
  header.sleepers.store(sleepers);
  header.free_hint = 0;
  // Pages above the reserved slots were never touched: nothing lives there.
  if (header.reserved_objects > kMaxObjects) header.reserved_objects = kMaxObjects;
  const uint32_t reserved = header.reserved_objects;
  header.object_limit = reserved;
  wake_pending_ = false;

  for (uint32_t i = 0; i < reserved; ++i) {
    ObjectSlot& object = segment_->objects[i];
    if (object.kind == static_cast<uint32_t>(Kind::kFree)) {
      segment_->name_hashes[i] = 0;
      continue;
    }
    if (object.kind > static_cast<uint32_t>(Kind::kRegion) ||
        object.name_length > kMaxObjectNameLength) {
      FreeObject(i);
      continue;
    }
    for (uint32_t w = 0; w < kMaxProcesses / 64; ++w) object.holders.words[w] &= live.words[w];
    if (object.holders.Empty()) {
      FreeObject(i);
      continue;
    }
    ObjectName& name = segment_->names[i];
    name.bytes[object.name_length] = '\0';
    segment_->name_hashes[i] =
        object.name_length == 0 ? 0
                                : NameHash(std::string_view(name.bytes, object.name_length));
    if (object.kind == static_cast<uint32_t>(Kind::kMutex)) {
      if (object.owner_process != 0 &&
          (object.owner_process > kMaxProcesses || !live.Test(object.owner_process - 1))) {
        object.owner_process = 0;
        object.abandoned = 1;
      }
      // The owner is written last when taken and first when given up.
      if (object.owner_process == 0) {
        object.owner_tid = 0;
        object.recursion = 0;
      } else if (object.recursion == 0) {
        object.recursion = 1;
      }
    } else if (object.kind == static_cast<uint32_t>(Kind::kSemaphore)) {
      if (object.maximum < 1) object.maximum = 1;
      if (object.count < 0) object.count = 0;
      if (object.count > object.maximum) object.count = object.maximum;
      if (object.owner_process != 0 &&
          (object.owner_process > kMaxProcesses || !live.Test(object.owner_process - 1))) {
        object.owner_process = 0;
        object.abandoned = 1;
      }
      if (object.count != 0) {
        object.owner_process = 0;
        object.abandoned = 0;
      }
    } else if (object.kind == static_cast<uint32_t>(Kind::kEvent)) {
      object.signalled = object.signalled ? 1 : 0;
    }
  }
  uint32_t limit = reserved;
  while (limit > 0 && segment_->objects[limit - 1].kind == static_cast<uint32_t>(Kind::kFree)) {
    --limit;
  }
  header.object_limit = limit;
  RebuildRegionMap();
  ReclaimDeadProcesses();
  NoteChange();
}

// ---- Liveness ------------------------------------------------------------------------------

bool Namespace::ProcessAlive(uint32_t slot) {
  const ProcessSlot& process = segment_->processes[slot];
  if (!process.in_use) return false;
  if (slot == my_slot_) return true;
  // Another slot with our pid was a process before us.
  if (process.pid <= 0 || process.pid == pid_) return false;
  return ProcessRuns(process.pid, process.start_time);
}

bool ProcessRuns(pid_t pid, uint64_t expected_start) {
  if (pid <= 0) return false;
  if (kill(pid, 0) != 0 && errno == ESRCH) return false;
  uint64_t start_time = 0;
  char state = 0;
  if (!ReadProcessStat(pid, &start_time, &state)) {
    // Gone, or /proc cannot tell: then kill() said it exists.
    return errno != ENOENT && errno != ESRCH;
  }
  if (state == 'Z' || state == 'X' || state == 'x') return false;
  // A process that could not read its own start time is known by its pid alone.
  return expected_start == 0 || start_time == expected_start;
}

void Namespace::ReclaimProcess(uint32_t slot) {
  if (slot >= kMaxProcesses) return;
  AbandonMutexesOf(slot, 0);
  for (uint32_t i = ObjectLimit(); i-- > 0;) {
    ObjectSlot& object = segment_->objects[i];
    if (object.kind == static_cast<uint32_t>(Kind::kSemaphore) &&
        object.owner_process == slot + 1) {
      // The unit stays taken: whether it may come back is for its users to say.
      object.owner_process = 0;
      object.abandoned = 1;
    }
    if (object.kind == static_cast<uint32_t>(Kind::kFree) || !object.holders.Test(slot)) continue;
    object.holders.Clear(slot);
    if (object.holders.Empty()) FreeObject(i);
  }
  ProcessSlot& process = segment_->processes[slot];
  if (process.in_use) {
    uint32_t total = segment_->header.sleepers.load();
    segment_->header.sleepers.store(total >= process.sleepers ? total - process.sleepers : 0);
  }
  process.in_use = 0;
  process.sleepers = 0;
  process.pid = 0;
  process.start_time = 0;
  NoteChange();
}

void Namespace::ReclaimDeadProcesses() {
  for (uint32_t slot = 0; slot < kMaxProcesses; ++slot) {
    if (slot == my_slot_ || !segment_->processes[slot].in_use) continue;
    if (!ProcessAlive(slot)) ReclaimProcess(slot);
  }
}

// ---- Objects -------------------------------------------------------------------------------

uint32_t Namespace::FindByName(std::string_view name) {
  const uint32_t hash = NameHash(name);
  const uint32_t limit = ObjectLimit();
  for (uint32_t i = 0; i < limit; ++i) {
    if (segment_->name_hashes[i] != hash) continue;
    ObjectSlot& object = segment_->objects[i];
    if (object.kind == static_cast<uint32_t>(Kind::kFree) || object.name_length != name.size() ||
        std::memcmp(segment_->names[i].bytes, name.data(), name.size()) != 0) {
      continue;
    }
    const ProcessBits holders = object.holders;
    ForEachBit(holders, [&](uint32_t slot) {
      if (slot != my_slot_ && !ProcessAlive(slot)) ReclaimProcess(slot);
    });
    if (object.kind == static_cast<uint32_t>(Kind::kFree)) return kMaxObjects;
    return i;
  }
  return kMaxObjects;
}

uint32_t Namespace::ObjectLimit() const {
  const uint32_t limit = segment_->header.object_limit;
  return limit < kMaxObjects ? limit : kMaxObjects;
}

uint32_t Namespace::AllocateObject(Kind kind, std::string_view name) {
  // Slots are used from the front, so that scans stop early.
  auto find_free = [&]() -> uint32_t {
    const uint32_t limit = ObjectLimit();
    const uint32_t start = segment_->header.free_hint < limit ? segment_->header.free_hint : 0;
    for (uint32_t n = 0; n < limit; ++n) {
      const uint32_t i = (start + n) % limit;
      if (segment_->objects[i].kind == static_cast<uint32_t>(Kind::kFree)) return i;
    }
    if (limit >= kMaxObjects) return kMaxObjects;
    uint32_t reserved = segment_->header.reserved_objects;
    if (limit >= reserved) {
      const uint32_t wanted = reserved + kReserveChunk < kMaxObjects ? reserved + kReserveChunk
                                                                      : kMaxObjects;
      if (ReserveObjectPages(fd_, segment_, reserved, wanted) != 0) return kMaxObjects;
      segment_->header.reserved_objects = wanted;
    }
    segment_->header.object_limit = limit + 1;
    return limit;
  };
  uint32_t index = find_free();
  if (index == kMaxObjects) {
    ReclaimDeadProcesses();
    index = find_free();
    if (index == kMaxObjects) return kMaxObjects;
  }
  segment_->header.free_hint = index + 1;
  ObjectSlot& object = segment_->objects[index];
  object.generation = object.generation + 1 == 0 ? 1 : object.generation + 1;
  ClearObjectState(object);
  if (!name.empty()) std::memcpy(segment_->names[index].bytes, name.data(), name.size());
  segment_->names[index].bytes[name.size()] = '\0';
  object.name_length = static_cast<uint32_t>(name.size());
  segment_->name_hashes[index] = name.empty() ? 0 : NameHash(name);
  object.holders.Set(my_slot_);
  object.kind = static_cast<uint32_t>(kind);
  return index;
}

void Namespace::FreeObject(uint32_t index) {
  ObjectSlot& object = segment_->objects[index];
  const uint32_t first = object.region_first;
  const uint32_t units = object.region_units;
  if (object.kind == static_cast<uint32_t>(Kind::kRegion) && units != 0 && first < kRegionUnits &&
      units <= kRegionUnits - first) {
    // Pages first, then the map: a free unit never holds data that a new region could see.
    ReleaseFileRange(fd_, kRegionAreaOffset + first * kRegionUnit, units * kRegionUnit);
    SetBitRun(segment_->region_map, first, units, false);
  }
  segment_->name_hashes[index] = 0;
  ClearObjectState(object);
  object.kind = static_cast<uint32_t>(Kind::kFree);
  uint32_t limit = ObjectLimit();
  if (index + 1 == limit) {
    while (limit > 0 && segment_->objects[limit - 1].kind == static_cast<uint32_t>(Kind::kFree)) {
      --limit;
    }
    segment_->header.object_limit = limit;
  }
}

void Namespace::DropHolder(uint32_t index) {
  ObjectSlot& object = segment_->objects[index];
  if (object.kind == static_cast<uint32_t>(Kind::kFree)) return;
  object.holders.Clear(my_slot_);
  if (object.holders.Empty()) FreeObject(index);
}

uint32_t Namespace::AllocateRegionStorage(uint32_t index) {
  ObjectSlot& object = segment_->objects[index];
  const uint64_t size = object.size;
  const uint32_t units = RegionUnitsFor(size);
  if (units == 0) return kErrorNotEnoughMemory;
  uint32_t first = 0;
  if (!FindClearRun(segment_->region_map, kRegionUnits, units, &first)) {
    ReclaimDeadProcesses();
    if (!FindClearRun(segment_->region_map, kRegionUnits, units, &first)) {
      return kErrorNotEnoughMemory;
    }
  }
  const uint64_t offset = kRegionAreaOffset + first * kRegionUnit;
  const uint64_t length = units * kRegionUnit;
  // The whole extent lies inside the file, so that no mapping of it ever reaches past the end.
  struct stat st;
  if (fstat(fd_, &st) != 0) return ErrorFromErrno(errno);
  if (static_cast<uint64_t>(st.st_size) < offset + length &&
      RetryOnEintr([&] { return ftruncate(fd_, static_cast<off_t>(offset + length)); }) != 0) {
    return ErrorFromErrno(errno);
  }
  // Free units are holes already; a hole punched again costs nothing and makes sure of zeros.
  int rc = ReleaseFileRange(fd_, offset, length);
  if (rc != 0) return rc == EOPNOTSUPP ? kErrorNoSystemResources : ErrorFromErrno(rc);
  static const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  rc = ReserveFileRange(fd_, offset, (size + page - 1) / page * page);
  if (rc != 0) {
    ReleaseFileRange(fd_, offset, length);
    return ErrorFromErrno(rc);
  }
  object.region_first = first;
  object.region_units = units;
  SetBitRun(segment_->region_map, first, units, true);
  return kErrorSuccess;
}

uint64_t Namespace::RegionOffset(uint32_t index) const {
  return kRegionAreaOffset + segment_->objects[index].region_first * kRegionUnit;
}

// The map from the live regions' slots. A slot whose extent is out of bounds or overlaps another
// loses its storage (only a broken slot can say so; its units belong to the other region).
// Then every unit that no live region owns is made a hole: a locker that died between reserving
// pages and recording them leaves nothing behind.
void Namespace::RebuildRegionMap() {
  uint64_t* map = segment_->region_map;
  std::memset(map, 0, sizeof segment_->region_map);
  const uint32_t limit = ObjectLimit();
  for (uint32_t i = 0; i < limit; ++i) {
    ObjectSlot& object = segment_->objects[i];
    if (object.kind != static_cast<uint32_t>(Kind::kRegion) || object.region_units == 0) continue;
    const uint32_t first = object.region_first;
    const uint32_t units = object.region_units;
    const bool in_bounds = first < kRegionUnits && units <= kRegionUnits - first;
    bool overlaps = false;
    for (uint32_t unit = first; in_bounds && !overlaps && unit < first + units; ++unit) {
      overlaps = (map[unit / 64] >> (unit % 64)) & 1;
    }
    if (!in_bounds || overlaps) {
      object.region_units = 0;
      FreeObject(i);
      continue;
    }
    SetBitRun(map, first, units, true);
  }
  struct stat st;
  if (fstat(fd_, &st) != 0 || static_cast<uint64_t>(st.st_size) <= kRegionAreaOffset) return;
  const uint64_t file_units = (static_cast<uint64_t>(st.st_size) - kRegionAreaOffset) / kRegionUnit;
  const uint32_t end = file_units < kRegionUnits ? static_cast<uint32_t>(file_units) : kRegionUnits;
  uint32_t unit = 0;
  while (unit < end) {
    if ((map[unit / 64] >> (unit % 64)) & 1) {
      ++unit;
      continue;
    }
    uint32_t run_end = unit + 1;
    while (run_end < end && !((map[run_end / 64] >> (run_end % 64)) & 1)) ++run_end;
    ReleaseFileRange(fd_, kRegionAreaOffset + unit * kRegionUnit,
                     uint64_t{run_end - unit} * kRegionUnit);
    unit = run_end;
  }
}

bool Namespace::OwnedByCaller(const ObjectSlot& object) const {
  return object.owner_process == my_slot_ + 1 && object.owner_tid == CurrentTid();
}

void Namespace::TakeMutex(ObjectSlot& object) {
  object.owner_tid = CurrentTid();
  object.recursion = 1;
  object.abandoned = 0;
  object.owner_process = my_slot_ + 1;
  NoteThreadOwnsMutexes();
}

void Namespace::AbandonMutexesOf(uint32_t slot, int32_t tid) {
  const uint32_t limit = ObjectLimit();
  for (uint32_t i = 0; i < limit; ++i) {
    ObjectSlot& object = segment_->objects[i];
    if (object.kind != static_cast<uint32_t>(Kind::kMutex) || object.owner_process != slot + 1 ||
        (tid != 0 && object.owner_tid != tid)) {
      continue;
    }
    object.owner_process = 0;
    object.owner_tid = 0;
    object.recursion = 0;
    object.abandoned = 1;
    NoteChange();
  }
}

bool Namespace::ReclaimDeadOwner(const ObjectSlot& object) {
  const uint32_t slot = object.owner_process - 1;
  if (slot >= kMaxProcesses) return false;
  pid_t pid = pid_;
  if (slot != my_slot_) {
    if (!ProcessAlive(slot)) {
      ReclaimProcess(slot);
      return true;
    }
    pid = segment_->processes[slot].pid;
  }
  const int32_t tid = object.owner_tid;
  if (syscall(SYS_tgkill, pid, tid, 0) != 0 && errno == ESRCH) {
    AbandonMutexesOf(slot, tid);
    return true;
  }
  return false;
}

bool Namespace::SemaphoreTakerEnded(ObjectSlot& object) {
  if (object.abandoned != 0) return true;
  const uint32_t slot = object.owner_process - 1;
  if (object.owner_process == 0 || slot >= kMaxProcesses || slot == my_slot_) return false;
  if (ProcessAlive(slot)) return false;
  ReclaimProcess(slot);
  return true;
}

void Namespace::AddSleeper() {
  if (!attached()) return;
  segment_->processes[my_slot_].sleepers++;
  segment_->header.sleepers.fetch_add(1);
}

void Namespace::RemoveSleeper() {
  if (!attached()) return;
  ProcessSlot& process = segment_->processes[my_slot_];
  if (process.sleepers > 0) process.sleepers--;
  uint32_t total = segment_->header.sleepers.load();
  if (total > 0) segment_->header.sleepers.store(total - 1);
}

}  // namespace platform::internal::kobj
