#include "published_items.h"

namespace qb7serv {

std::optional<PublishedItems::Found> PublishedItems::Find(const std::string& path) {
  auto it = entries_.find(path);
  std::shared_ptr<const std::string> held;
  if (it != entries_.end()) held = it->second.data.lock();
  // The operator may replace an item at any time (from another process): the version decides
  // whether the buffer still holds it, and the data is read only when it does not.
  std::optional<Item> item = store_->FindItem(path, held ? it->second.version : -1);
  if (!item) return std::nullopt;
  Found found;
  found.kind = item->kind;
  found.expired = item->expired;
  if (held && item->version == it->second.version) {
    found.data = std::move(held);
    return found;
  }
  found.data = budget_->Share(std::move(item->data));
  if (!found.data) return found;
  if (entries_.size() >= 64 && it == entries_.end()) {
    for (auto e = entries_.begin(); e != entries_.end();)
      e = e->second.data.expired() ? entries_.erase(e) : std::next(e);
  }
  entries_[path] = Entry{item->version, found.data};
  return found;
}

}  // namespace qb7serv
