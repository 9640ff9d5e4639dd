// CQB7Obj, the in-memory record of one item of a tab, and CQB7MA, one queued menu action. In the
// tab database file an item is a QB7O part holding one part per field, a menu action a QB7M part
// (docs/tab-database.md); CQB7TabFile moves records in and out, governed by the field mask.
#ifndef OVALIN_DB_STORE_QB7_OBJ_H_
#define OVALIN_DB_STORE_QB7_OBJ_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qb7db/qb7db_export.h"

// Field mask bits.
inline constexpr uint32_t kQB7ObjPath = 0x0001;
inline constexpr uint32_t kQB7ObjPage = 0x0002;
inline constexpr uint32_t kQB7ObjLastTime = 0x0004;
inline constexpr uint32_t kQB7ObjPass = 0x0008;
inline constexpr uint32_t kQB7ObjSpan = 0x0010;
inline constexpr uint32_t kQB7ObjPicture = 0x0020;
inline constexpr uint32_t kQB7ObjStatus = 0x0040;
inline constexpr uint32_t kQB7ObjLinks = 0x0080;
inline constexpr uint32_t kQB7ObjLastQB7 = 0x0100;
inline constexpr uint32_t kQB7ObjFlag = 0x0200;
inline constexpr uint32_t kQB7ObjSchedule = 0x0400;
inline constexpr uint32_t kQB7ObjTitle = 0x0800;
inline constexpr uint32_t kQB7ObjRegisterTime = 0x1000;
inline constexpr uint32_t kQB7ObjAll = 0x1FFF;

// A time that was never set (LAST, REGI and schedule-last times). Every other stored value is
// unsigned 32-bit seconds since 1970, so that the field lasts past 2038.
inline constexpr int64_t kQB7NoTime = -1;

// Flag bit 0: updated, and the user has not looked at it yet.
inline constexpr uint32_t kQB7ObjFlagUnseen = 0x0001;

class QB7DB_EXPORT CQB7Obj {
 public:
  enum Status : int32_t {
    kIdle = 0,
    kNew = 1,        // added, waiting for its first download
    kPurpose2 = 2,   // made by a caller for a purpose of its own (a pushed item)
    kMadeByAdd = 3,  // made by an "add" menu action
    kPurpose4 = 4,   // made by an "AddQB7" menu action
    kRefreshing = 5,
    kUpdated6 = 6,   // an update was applied; the next accepted answer refreshes it
  };

  CQB7Obj() = default;

  // 0 when `path` is null. Otherwise sets path and page (null: none), mask path|page|status, the
  // status; clears the picture, the password and the update span, both times to "never", index 0.
  int Init(const char* path, const char* page, Status status);

  uint32_t GetMask() const { return mask_; }
  void SetMask(uint32_t mask) { mask_ = mask; }
  int GetIndex() const { return index_; }
  void SetIndex(int16_t index) { index_ = index; }

  // Null when absent.
  const char* GetPath() const { return Text(path_); }
  const char* GetUrlPag() const { return Text(page_); }
  const char* GetPass() const { return Text(pass_); }
  const char* GetTitle() const { return Text(title_); }
  const char* GetLastQB7() const { return Text(last_qb7_); }

  long GetLastTime() const { return last_time_; }
  long GetRegisterTime() const { return register_time_; }
  void SetLastTime(long time) { last_time_ = time; }
  void SetRegisterTime(long time) { register_time_ = time; }
  uint32_t GetUpdateSpan() const { return update_span_; }
  void SetUpdateSpan(uint32_t span) { update_span_ = span; }
  uint32_t GetFlag() const { return flag_; }
  void SetFlag(uint32_t flag) { flag_ = flag; }
  Status GetStatus() const { return status_; }
  void SetStatus(Status status) { status_ = status; }

  // The picture bytes, or null when there is none.
  const uint8_t* GetPicture(uint32_t* size) const;
  void SetPicture(const void* bytes, uint32_t size);

  // Copies the text; null clears it.
  bool SetPass(const char* text);
  bool SetPath(const char* text) { return SetText(&path_, text); }
  bool SetUrlPag(const char* text) { return SetText(&page_, text); }
  bool SetTitle(const char* text) { return SetText(&title_, text); }
  bool SetLastQB7(const char* text) { return SetText(&last_qb7_, text); }

  // The links: cache URLs that belong to the item. Each needs mask bit kQB7ObjLinks (else false).
  // Entries are equal when their bytes are.
  bool AddLink(const char* text);
  bool RemoveLink(const char* text);
  bool IsLink(const char* text) const;
  const std::vector<std::string>& GetLinks() const { return links_; }

  // The schedule-last list: for each schedule of the item's program (by its number), the time it
  // last fired. Each needs mask bit kQB7ObjSchedule (else false).
  bool SetScheduleLast(uint32_t key, long time);
  bool GetScheduleLast(uint32_t key, long* time) const;
  bool RemoveScheduleLast(uint32_t key);
  const std::vector<std::pair<uint32_t, long>>& GetScheduleLastList() const { return schedule_; }

  // The lists in their stored form (little-endian):
  //   links          count (u32), then count entries { length (u32), bytes }
  //   schedule-last  count (u32), then count pairs { key (u32), time (u32; 0xFFFFFFFF = never) }
  std::string EncodeLinks() const;
  std::string EncodeScheduleLast() const;
  // Links are taken only when the entries fill the payload exactly; otherwise they are empty.
  void DecodeLinks(std::string_view payload);
  // Pairs are taken while they fit in the payload, at most `count` of them.
  void DecodeScheduleLast(std::string_view payload);

  // Raw setters for the record readers.
  void SetPictureBytes(std::vector<uint8_t> bytes) { picture_ = std::move(bytes); }
  void ClearLinks() { links_.clear(); }

 private:
  static const char* Text(const std::optional<std::string>& text) {
    return text ? text->c_str() : nullptr;
  }
  static bool SetText(std::optional<std::string>* field, const char* text);

  uint32_t mask_ = 0;
  int16_t index_ = 0;
  std::optional<std::string> path_;
  std::optional<std::string> page_;
  long last_time_ = kQB7NoTime;
  long register_time_ = kQB7NoTime;
  std::optional<std::string> pass_;
  uint32_t update_span_ = 0;
  std::vector<uint8_t> picture_;
  Status status_ = kIdle;
  std::vector<std::string> links_;
  std::optional<std::string> last_qb7_;
  uint32_t flag_ = 0;
  std::vector<std::pair<uint32_t, long>> schedule_;
  std::optional<std::string> title_;
};

// One queued menu action.
class QB7DB_EXPORT CQB7MA {
 public:
  enum Type : int32_t {
    kNone = -1,
    kNewItem = 1,     // the first action of a newly added item
    kRefresh = 2,     // a refresh of the item
    kMenuCommand = 3,
  };

  uint32_t state = 0;
  std::optional<std::string> path;
  // A menu command's "%d,%d" (menu number, action or schedule reference); a new item's path.
  std::optional<std::string> data;
  Type type = kNone;
  uint32_t flag = 0;
  std::optional<std::string> cookie;
};

#endif  // OVALIN_DB_STORE_QB7_OBJ_H_
