/*
 * Implements the shared reference counting and live-object bookkeeping, plus the string-array and
 * memory-block objects built on it. Constructors register with a LiveObjects counter, Answer hands
 * out interface pointers and raises the count, and Release lowers it and deletes the object at
 * zero, which also unregisters it.
 */
#include "plugin/qb7_objects.h"

#include <cstdlib>
#include <cstring>

namespace qb7 {

bool NameIs(const char* name, const char* expected) {
  return name && expected && std::strcmp(name, expected) == 0;
}

void LiveObjects::Add() {
  std::lock_guard hold(mutex_);
  ++count_;
}

void LiveObjects::Remove() {
  std::lock_guard hold(mutex_);
  --count_;
}

int LiveObjects::Count() const {
  std::lock_guard hold(mutex_);
  return count_;
}

// Pairs with the destructor: each object adds exactly one to its library's count for as long as it
// exists.
RefCounted::RefCounted(Lifetime lifetime, LiveObjects* live) : lifetime_(lifetime), live_(live) {
  if (live_) live_->Add();
}

RefCounted::~RefCounted() {
  if (live_) live_->Remove();
}

void RefCounted::DeleteIfUnreferenced() {
  if (counted() && ref_count_ == 0) delete this;
}

bool RefCounted::Answer(const char* name, QB7Base** out,
                        std::initializer_list<InterfaceName> rows) {
  if (!out) return false;
  *out = nullptr;
  // Rows are tried in order and the first name that matches wins; an uncounted object hands out
  // pointers without counting them.
  for (const InterfaceName& row : rows) {
    if (NameIs(name, row.name)) {
      *out = row.object;
      if (counted()) ++ref_count_;
      return true;
    }
  }
  return false;
}

void RefCounted::Release() {
  if (!counted()) return;
  // An uncounted object ignores Release, so its owner alone ends its life.
  if (--ref_count_ == 0) delete this;
}

}  // namespace qb7

CQB7StringArray::CQB7StringArray(qb7::Lifetime lifetime, qb7::LiveObjects* live)
    : Object(lifetime, live) {}

bool CQB7StringArray::QueryInterface(const char* name, QB7Base** out) {
  return Answer(name, out, {{"QB7StringArray", this}, {"QB7Base", this}});
}

int CQB7StringArray::GetCount() { return static_cast<int>(strings_.size()); }

BOOL CQB7StringArray::SetCount(int count) {
  if (count < 0) return false;
  try {
    strings_.resize(static_cast<size_t>(count));
  } catch (...) {
    return false;
  }
  return true;
}

const char* CQB7StringArray::Get(int index) {
  if (index < 0 || index >= GetCount()) return nullptr;
  return strings_[static_cast<size_t>(index)].c_str();
}

BOOL CQB7StringArray::Set(int index, const char* text) {
  if (index < 0 || index >= GetCount()) return false;
  try {
    strings_[static_cast<size_t>(index)] = text ? text : "";
  } catch (...) {
    return false;
  }
  return true;
}

BOOL CQB7StringArray::Remove(int index) {
  if (index < 0 || index >= GetCount()) return false;
  strings_.erase(strings_.begin() + index);
  return true;
}

BOOL CQB7StringArray::Insert(const char* text, int index) {
  try {
    std::string value = text ? text : "";
    // Any index outside the array appends, so Insert("x", -1) and Insert("x", GetCount()) both add
    // at the end.
    if (index < 0 || index >= GetCount()) {
      strings_.push_back(std::move(value));
    } else {
      strings_.insert(strings_.begin() + index, std::move(value));
    }
  } catch (...) {
    return false;
  }
  return true;
}

CQB7Malloc::CQB7Malloc(qb7::Lifetime lifetime, qb7::LiveObjects* live) : Object(lifetime, live) {}

CQB7Malloc::~CQB7Malloc() { Free(); }

bool CQB7Malloc::QueryInterface(const char* name, QB7Base** out) {
  return Answer(name, out,
                {{"QB7Malloc", this}, {"QB7ProgressCall", &progress_call_}, {"QB7Base", this}});
}

void* CQB7Malloc::Alloc(uint32_t size) {
  // The old block goes first, so a failed allocation leaves no block and size 0 rather than the
  // previous one.
  Free();
  // Never a null answer for size 0, so that "no block" stays distinct from "an empty block".
  void* block = std::malloc(size ? size : 1);
  if (block) {
    data_ = block;
    size_ = size;
  }
  return block;
}

void CQB7Malloc::Free() {
  std::free(data_);
  data_ = nullptr;
  size_ = 0;
}

void* CQB7Malloc::ReAlloc(uint32_t size) {
  // ReAlloc only resizes a block made by Alloc; on failure realloc keeps the old block, so data_
  // and size_ stay as they were.
  if (!data_) return nullptr;
  // realloc(p, 0) would free the block and answer null, which reads as a failure.
  void* block = std::realloc(data_, size ? size : 1);
  if (!block) return nullptr;
  data_ = block;
  size_ = size;
  return block;
}
