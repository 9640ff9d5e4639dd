// Internal to platform/: the layout of the namespace segment that holds the state of every kernel
// object of one user, and the operations on it that run under its lock.
//
// Recovery rule. Any process may die at any instruction, also while it holds the segment's
// robust lock. Everything here is therefore either written in an order that leaves a dead
// writer's half-made change harmless, or derivable by a scan (Repair):
//  - a process slot counts only once `in_use` is set, which is written last;
//  - an object counts only once `kind` is set, which is written last when it is made and cleared
//    last when it is freed (after its region storage is given back); an object without holders
//    is freed;
//  - a mutex's owner is written last when it is taken and first when it is given up;
//  - name hashes, the sleeper total, the free-slot hint, the object limit and the map of region
//    storage in use are derived; file space that no live region owns is given back.
//
// Region storage. The bytes of every region live in the segment's own file, past the tables: an
// extent of whole storage units (a multiple of every page size, so that each extent maps on its
// own) recorded in the region's object slot. The file is sparse: it grows as extents are used,
// the pages under a region are reserved when it is made and given back (a hole, which reads as
// zeros) when it is freed.
#ifndef OVALIN_PLATFORM_SRC_KOBJ_SEGMENT_H_
#define OVALIN_PLATFORM_SRC_KOBJ_SEGMENT_H_

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform::internal::kobj {

inline constexpr uint32_t kMagic = 0x4F424B51;  // "QKBO"
// Part of the segment's file name, so that builds with another layout never meet.
inline constexpr uint32_t kLayoutVersion = 2;
inline constexpr uint32_t kMaxObjects = 4096;
inline constexpr uint32_t kMaxProcesses = 128;
inline constexpr uint32_t kNameCapacity = 264;  // kMaxObjectNameLength + terminator, rounded
// Object slots are reserved in the segment file this many at a time.
inline constexpr uint32_t kReserveChunk = 64;
// Region storage: units of 64 KiB, 4 GiB of file space in all.
inline constexpr uint64_t kRegionUnit = uint64_t{64} * 1024;
inline constexpr uint32_t kRegionUnits = 65536;
inline constexpr uint64_t kRegionSpace = kRegionUnit * kRegionUnits;

enum class Kind : uint32_t { kFree = 0, kEvent = 1, kMutex = 2, kSemaphore = 3, kRegion = 4 };

// One bit per process slot.
struct ProcessBits {
  uint64_t words[kMaxProcesses / 64];

  bool Test(uint32_t slot) const { return (words[slot / 64] >> (slot % 64)) & 1; }
  void Set(uint32_t slot) { words[slot / 64] |= uint64_t{1} << (slot % 64); }
  void Clear(uint32_t slot) { words[slot / 64] &= ~(uint64_t{1} << (slot % 64)); }
  bool Empty() const {
    for (uint64_t word : words) {
      if (word != 0) return false;
    }
    return true;
  }
};

struct ProcessSlot {
  uint32_t in_use;
  int32_t pid;
  uint64_t start_time;  // field 22 of /proc/PID/stat: with the pid, names one process for ever
  uint32_t sleepers;    // threads of this process asleep on the segment's futex word
  uint32_t reserved;
};

struct ObjectSlot {
  uint32_t kind;        // Kind; kFree marks a free slot
  uint32_t generation;  // new for every object made in this slot; never 0
  ProcessBits holders;  // processes with a handle or view of this object
  uint32_t name_length; // 0: unnamed
  // Event.
  uint32_t manual_reset;
  uint32_t signalled;
  // Mutex. The owner is a thread of the process in slot owner_process - 1.
  // Semaphore of maximum 1: while its unit is taken, owner_process names the process that took
  // it (0 once that process was reclaimed: abandoned is set then) and recursion is the serial of
  // that take; both cleared but the serial kept when the unit comes back.
  uint32_t owner_process;  // 0: not owned
  int32_t owner_tid;
  uint32_t recursion;
  uint32_t abandoned;      // the last owner ended without releasing it
  // Semaphore.
  int32_t count;
  int32_t maximum;
  // Region: `size` bytes in the storage units region_first .. region_first + region_units - 1.
  // No storage while region_units is 0.
  uint32_t region_first;
  uint32_t region_units;
  uint32_t reserved;
  uint64_t size;
};

struct ObjectName {
  char bytes[kNameCapacity];
};

struct alignas(64) SegmentHeader {
  uint32_t magic;
  uint32_t layout_version;
  uint64_t segment_size;
  pthread_mutex_t lock;  // robust, process-shared
  // Set by the last process, under the lock, before it unlinks the segment's name: a process that
  // opened the segment just before must start again.
  uint32_t closed;
  uint32_t free_hint;    // derived: where the search for a free object slot starts
  uint32_t object_limit; // derived: no object slot at or above it is in use; scans stop there
  // Object slots below this have the file pages under them reserved; only grows. Pages above it
  // are never touched, so a full /dev/shm fails an allocation instead of raising SIGBUS.
  uint32_t reserved_objects;
  alignas(64) std::atomic<uint32_t> futex_word;  // bumped by every change that may end a wait
  std::atomic<uint32_t> sleepers;  // derived: the sum of the process slots' sleepers
};

struct Segment {
  SegmentHeader header;
  ProcessSlot processes[kMaxProcesses];
  uint64_t region_map[kRegionUnits / 64];  // derived: a set bit per storage unit of a live region
  ObjectSlot objects[kMaxObjects];
  uint32_t name_hashes[kMaxObjects];  // derived: 0 for free or unnamed slots
  ObjectName names[kMaxObjects];
};

// Where region storage starts in the segment file.
inline constexpr uint64_t kRegionAreaOffset =
    (sizeof(Segment) + kRegionUnit - 1) / kRegionUnit * kRegionUnit;

static_assert(std::atomic<uint32_t>::is_always_lock_free);

// The hash of a name as kept in name_hashes; never 0.
uint32_t NameHash(std::string_view name);

// Who a process is: its pid and the start time (field 22 of /proc/PID/stat) that tells it from a
// later process of the same pid; and its state (field 3). False with errno when /proc cannot say.
bool ReadProcessStat(pid_t pid, uint64_t* start_time, char* state);
// Whether the process `pid` that started at `start_time` (0: known by its pid alone) still runs.
bool ProcessRuns(pid_t pid, uint64_t start_time);

// Bit maps of `total` bits. FindClearRun finds the lowest run of `count` (>= 1) clear bits and
// answers its first bit; false when there is none.
bool FindClearRun(const uint64_t* map, uint32_t total, uint32_t count, uint32_t* first);
void SetBitRun(uint64_t* map, uint32_t first, uint32_t count, bool value);

// Storage units a region of `size` bytes takes; 0 when it can never fit.
uint32_t RegionUnitsFor(uint64_t size);

// Reserves the pages of `length` bytes at `offset` of a file whose size covers them, so that a
// full /dev/shm fails here and not later with SIGBUS on a write into a mapping. 0 or an errno
// value; where the file system cannot reserve, the pages come on first touch.
int ReserveFileRange(int fd, uint64_t offset, uint64_t length);

// Gives the pages of a file range back: the range reads as zeros afterwards. 0 or an errno value.
int ReleaseFileRange(int fd, uint64_t offset, uint64_t length);

// Reserves the pages of the three object arrays of `segment` (mapped from `fd`) for the slots
// from .. to - 1. 0 or an errno value.
int ReserveObjectPages(int fd, const Segment* segment, uint32_t from, uint32_t to);

// The last-error number for an errno value.
uint32_t ErrorFromErrno(int err);

// The segment's file name in /dev/shm for the current environment.
std::string NamespaceFileName();

// A mapped namespace segment of this process: attached to one process slot. Every method whose
// name does not say otherwise requires the segment lock (Lock()).
class Namespace {
 public:
  // Opens or (when `create`) makes the segment named for the current environment, and claims a
  // process slot. Null with the last error set on failure; with !create and no segment,
  // kErrorFileNotFound.
  static Namespace* Attach(bool create);
  // Gives up the process slot (every handle of this process, and the mutexes its threads own);
  // the last process removes the segment. Unmaps and closes the file unless `keep_mapped` (for
  // exit, when other threads may still be inside a wait).
  void Detach(bool keep_mapped);

  // The robust lock. A previous holder that died leaves state half-changed: Lock repairs it
  // before answering. False (last error set) when the lock is unusable.
  bool Lock();
  // Unlocks, then wakes the sleepers when a change was noted.
  void Unlock();
  // Bumps the futex word: waiters re-check after the lock is given up.
  void NoteChange();

  Segment* segment() const { return segment_; }
  uint32_t my_slot() const { return my_slot_; }
  // False once this process has left (at exit, while other threads may still be in a wait).
  bool attached() const { return my_slot_ < kMaxProcesses; }
  ObjectSlot& object(uint32_t index) const { return segment_->objects[index]; }
  // Every object slot in use lies below this.
  uint32_t ObjectLimit() const;

  // Finds a live named object; the holders that died are reclaimed first, so that what they
  // left is never seen. kMaxObjects when there is none.
  uint32_t FindByName(std::string_view name);
  // A free object slot, initialised to `kind` with this process as its only holder and `kind`
  // set last. kMaxObjects when the table is full even after dead processes are reclaimed.
  uint32_t AllocateObject(Kind kind, std::string_view name);
  // Frees the slot: gives its region storage back and clears it.
  void FreeObject(uint32_t index);
  // Removes this process from the holders of `index`; frees the object when none is left.
  void DropHolder(uint32_t index);
  // Gives region `index` (made by AllocateObject, its size set) zero-filled storage with its
  // pages reserved: kErrorSuccess, or the last error (kErrorNotEnoughMemory when no space of
  // that size is free, even after dead processes are reclaimed, or the pages cannot be had).
  uint32_t AllocateRegionStorage(uint32_t index);
  // Where the storage of region `index` starts in the segment file.
  uint64_t RegionOffset(uint32_t index) const;
  // Unlocked: the segment file, for mapping region storage; open while attached.
  int fd() const { return fd_; }

  // Mutex ownership by the calling thread.
  bool OwnedByCaller(const ObjectSlot& object) const;
  void TakeMutex(ObjectSlot& object);
  // Abandons every mutex that thread `tid` of process slot `slot` owns.
  void AbandonMutexesOf(uint32_t slot, int32_t tid);
  // When the owner of `object` (a mutex owned by another thread) has ended: reclaims it (the
  // whole process, or the thread's mutexes) and answers true.
  bool ReclaimDeadOwner(const ObjectSlot& object);
  // Records the calling process as the taker of semaphore `object`'s unit, with a new serial.
  void NoteSemaphoreTake(ObjectSlot& object) const {
    object.recursion = object.recursion + 1 == 0 ? 1 : object.recursion + 1;
    object.abandoned = 0;
    object.owner_process = my_slot_ + 1;
  }
  // Whether the process that took the unit of semaphore `object` has ended (reclaiming it).
  bool SemaphoreTakerEnded(ObjectSlot& object);

  // Threads of this process asleep on the futex word.
  void AddSleeper();
  void RemoveSleeper();

  // Unlocked: the futex word's address, stable while the segment is mapped.
  std::atomic<uint32_t>* futex_word() const { return &segment_->header.futex_word; }

 private:
  Namespace() = default;
  bool ProcessAlive(uint32_t slot);
  void ReclaimProcess(uint32_t slot);
  void ReclaimDeadProcesses();
  void Repair();
  void RebuildRegionMap();
  bool ClaimProcessSlot();

  int fd_ = -1;  // the segment file: object table pages and region storage
  Segment* segment_ = nullptr;
  std::string path_;
  std::string file_name_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  uint32_t my_slot_ = 0;
  pid_t pid_ = 0;
  uint64_t start_time_ = 0;
  bool wake_pending_ = false;
  bool lock_unrecoverable_ = false;  // the last Lock() found the lock beyond repair
};

// Wakes every thread asleep on `word` (a shared futex).
void WakeAll(std::atomic<uint32_t>* word);
// Sleeps while *word == expected, at most `timeout_ms` (kInfinite: no limit).
void SleepOn(std::atomic<uint32_t>* word, uint32_t expected, uint32_t timeout_ms);

// The calling thread's id, cached per thread (CachedTid is cleared in a forked child).
pid_t CurrentTid();
pid_t& CachedTid();

// Marks the calling thread as a possible mutex owner, so that its end abandons what it owns.
void NoteThreadOwnsMutexes();

}  // namespace platform::internal::kobj

#endif  // OVALIN_PLATFORM_SRC_KOBJ_SEGMENT_H_
