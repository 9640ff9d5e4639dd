// Published item contents as buffers that every answer sending them shares: one buffer per
// item version for as long as an answer holds it, counted in the server's memory budget, so that
// many peers fetching one large item at once (and reading it slowly) hold it once.
#ifndef OVALIN_SERVICE_PUBLISHED_ITEMS_H_
#define OVALIN_SERVICE_PUBLISHED_ITEMS_H_

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "memory_budget.h"
#include "store.h"

namespace qb7serv {

class PublishedItems {
 public:
  PublishedItems(Store* store, MemoryBudget* budget) : store_(store), budget_(budget) {}
  PublishedItems(const PublishedItems&) = delete;
  PublishedItems& operator=(const PublishedItems&) = delete;

  struct Found {
    ItemKind kind = ItemKind::kJpeg;
    bool expired = false;
    std::shared_ptr<const std::string> data;  // null when the budget has no room for it
  };

  // What is published at `path`; nullopt when nothing is. REQUIRES: the caller's lock on the
  // store, which this object shares.
  std::optional<Found> Find(const std::string& path);

  MemoryBudget* budget() const { return budget_; }

 private:
  struct Entry {
    int64_t version = 0;
    std::weak_ptr<const std::string> data;
  };

  Store* store_;
  MemoryBudget* budget_;
  std::map<std::string, Entry> entries_;  // by path; entries nobody holds are swept now and then
};

}  // namespace qb7serv

#endif  // OVALIN_SERVICE_PUBLISHED_ITEMS_H_
