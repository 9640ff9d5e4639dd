/*
 * Answers questions about one decoded item: its identifiers and service URL, its description
 * texts, its info record with state, expiry and permission flags, and its menus and schedules with
 * their action references resolved. QB7ItemData wraps a QB7DecodedHeader that Open fills. Every
 * query checks is_open and then reads records from it, so Open must succeed first. RefLists turns
 * the pooled action-reference chains into plain lists of action numbers. The free functions at the
 * end open a temporary item to answer a single question.
 */
#include "store/item_data.h"

#include <new>
#include <unordered_map>

#include "platform/clock.h"

namespace qb7data {

bool IsEmptyIdentifier(std::string_view identifier) {
  // Compares exactly kIdentifierSize bytes, so a view of any other length never matches.
  return identifier == std::string_view(kEmptyIdentifier, kIdentifierSize);
}

// Only whole seconds are kept; the nanosecond part of the conversion is dropped.
int64_t CurrentUnixTime() {
  int64_t seconds = 0;
  int64_t nanoseconds = 0;
  platform::UnixFromFileTime(platform::CurrentFileTime(), &seconds, &nanoseconds);
  return seconds;
}

// Linear search in which the first entry with a duplicate number wins. The pointer stays valid
// only while the vector is left unchanged.
const MenuEntry* Definitions::FindMenu(uint16_t number) const {
  for (const MenuEntry& m : menus) {
    if (m.number == number) return &m;
  }
  return nullptr;
}

const ActionRecord* Definitions::FindAction(uint16_t number) const {
  for (const ActionRecord& a : actions) {
    if (a.number == number) return &a;
  }
  return nullptr;
}

const Schedule* Definitions::FindSchedule(uint16_t number) const {
  for (const Schedule& s : schedules) {
    if (s.number == number) return &s;
  }
  return nullptr;
}

bool QB7ItemData::Open(const CQB7Data& data) { return header_.Decode(data); }

bool QB7ItemData::Open(const uint8_t* blob, size_t length) {
  return header_.Decode(blob, length);
}

bool QB7ItemData::GetPropertyRecord(PropertyRecord* record) {
  *record = {};
  DescriptionRecord description;
  if (!is_open() || !ReadDescriptionRecord(&header_, &description)) return false;
  // The identifiers sit back to back in the raw item header record, kIdentifierSize bytes each.
  const uint8_t* ids = header_.item_header_record().data() + kIdentifiersOffset;
  bool printable = true;
  for (size_t i = 0; i < kIdentifierCount * kIdentifierSize; ++i) {
    // Every byte must be visible ASCII, space excluded. One bad byte clears has_identifiers for
    // all identifiers, although their bytes are still copied.
    if (ids[i] < 0x21 || ids[i] > 0x7E) printable = false;
  }
  try {
    for (size_t i = 0; i < kIdentifierCount; ++i) {
      record->identifiers[i].assign(reinterpret_cast<const char*>(ids) + i * kIdentifierSize,
                                    kIdentifierSize);
    }
    record->has_identifiers = printable;
    // A zero trunk number means there is no URL. A failed read leaves has_service_url false
    // without failing the whole call.
    record->has_service_url =
        description.service_url_text != 0 &&
        ReadTextCp932(&header_, description.service_url_text, kTextLimit, &record->service_url);
  } catch (const std::bad_alloc&) {
    *record = {};
    return false;
  }
  return true;
}

// True only when the identifiers are printable and the first one differs from the empty
// identifier.
bool QB7ItemData::CarriesFirstIdentifier() {
  PropertyRecord record;
  return GetPropertyRecord(&record) && record.has_identifiers &&
         !IsEmptyIdentifier(record.identifiers[0]);
}

// The member pointer picks which text trunk to read. A failure and a zero trunk number both give
// an empty string, so callers cannot tell them apart.
std::string QB7ItemData::DescriptionText(uint16_t DescriptionRecord::*field) {
  DescriptionRecord description;
  std::string text;
  if (!is_open() || !ReadDescriptionRecord(&header_, &description)) return text;
  if (!ReadTextCp932(&header_, description.*field, kTextLimit, &text)) text.clear();
  return text;
}

std::string QB7ItemData::ServiceUrl() {
  return DescriptionText(&DescriptionRecord::service_url_text);
}
std::string QB7ItemData::Title() { return DescriptionText(&DescriptionRecord::title_text); }
std::string QB7ItemData::PictureUrl() {
  return DescriptionText(&DescriptionRecord::picture_url_text);
}
std::string QB7ItemData::Category() { return DescriptionText(&DescriptionRecord::category_text); }
std::string QB7ItemData::KeywordText() {
  return DescriptionText(&DescriptionRecord::keywords_text);
}

bool QB7ItemData::GetInfo(InfoRecord* info) {
  if (!is_open()) {
    *info = {};
    return false;
  }
  return ReadInfoRecord(&header_, info);
}

// An unreadable info record counts as not expired. With expiry 1000, a now of 1000 is already
// expired. An expiry of 0 sets no time limit, so only the state decides.
bool QB7ItemData::Expired(int64_t now) {
  InfoRecord info;
  if (!GetInfo(&info)) return false;
  return info.state == kStateExpired || (info.expiry != 0 && now >= int64_t{info.expiry});
}

bool QB7ItemData::UpdateNeeded() {
  InfoRecord info;
  return GetInfo(&info) && info.state == kStateUpdateNeeded;
}

// Saving is allowed when there is no readable info record; otherwise the no-save flag bit decides.
bool QB7ItemData::SavingAllowed() {
  InfoRecord info;
  return !GetInfo(&info) || (info.flags & kInfoFlagNoSave) == 0;
}

// Same rule as SavingAllowed, using the no-update bit.
bool QB7ItemData::UpdatingAllowed() {
  InfoRecord info;
  return !GetInfo(&info) || (info.flags & kInfoFlagNoUpdate) == 0;
}

// Expired returns false when the info record cannot be read, so an item without one can still pass
// here.
bool QB7ItemData::MayBeUsed(int64_t now) {
  return is_open() && CarriesFirstIdentifier() && !Expired(now);
}

namespace {

// More resolved references than any item needs: lists that add up to more are damaged data.
constexpr size_t kMaxResolvedRefs = 65535;

// Resolves the reference lists of menus and schedules through the pool of references.
class RefLists {
 public:
  // emplace leaves an existing key alone, which is how the first occurrence keeps its slot.
  explicit RefLists(const std::vector<ActionRefRecord>& refs) : refs_(refs) {
    for (size_t i = 0; i < refs.size(); ++i) index_.emplace(refs[i].number, i);  // first wins
  }

