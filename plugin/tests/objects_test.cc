/*
 * Tests the qb7 object helpers: CQB7StringArray, CQB7Malloc, reference counting in qb7::Object,
 * qb7::CreateObject, qb7::LiveObjects, QB7Ptr and qb7::NameIs. A counted object starts with 0
 * references. Each successful QueryInterface adds one, each Destroy takes one away, and the last
 * Destroy deletes the object and drops it from its LiveObjects. An uncounted object ignores both
 * and lives by its C++ scope. LiveObjects counts objects that exist, and CanUnloadNow answers
 * whether that count is 0.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "plugin/qb7_objects.h"

namespace {

// Copies the strings out by index, so a whole array can be compared with a single EXPECT_EQ.
std::vector<std::string> Contents(CQB7StringArray& array) {
  std::vector<std::string> out;
  for (int i = 0; i < array.GetCount(); ++i) out.push_back(array.Get(i));
  return out;
}

using Strings = std::vector<std::string>;

// Index i inserts before element i, and any negative index or one at or past the count appends. A
// null pointer stores "". Trace: [b], then [b,d], [a,b,d], [a,b,c,d], then "z" and "" are
// appended.
TEST(StringArrayTest, InsertPlacesBeforeIndexOrAppends) {
  CQB7StringArray array(qb7::Lifetime::kUncounted);
  EXPECT_TRUE(array.Insert("b", -1));
  EXPECT_TRUE(array.Insert("d", 1));  // index == count: past the last string
  EXPECT_TRUE(array.Insert("a", 0));
  EXPECT_TRUE(array.Insert("c", 2));
  EXPECT_TRUE(array.Insert("z", 99));
  EXPECT_TRUE(array.Insert(nullptr, -5));
  EXPECT_EQ(Contents(array), (Strings{"a", "b", "c", "d", "z", ""}));
}

// Every index outside 0..count-1, whether negative, equal to the count or far past it, makes Get
// return null and Set and Remove return false, with the contents left unchanged.
TEST(StringArrayTest, IndexesOutsideTheListAreRefused) {
  CQB7StringArray array(qb7::Lifetime::kUncounted);
  EXPECT_EQ(array.Get(0), nullptr);
  EXPECT_FALSE(array.Set(0, "x"));
  EXPECT_FALSE(array.Remove(0));
  ASSERT_TRUE(array.Insert("one", -1));
  ASSERT_TRUE(array.Insert("two", -1));
  for (int index : {-1, 2, 1000}) {
    EXPECT_EQ(array.Get(index), nullptr) << index;
    EXPECT_FALSE(array.Set(index, "x")) << index;
    EXPECT_FALSE(array.Remove(index)) << index;
  }
  EXPECT_EQ(Contents(array), (Strings{"one", "two"}));
}

// SetCount grows the array with empty strings and shrinks it from the end. A negative count is
// refused and leaves the size as it was. Setting null stores "".
TEST(StringArrayTest, SetRemoveAndResize) {
  CQB7StringArray array(qb7::Lifetime::kUncounted);
  ASSERT_TRUE(array.SetCount(3));
  EXPECT_EQ(Contents(array), (Strings{"", "", ""}));
  EXPECT_TRUE(array.Set(0, "first"));
  EXPECT_TRUE(array.Set(2, "third"));
  EXPECT_TRUE(array.Set(1, nullptr));
  EXPECT_EQ(Contents(array), (Strings{"first", "", "third"}));
  EXPECT_TRUE(array.Remove(1));
  EXPECT_EQ(Contents(array), (Strings{"first", "third"}));
  EXPECT_TRUE(array.SetCount(1));
  EXPECT_EQ(Contents(array), (Strings{"first"}));
  EXPECT_FALSE(array.SetCount(-1));
  EXPECT_EQ(array.GetCount(), 1);
  EXPECT_TRUE(array.SetCount(0));
  EXPECT_EQ(array.GetCount(), 0);
  EXPECT_EQ(array.Get(0), nullptr);
}

TEST(StringArrayTest, AnswersItsNamesOnly) {
  CQB7StringArray array(qb7::Lifetime::kCounted);
  // out starts as a non-null dummy, so each refused query must clear it. A refusal adds no
  // reference.
  QB7Base* out = reinterpret_cast<QB7Base*>(&array);
  const char* const refused[] = {"QB7Malloc", "qb7stringarray", "", nullptr};
  for (const char* name : refused) {
    EXPECT_FALSE(array.QueryInterface(name, &out)) << (name ? name : "(null)");
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(array.ref_count(), 0);
  }
  // A null out pointer is refused before any reference is counted.
  EXPECT_FALSE(array.QueryInterface("QB7Base", nullptr));
  EXPECT_EQ(array.ref_count(), 0);
  QB7Base* base = nullptr;
  QB7Base* typed = nullptr;
  ASSERT_TRUE(array.QueryInterface("QB7Base", &base));
  ASSERT_TRUE(array.QueryInterface("QB7StringArray", &typed));
  EXPECT_EQ(base, typed);
  // Both names return the one QB7StringArray pointer, so either reference is given back through
  // the same Destroy.
  EXPECT_EQ(typed, static_cast<QB7StringArray*>(&array));
  EXPECT_EQ(array.ref_count(), 2);
  // The counts were taken on a local: give them back without reaching 0 twice.
  array.Destroy();
  EXPECT_EQ(array.ref_count(), 1);
}

TEST(RefCountTest, CountedObjectLivesUntilItsLastReference) {
  qb7::LiveObjects live;
  // Allocated with new, because the last Destroy deletes the object. The object joins live when
  // constructed, before any reference exists.
  auto* array = new CQB7StringArray(qb7::Lifetime::kCounted, &live);
  EXPECT_EQ(array->ref_count(), 0);
  EXPECT_EQ(live.Count(), 1);
  QB7Base* first = nullptr;
  QB7Base* second = nullptr;
  ASSERT_TRUE(array->QueryInterface("QB7StringArray", &first));
  ASSERT_TRUE(array->QueryInterface("QB7Base", &second));
  EXPECT_EQ(array->ref_count(), 2);
  second->Destroy();
  EXPECT_EQ(array->ref_count(), 1);
  EXPECT_FALSE(live.CanUnloadNow());
  first->Destroy();
  EXPECT_EQ(live.Count(), 0);
  EXPECT_TRUE(live.CanUnloadNow());
}

// QueryInterface does not count here and Destroy does not delete, so repeated Destroy calls leave
// the array usable. The object leaves live only when its scope ends.
TEST(RefCountTest, UncountedObjectIgnoresReferences) {
  qb7::LiveObjects live;
  {
    CQB7StringArray array(qb7::Lifetime::kUncounted, &live);
    QB7Base* out = nullptr;
    ASSERT_TRUE(array.QueryInterface("QB7StringArray", &out));
    EXPECT_EQ(array.ref_count(), 0);
    out->Destroy();
    out->Destroy();
    EXPECT_EQ(array.ref_count(), 0);
    EXPECT_TRUE(array.Insert("still here", -1));  // not destroyed
    EXPECT_EQ(live.Count(), 1);
  }
  EXPECT_EQ(live.Count(), 0);
}

// With no block, ReAlloc returns null and changes nothing, and Free is harmless.
TEST(MallocTest, ReallocateWithoutABlockDoesNothing) {
  CQB7Malloc block(qb7::Lifetime::kUncounted);
  EXPECT_EQ(block.ReAlloc(32), nullptr);
  EXPECT_EQ(block.GetData(), nullptr);
  EXPECT_EQ(block.GetSize(), 0u);
  block.Free();
  EXPECT_EQ(block.GetSize(), 0u);
}

TEST(MallocTest, AllocateReallocateAndFree) {
  CQB7Malloc block(qb7::Lifetime::kUncounted);
  void* data = block.Alloc(16);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(block.GetData(), data);
  EXPECT_EQ(block.GetSize(), 16u);
  std::memcpy(data, "0123456789abcdef", 16);
  // Growing from 16 to 4096 keeps the first 16 bytes, which the memcmp below checks.
  void* grown = block.ReAlloc(4096);
  ASSERT_NE(grown, nullptr);
  EXPECT_EQ(block.GetData(), grown);
  EXPECT_EQ(block.GetSize(), 4096u);
  EXPECT_EQ(std::memcmp(grown, "0123456789abcdef", 16), 0);
  // A second allocation replaces the block.
  ASSERT_NE(block.Alloc(8), nullptr);
  EXPECT_EQ(block.GetSize(), 8u);
  // Size 0 is an empty block, not a missing one.
  ASSERT_NE(block.ReAlloc(0), nullptr);
  EXPECT_EQ(block.GetSize(), 0u);
  EXPECT_NE(block.GetData(), nullptr);
  block.Free();
  EXPECT_EQ(block.GetData(), nullptr);
  EXPECT_EQ(block.GetSize(), 0u);
  ASSERT_NE(block.Alloc(0), nullptr);
  EXPECT_EQ(block.GetSize(), 0u);
}

// QB7ProgressCall is reached through a separate pointer (progress != whole), yet it shares the
// whole object's count. Its QueryInterface for QB7Base returns the whole object, and its Destroy
// counts down the whole. Three references therefore need three Destroy calls, and only the last
// one deletes.
TEST(MallocTest, ProgressSubObjectActsOnTheOneObject) {
  qb7::LiveObjects live;
  auto* block = new CQB7Malloc(qb7::Lifetime::kCounted, &live);
  QB7Base* whole = nullptr;
  QB7Base* progress = nullptr;
  QB7Base* base = nullptr;
  ASSERT_TRUE(block->QueryInterface("QB7Malloc", &whole));
  ASSERT_TRUE(whole->QueryInterface("QB7ProgressCall", &progress));
  ASSERT_TRUE(progress->QueryInterface("QB7Base", &base));
  EXPECT_NE(progress, whole);
  EXPECT_EQ(base, whole);
  EXPECT_EQ(whole, static_cast<QB7Malloc*>(block));
  EXPECT_EQ(block->ref_count(), 3);
  EXPECT_TRUE(static_cast<QB7ProgressCall*>(progress)->Progress(5, 10));
  EXPECT_TRUE(static_cast<QB7ProgressCall*>(progress)->Progress(0, 0));
  QB7Base* none = nullptr;
  EXPECT_FALSE(progress->QueryInterface("QB7StringArray", &none));
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(block->ref_count(), 3);
  // Giving up a reference through the sub-object counts on the whole object.
  progress->Destroy();
  base->Destroy();
  EXPECT_EQ(live.Count(), 1);
  whole->Destroy();
  EXPECT_EQ(live.Count(), 0);
}

// A class that refuses every name but its own, and may fail while it is built.
class Probe : public qb7::Object<QB7Base> {
 public:
  // Throwing from the constructor lets the tests reach CreateObject's failure path after
  // construction has begun.
  Probe(qb7::Lifetime lifetime, qb7::LiveObjects* live, bool fail) : Object(lifetime, live) {
    if (fail) throw std::runtime_error("cannot build");
  }
  bool QueryInterface(const char* name, QB7Base** out) override {
    return Answer(name, out, {{"Probe", this}});
  }
};

TEST(CreateObjectTest, HandsOutTheFirstReference) {
  qb7::LiveObjects live;
  QB7Base* out = nullptr;
  ASSERT_EQ(qb7::CreateObject<Probe>("Probe", &out, &live, false), 0);
  ASSERT_NE(out, nullptr);
  // CreateObject hands out the first reference, so one Destroy deletes the object.
  EXPECT_EQ(static_cast<Probe*>(out)->ref_count(), 1);
  out->Destroy();
  EXPECT_EQ(live.Count(), 0);
}

TEST(CreateObjectTest, FailuresLeaveNoObject) {
  qb7::LiveObjects live;
  QB7Base* out = reinterpret_cast<QB7Base*>(&live);
  // Names are case-sensitive: "probe" is an unknown class (-2). A throwing constructor or a null
  // out gives -1. In every case out ends null and live stays at 0.
  EXPECT_EQ(qb7::CreateObject<Probe>("probe", &out, &live, false), -2);  // names are exact
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(live.Count(), 0);
  EXPECT_EQ(qb7::CreateObject<Probe>("Probe", &out, &live, true), -1);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(qb7::CreateObject<Probe>("Probe", nullptr, &live, false), -1);
  EXPECT_EQ(live.Count(), 0);
}

TEST(LiveObjectsTest, CountsAcrossThreads) {
  qb7::LiveObjects live;
  std::vector<std::thread> threads;
  // Four threads each build and destroy 10000 arrays on the shared LiveObjects, then Add once. A
  // final count of exactly 4 shows that the concurrent updates were not lost.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&live] {
      for (int i = 0; i < 10000; ++i) {
        CQB7StringArray array(qb7::Lifetime::kUncounted, &live);
      }
      live.Add();
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(live.Count(), 4);
  EXPECT_FALSE(live.CanUnloadNow());
  for (int t = 0; t < 4; ++t) live.Remove();
  EXPECT_TRUE(live.CanUnloadNow());
}

TEST(RefTest, HoldsOneReference) {
  qb7::LiveObjects live;
  {
    // An empty holder tests false. After a move the source is empty, release hands out the pointer
    // without Destroy, and reset adopts a pointer without adding a reference.
    QB7Ptr<QB7StringArray> held;
    EXPECT_FALSE(held);
    auto* array = new CQB7StringArray(qb7::Lifetime::kCounted, &live);
    ASSERT_TRUE(array->QueryInterface("QB7StringArray", reinterpret_cast<QB7Base**>(held.out())));
    EXPECT_TRUE(held->Insert("x", -1));
    QB7Ptr<QB7StringArray> moved(std::move(held));
    EXPECT_FALSE(held);
    EXPECT_EQ(moved->GetCount(), 1);
    EXPECT_EQ(live.Count(), 1);
    QB7StringArray* raw = moved.release();
    EXPECT_FALSE(moved);
    held.reset(raw);
    EXPECT_EQ(live.Count(), 1);
    // out() releases the held reference before handing back its slot. This is the last reference,
    // so the array is deleted.
    held.out();  // gives the reference up
    EXPECT_EQ(live.Count(), 0);
    held.reset(new CQB7StringArray(qb7::Lifetime::kCounted, &live));
    // The holder owns the reference that QueryInterface counts.
    QB7Base* extra = nullptr;
    ASSERT_TRUE(held->QueryInterface("QB7Base", &extra));
  }
  EXPECT_EQ(live.Count(), 0);
}

// NameIs is an exact comparison: case and trailing spaces count, and a null on either side is
// never a match.
TEST(NameIsTest, ExactAndNullSafe) {
  EXPECT_TRUE(qb7::NameIs("QB7Picture", "QB7Picture"));
  EXPECT_FALSE(qb7::NameIs("QB7picture", "QB7Picture"));
  EXPECT_FALSE(qb7::NameIs("QB7Picture ", "QB7Picture"));
  EXPECT_FALSE(qb7::NameIs(nullptr, "QB7Picture"));
  EXPECT_FALSE(qb7::NameIs("QB7Picture", nullptr));
}

}  // namespace
