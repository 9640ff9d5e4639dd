/*
 * Holds one tab item in memory: text fields, a picture, timestamps, and two lists (links and
 * schedule times keyed by number), plus a bit mask that records which fields are in use. The link
 * and schedule methods act only when their bit is set in the mask, and return false otherwise. The
 * Encode methods turn each list into one little-endian byte payload, and the Decode methods
 * rebuild the list from it, so the table file can store each list as a single part.
 */
#include "store/qb7_obj.h"

#include <algorithm>
#include <cstring>

#include "byteorder/byte_order.h"

namespace {

// Appends the value as four little-endian bytes; for example, 258 becomes 02 01 00 00.
void AppendU32(std::string* out, uint32_t value) {
  uint8_t bytes[4];
  byte_order::StoreLE32(bytes, value);
  out->append(reinterpret_cast<const char*>(bytes), 4);
}

// Reads four little-endian bytes starting at offset at; each caller checks that four bytes remain
// before calling.
uint32_t LoadU32(std::string_view payload, size_t at) {
  return byte_order::LoadLE32(reinterpret_cast<const uint8_t*>(payload.data()) + at);
}

}  // namespace

// A null text empties the optional rather than storing an empty string; the result is true in both
// cases.
bool CQB7Obj::SetText(std::optional<std::string>* field, const char* text) {
  if (text == nullptr) {
    field->reset();
  } else {
    *field = text;
  }
  return true;
}

// A null path returns 0 and leaves the object as it was. The new mask holds only the path, page
// and status bits, so the link and schedule methods return false until a caller adds their bits.
int CQB7Obj::Init(const char* path, const char* page, Status status) {
  if (path == nullptr) return 0;
  SetText(&path_, path);
  SetText(&page_, page);
  mask_ = kQB7ObjPath | kQB7ObjPage | kQB7ObjStatus;
  picture_.clear();
  pass_.reset();
  update_span_ = 0;
  last_time_ = kQB7NoTime;
  register_time_ = kQB7NoTime;
  index_ = 0;
  status_ = status;
  return 1;
}

// An empty picture gives a null pointer, and size is set to 0.
const uint8_t* CQB7Obj::GetPicture(uint32_t* size) const {
  if (size != nullptr) *size = static_cast<uint32_t>(picture_.size());
  return picture_.empty() ? nullptr : picture_.data();
}

// Null bytes store an empty picture whatever size says.
void CQB7Obj::SetPicture(const void* bytes, uint32_t size) {
  const auto* begin = static_cast<const uint8_t*>(bytes);
  if (begin == nullptr) size = 0;
  picture_.assign(begin, begin + size);
}

bool CQB7Obj::SetPass(const char* text) { return SetText(&pass_, text); }

// A link already present counts as success and is not added again, so entries stay unique.
bool CQB7Obj::AddLink(const char* text) {
  if ((mask_ & kQB7ObjLinks) == 0 || text == nullptr) return false;
  if (IsLink(text)) return true;
  links_.emplace_back(text);
  return true;
}

// Only the first equal entry is erased; once the list is empty its storage is released.
bool CQB7Obj::RemoveLink(const char* text) {
  if ((mask_ & kQB7ObjLinks) == 0 || text == nullptr) return false;
  auto found = std::find(links_.begin(), links_.end(), std::string_view(text));
  if (found == links_.end()) return false;
  links_.erase(found);
  if (links_.empty()) links_.shrink_to_fit();
  return true;
}

bool CQB7Obj::IsLink(const char* text) const {
  if ((mask_ & kQB7ObjLinks) == 0 || text == nullptr) return false;
  return std::find(links_.begin(), links_.end(), std::string_view(text)) != links_.end();
}

// Keys stay unique: an existing key has its time updated in place, otherwise a new pair is
// appended.
bool CQB7Obj::SetScheduleLast(uint32_t key, long time) {
  if ((mask_ & kQB7ObjSchedule) == 0) return false;
  for (auto& pair : schedule_) {
    if (pair.first == key) {
      pair.second = time;
      return true;
    }
  }
  schedule_.emplace_back(key, time);
  return true;
}

bool CQB7Obj::GetScheduleLast(uint32_t key, long* time) const {
  if ((mask_ & kQB7ObjSchedule) == 0) return false;
  for (const auto& pair : schedule_) {
    if (pair.first == key) {
      if (time != nullptr) *time = pair.second;
      return true;
    }
  }
  return false;
}

bool CQB7Obj::RemoveScheduleLast(uint32_t key) {
  if ((mask_ & kQB7ObjSchedule) == 0) return false;
  for (auto it = schedule_.begin(); it != schedule_.end(); ++it) {
    if (it->first == key) {
      schedule_.erase(it);
      if (schedule_.empty()) schedule_.shrink_to_fit();
      return true;
    }
  }
  return false;
}

// Layout is a count, then a length and the bytes for each link; for example, one link "ab" gives
// 01 00 00 00 02 00 00 00 61 62, ten bytes in all.
std::string CQB7Obj::EncodeLinks() const {
  std::string out;
  AppendU32(&out, static_cast<uint32_t>(links_.size()));
  for (const std::string& link : links_) {
    AppendU32(&out, static_cast<uint32_t>(link.size()));
    out += link;
  }
  return out;
}

// After the count, each entry takes eight bytes: the key, then the time, with any negative time
// written as FFFFFFFF.
std::string CQB7Obj::EncodeScheduleLast() const {
  std::string out;
  AppendU32(&out, static_cast<uint32_t>(schedule_.size()));
  for (const auto& [key, time] : schedule_) {
    AppendU32(&out, key);
    AppendU32(&out, time < 0 ? 0xFFFFFFFFu : static_cast<uint32_t>(time));
  }
  return out;
}

// All or nothing: links_ is cleared first and replaced only when every entry fits and no byte is
// left over; otherwise it stays empty. The subtraction payload.size() - at cannot wrap, because at
// never passes the payload size.
void CQB7Obj::DecodeLinks(std::string_view payload) {
  links_.clear();
  if (payload.size() < 4) return;
  const uint32_t count = LoadU32(payload, 0);
  std::vector<std::string> links;
  size_t at = 4;
  for (uint32_t i = 0; i < count; ++i) {
    if (payload.size() - at < 4) return;
    const uint32_t length = LoadU32(payload, at);
    at += 4;
    if (payload.size() - at < length) return;
    links.emplace_back(payload.substr(at, length));
    at += length;
  }
  if (at != payload.size()) return;
  links_ = std::move(links);
}

// Partial by design: whole eight-byte entries are read while the count and the remaining bytes
// allow, entries already read are kept, and any trailing bytes are ignored; FFFFFFFF reads back as
// kQB7NoTime.
void CQB7Obj::DecodeScheduleLast(std::string_view payload) {
  schedule_.clear();
  if (payload.size() < 4) return;
  const uint32_t count = LoadU32(payload, 0);
  size_t at = 4;
  for (uint32_t i = 0; i < count && payload.size() - at >= 8; ++i, at += 8) {
    const uint32_t time = LoadU32(payload, at + 4);
    schedule_.emplace_back(LoadU32(payload, at),
                           time == 0xFFFFFFFFu ? kQB7NoTime : static_cast<long>(time));
  }
}