  // A list cannot be longer than the pool, so a longer one loops.
  bool Resolve(uint16_t first, std::vector<uint16_t>* actions) {
    actions->clear();
    size_t steps = 0;
    // A first number of zero gives an empty list and success.
    for (uint16_t number = first; number != 0;) {
      // steps bounds one list by the pool size. resolved_ keeps counting across every Resolve call
      // on this object, so all the lists of one item together stay within kMaxResolvedRefs.
      if (++steps > refs_.size() || ++resolved_ > kMaxResolvedRefs) return false;
      const auto it = index_.find(number);
      // A number missing from the pool fails the whole list.
      if (it == index_.end()) return false;
      const ActionRefRecord& ref = refs_[it->second];
      actions->push_back(ref.action);
      number = ref.next_ref;
    }
    return true;
  }

 private:
  // Refers to the caller's vector, which must outlive this object and stay unchanged while the
  // object is in use.
  const std::vector<ActionRefRecord>& refs_;
  std::unordered_map<uint16_t, size_t> index_;
  size_t resolved_ = 0;
};

}  // namespace

// Every chain must read and every list must resolve; otherwise the call fails and leaves
// definitions empty.
bool QB7ItemData::ReadDefinitions(Definitions* definitions) {
  *definitions = {};
  DescriptionRecord description;
  if (!is_open() || !ReadDescriptionRecord(&header_, &description)) return false;
  try {
    Definitions out;
    std::vector<MenuRecord> menus;
    std::vector<ScheduleRecord> schedules;
    if (!ReadActionRefChain(&header_, description.first_action_ref, &out.refs) ||
        !ReadActionChain(&header_, description.first_action, &out.actions) ||
        !ReadMenuChain(&header_, description.first_menu, &menus) ||
        !ReadScheduleChain(&header_, description.first_schedule, &schedules)) {
      return false;
    }
    // lists refers to out.refs, so out is moved out only after the last Resolve.
    RefLists lists(out.refs);
    for (MenuRecord& m : menus) {
      MenuEntry entry;
      entry.number = m.number;
      entry.caption = std::move(m.caption);
      entry.values = m.values;
      entry.first_ref = m.first_ref;
      if (!lists.Resolve(entry.first_ref, &entry.actions)) return false;
      out.menus.push_back(std::move(entry));
    }
    for (const ScheduleRecord& s : schedules) {
      Schedule schedule;
      schedule.number = s.number;
      schedule.kind = s.kind;
      schedule.value = s.value;
      schedule.value10 = s.value10;
      schedule.first_ref = s.first_ref;
      if (!lists.Resolve(schedule.first_ref, &schedule.actions)) return false;
      out.schedules.push_back(std::move(schedule));
    }
    *definitions = std::move(out);
    return true;
  } catch (const std::bad_alloc&) {
    *definitions = {};
    return false;
  }
}

// Each wrapper decodes the data again into a temporary item, and a failed open gives false.
bool ItemDataMayBeUsed(const CQB7Data& data, int64_t now) {
  QB7ItemData item;
  return item.Open(data) && item.MayBeUsed(now);
}

bool ItemDataExpired(const CQB7Data& data, int64_t now) {
  QB7ItemData item;
  return item.Open(data) && item.Expired(now);
}

bool ItemDataPropertyRecord(const CQB7Data& data, PropertyRecord* record) {
  QB7ItemData item;
  if (!item.Open(data)) {
    *record = {};
    return false;
  }
  return item.GetPropertyRecord(record);
}

}  // namespace qb7data
