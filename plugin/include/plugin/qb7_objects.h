// Counted objects shared by the libraries of the system, and the small helpers that make a
// plug-in object count its references and its library's live objects correctly.
//
// A plug-in class usually looks like this:
//
//   qb7::LiveObjects g_live_objects;  // read by qb7_can_unloadnow
//
//   class CThing : public qb7::Object<QB7Thing> {
//    public:
//     explicit CThing(qb7::Lifetime lifetime) : Object(lifetime, &g_live_objects) {}
//     bool QueryInterface(const char* name, QB7Base** out) override {
//       return Answer(name, out, {{"QB7Thing", this}, {"QB7Base", this}});
//     }
//     ...
//   };
//
//   int qb7_create_object(const char* class_name, QB7Base** out) {
//     if (qb7::NameIs(class_name, "QB7Thing")) return qb7::CreateObject<CThing>(class_name, out);
//     if (out) *out = nullptr;
//     return -2;
//   }
//   bool qb7_can_unloadnow() { return g_live_objects.CanUnloadNow(); }
#ifndef OVALIN_PLUGIN_QB7_OBJECTS_H_
#define OVALIN_PLUGIN_QB7_OBJECTS_H_

#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "plugin/qb7_interfaces.h"

namespace qb7 {

// Exact, case-sensitive comparison of class and interface names; false when either is null.
bool NameIs(const char* name, const char* expected);

// The number of live objects of one library, raised by every object's constructor and lowered
// by its destructor. Objects may be made and destroyed on several threads, hence the lock.
class LiveObjects {
 public:
  constexpr LiveObjects() = default;
  LiveObjects(const LiveObjects&) = delete;
  LiveObjects& operator=(const LiveObjects&) = delete;

  void Add();
  void Remove();
  int Count() const;
  // The answer of the library's qb7_can_unloadnow: true when no object is alive.
  bool CanUnloadNow() const { return Count() == 0; }

 private:
  mutable std::mutex mutex_;
  int count_ = 0;
};

// How an object is owned. A counted object lives on the heap and destroys itself when its last
// reference is given up; an uncounted one is a member or local of its owner, and QueryInterface
// and Destroy leave its count alone.
enum class Lifetime { kCounted, kUncounted };

// One row of a QueryInterface answer: an interface name and the sub-object handed out for it.
struct InterfaceName {
  const char* name;
  QB7Base* object;
};

// The reference count of one object (not atomic: an object is used by one thread at a time).
// The count starts at 0; QueryInterface adds one for every pointer it hands out, and Destroy
// takes one away and deletes the object when it reaches 0.
class RefCounted {
 public:
  RefCounted(const RefCounted&) = delete;
  RefCounted& operator=(const RefCounted&) = delete;

  int32_t ref_count() const { return ref_count_; }
  bool counted() const { return lifetime_ == Lifetime::kCounted; }

  // Deletes a counted object that never handed out a reference (count 0), such as one whose
  // first QueryInterface was refused. Nothing otherwise.
  void DeleteIfUnreferenced();

 protected:
  // `live`, when given, counts this object among its library's live objects while it exists.
  explicit RefCounted(Lifetime lifetime, LiveObjects* live = nullptr);
  virtual ~RefCounted();

  // The body of QueryInterface: sets *out to null, then to the object of the row whose name
  // equals `name` (exactly), counting the reference. False (count unchanged) when no row matches.
  bool Answer(const char* name, QB7Base** out, std::initializer_list<InterfaceName> rows);
  // The body of Destroy: gives up one reference; deletes the object at 0.
  void Release();

 private:
  const Lifetime lifetime_;
  LiveObjects* const live_;
  int32_t ref_count_ = 0;
};

// A counted implementation of one interface: Destroy is done; QueryInterface is the class's own
// (with Answer). Sub-objects for further interfaces forward QueryInterface and Destroy here.
template <class Interface>
class Object : public Interface, public RefCounted {
 public:
  void Destroy() override { Release(); }

 protected:
  explicit Object(Lifetime lifetime, LiveObjects* live = nullptr) : RefCounted(lifetime, live) {}
};

// The body of qb7_create_object for one class: builds a counted T(Lifetime::kCounted, args...)
// and obtains the caller's first reference through QueryInterface(name, out). 0 on success;
// -2 when the object refuses `name` (it is destroyed again); -1 when memory runs out, building
// the object throws, or `out` is null.
template <class T, class... Args>
int CreateObject(const char* name, QB7Base** out, Args&&... args) {
  if (!out) return -1;
  *out = nullptr;
  T* object = nullptr;
  try {
    object = new T(Lifetime::kCounted, std::forward<Args>(args)...);
  } catch (...) {
    return -1;
  }
  if (object->QueryInterface(name, out)) return 0;
  static_cast<RefCounted*>(object)->DeleteIfUnreferenced();
  return -2;
}

}  // namespace qb7

// An ordered list of text strings. Accepts "QB7StringArray" and "QB7Base".
class CQB7StringArray : public qb7::Object<QB7StringArray> {
 public:
  explicit CQB7StringArray(qb7::Lifetime lifetime, qb7::LiveObjects* live = nullptr);

  bool QueryInterface(const char* name, QB7Base** out) override;
  int GetCount() override;
  BOOL SetCount(int count) override;
  const char* Get(int index) override;
  // A null text stands for the empty string.
  BOOL Set(int index, const char* text) override;
  BOOL Remove(int index) override;
  BOOL Insert(const char* text, int index) override;

  // For the owner: the strings themselves.
  const std::vector<std::string>& strings() const { return strings_; }

 private:
  std::vector<std::string> strings_;
};

// One growable memory block. Accepts "QB7Malloc", "QB7ProgressCall" (a second sub-object that
// always answers go on) and "QB7Base".
class CQB7Malloc : public qb7::Object<QB7Malloc> {
 public:
  explicit CQB7Malloc(qb7::Lifetime lifetime, qb7::LiveObjects* live = nullptr);
  ~CQB7Malloc() override;

  bool QueryInterface(const char* name, QB7Base** out) override;
  void* Alloc(uint32_t size) override;
  void Free() override;
  void* ReAlloc(uint32_t size) override;
  void* GetData() override { return data_; }
  uint32_t GetSize() override { return size_; }

 private:
  class ProgressCall : public QB7ProgressCall {
   public:
    explicit ProgressCall(CQB7Malloc* owner) : owner_(owner) {}
    bool QueryInterface(const char* name, QB7Base** out) override {
      return owner_->QueryInterface(name, out);
    }
    void Destroy() override { owner_->Destroy(); }
    bool Progress(int32_t, int32_t) override { return true; }

   private:
    CQB7Malloc* const owner_;
  };

  ProgressCall progress_call_{this};
  void* data_ = nullptr;
  uint32_t size_ = 0;
};

#endif  // OVALIN_PLUGIN_QB7_OBJECTS_H_
