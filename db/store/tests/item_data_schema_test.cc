// What item data says: the property record, the description texts, the info record's flags,
// state and expiry, and the menus, actions and schedules with their reference lists.
#include "store/item_data.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "item_data_test_support.h"
#include "platform/text.h"

namespace {

using itemtest::Blob;
using itemtest::Bytes;
using itemtest::FullItem;
using itemtest::Id;
using namespace qb7data;

// Opens straight from the bytes, without a loaded CQB7Data.
bool Open(QB7ItemData* item, const Bytes& blob) { return item->Open(blob.data(), blob.size()); }

// The data is heap-held so that a case can keep a const reference to it while item objects use it.
std::unique_ptr<CQB7Data> Loaded(const Bytes& blob) {
  auto data = std::make_unique<CQB7Data>();
  EXPECT_EQ(data->Load(reinterpret_cast<const char*>(blob.data()), blob.size()), 1);
  return data;
}

TEST(ItemDataSchema, TheDescriptionTextsComeBackAsCp932) {
  const qb7writer::ItemFields fields = FullItem();
  QB7ItemData item;
  ASSERT_TRUE(Open(&item, Blob(fields)));
  // The URLs are ASCII and come back as written, while the title, category and keywords are
  // converted to CP932. Keywords are joined with '|'.
  EXPECT_EQ(item.ServiceUrl(), fields.service_url);
  EXPECT_EQ(item.Title(), platform::Cp932(u8"天気予報 (東京)"));
  EXPECT_EQ(item.PictureUrl(), fields.picture_url);
  EXPECT_EQ(item.Category(), platform::Cp932(u8"ニュース"));
  EXPECT_EQ(item.KeywordText(), "weather|" + platform::Cp932(u8"天気") + "|tokyo");

  qb7writer::ItemFields bare = fields;
  bare.title.clear();
  bare.keywords.clear();
  QB7ItemData other;
  ASSERT_TRUE(Open(&other, Blob(bare)));
  EXPECT_EQ(other.Title(), "");
  EXPECT_EQ(other.KeywordText(), "");
  // Clearing the title and keywords empties only those texts, and the category is unaffected.
  EXPECT_EQ(other.Category(), platform::Cp932(u8"ニュース"));

  QB7ItemData closed;
  EXPECT_EQ(closed.Title(), "");
  // A default item answers with empty texts, and opening an empty CQB7Data fails.
  EXPECT_FALSE(closed.Open(CQB7Data()));
}

TEST(ItemDataSchema, ThePropertyRecordHoldsIdentifiersAndTheServiceUrl) {
  qb7writer::ItemFields fields = FullItem();
  PropertyRecord record;
  ASSERT_TRUE(ItemDataPropertyRecord(*Loaded(Blob(fields)), &record));
  EXPECT_TRUE(record.has_identifiers);
  EXPECT_EQ(record.identifiers[0], fields.identifiers[0]);
  EXPECT_EQ(record.identifiers[1], fields.identifiers[1]);
  EXPECT_TRUE(IsEmptyIdentifier(record.identifiers[2]));
  EXPECT_FALSE(IsEmptyIdentifier(record.identifiers[0]));
  EXPECT_TRUE(record.has_service_url);
  EXPECT_EQ(record.service_url, fields.service_url);

  fields.service_url.clear();
  // A space at position 5 makes the identifier non-printable, so has_identifiers turns false for
  // the whole record.
  fields.identifiers[1][5] = ' ';  // not printable: the record lacks identifiers
  ASSERT_TRUE(ItemDataPropertyRecord(*Loaded(Blob(fields)), &record));
  EXPECT_FALSE(record.has_identifiers);
  EXPECT_FALSE(record.has_service_url);

  fields.has_description = false;
  // Without a description there is no property record, so the call fails instead of returning an
  // empty record.
  EXPECT_FALSE(ItemDataPropertyRecord(*Loaded(Blob(fields)), &record)) << "no record";
  EXPECT_FALSE(ItemDataPropertyRecord(CQB7Data(), &record));
}

TEST(ItemDataSchema, UseExpiryAndUpdateFollowTheInfoRecord) {
  // A fixed clock, so expiry can be set one second before, or exactly at, now.
  const int64_t now = 1700000000;
  struct Case {
    const char* what;
    std::function<void(qb7writer::ItemFields*)> change;
    bool may_be_used;
    bool expired;
    bool update_needed;
    bool saving;
    bool updating;
  };
  // An expiry equal to now already counts as expired, and 0 means never. FullItem's flags allow
  // updating but not saving, and flags 0 allow both. Without an info record, the item may be used,
  // saved and updated. An empty first identifier or a missing description makes it unusable
  // without counting as expired.
  const std::vector<Case> cases = {
      {"as made", [](qb7writer::ItemFields*) {}, true, false, false, false, true},
      {"never expires", [](qb7writer::ItemFields* s) { s->info.expiry = 0; }, true, false, false,
       false, true},
      {"expired a second ago", [&](qb7writer::ItemFields* s) { s->info.expiry = now - 1; }, false,
       true, false, false, true},
      {"expires now", [&](qb7writer::ItemFields* s) { s->info.expiry = now; }, false, true, false,
       false, true},
      {"declared expired", [](qb7writer::ItemFields* s) { s->info.state = kStateExpired; }, false,
       true, false, false, true},
      {"update needed", [](qb7writer::ItemFields* s) { s->info.state = kStateUpdateNeeded; }, true,
       false, true, false, true},
      {"all allowed", [](qb7writer::ItemFields* s) { s->info.flags = 0; }, true, false, false, true,
       true},
      {"updating off", [](qb7writer::ItemFields* s) { s->info.flags = kInfoFlagNoUpdate; }, true,
       false, false, true, false},
      {"no info record", [](qb7writer::ItemFields* s) { s->has_info = false; }, true, false, false,
       true, true},
      {"empty first identifier", [](qb7writer::ItemFields* s) { s->identifiers[0] = Id('0'); },
       false, false, false, false, true},
      {"no description", [](qb7writer::ItemFields* s) { s->has_description = false; }, false, false,
       false, false, true},
  };
  for (const Case& c : cases) {
    qb7writer::ItemFields fields = FullItem();
    c.change(&fields);
    const std::unique_ptr<CQB7Data> loaded = Loaded(Blob(fields));
    const CQB7Data& data = *loaded;
    QB7ItemData item;
    ASSERT_TRUE(item.Open(data)) << c.what;
    EXPECT_EQ(item.MayBeUsed(now), c.may_be_used) << c.what;
    // The member and the free function must agree on the same data in each case.
    EXPECT_EQ(ItemDataMayBeUsed(data, now), c.may_be_used) << c.what;
    EXPECT_EQ(item.Expired(now), c.expired) << c.what;
    EXPECT_EQ(ItemDataExpired(data, now), c.expired) << c.what;
    EXPECT_EQ(item.UpdateNeeded(), c.update_needed) << c.what;
    EXPECT_EQ(item.SavingAllowed(), c.saving) << c.what;
    EXPECT_EQ(item.UpdatingAllowed(), c.updating) << c.what;
  }
  EXPECT_FALSE(ItemDataMayBeUsed(CQB7Data(), now)) << "nothing loaded";
}

TEST(ItemDataSchema, DefinitionsResolveReferenceListsToActions) {
  QB7ItemData item;
  ASSERT_TRUE(Open(&item, Blob(FullItem())));
  Definitions d;
  ASSERT_TRUE(item.ReadDefinitions(&d));
  ASSERT_EQ(d.actions.size(), 3u);
  EXPECT_EQ(d.actions[0].command, "telop(\"\",\"\"\"quoted\"\" text\")");
  EXPECT_EQ(d.actions[0].cookie, "cookie=1");
  EXPECT_EQ(d.actions[0].note, platform::Cp932(u8"メモ"));
  EXPECT_EQ(d.actions[0].value12, 0x12345678u);
  ASSERT_NE(d.FindAction(7), nullptr);
  EXPECT_EQ(d.FindAction(7)->command, "delete(\"THIS\")");
  // FindAction goes by action number, not by position, so number 5, which no action has, gives
  // null.
  EXPECT_EQ(d.FindAction(5), nullptr);

  ASSERT_EQ(d.menus.size(), 4u);
  const MenuEntry* top = d.FindMenu(1);
  ASSERT_NE(top, nullptr);
  EXPECT_EQ(top->caption, platform::Cp932(u8"更新する"));
  EXPECT_EQ(top->actions, std::vector<uint16_t>({2}));
  EXPECT_EQ(top->values[3], 10);
  const MenuEntry* child = d.FindMenu(3);
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(child->parent(), 2);
  EXPECT_EQ(child->actions, std::vector<uint16_t>({1, 7}));
  EXPECT_EQ(d.FindMenu(2)->state(), kMenuGreyed);
  EXPECT_TRUE(d.FindMenu(2)->actions.empty());
  EXPECT_EQ(d.FindMenu(4)->state(), kMenuSeparator);
  EXPECT_TRUE(d.FindMenu(1)->FitsThisSystem());
  EXPECT_FALSE(d.FindMenu(4)->FitsThisSystem()) << "platform code 3 is not this system";

  ASSERT_EQ(d.schedules.size(), 2u);
  EXPECT_EQ(d.schedules[0].kind, 131);
  EXPECT_EQ(d.schedules[0].value, -3600);
  EXPECT_EQ(d.schedules[0].actions, std::vector<uint16_t>({1, 2}));
  EXPECT_EQ(d.FindSchedule(2)->kind, 128);
  EXPECT_EQ(d.FindSchedule(3), nullptr);
  // The menus and schedules share one pool of action references.
  EXPECT_EQ(d.refs.size(), 5u);  // 1 + 2 for menus, 2 for the first schedule
}

TEST(ItemDataSchema, DamagedReferenceListsFailTheDefinitions) {
  // A reference list that names a reference the pool lacks, and one that loops.
  for (uint16_t bad_next : {uint16_t{9}, uint16_t{1}}) {
    qb7writer::BlobBuilder builder;
    auto& record = builder.item_header_record();
    Bytes ref(kActionRefRecordSize, 0);
    // The reference record is number 1 and names action 1. Its next field is set to 9, a reference
    // the pool lacks, or to 1, itself, which forms a loop.
    ref[1] = 1;  // number 1
    ref[3] = 1;  // action 1
    ref[5] = uint8_t(bad_next);
    const uint16_t ref_trunk = builder.Add(kTypeActionRef, ref, kCipherPlain);
    Bytes schedule(kScheduleRecordSize, 0);
    // The schedule's first reference is 1, so reading the schedule walks the broken list.
    schedule[kScheduleFirstRefOffset + 1] = 1;
    const uint16_t schedule_trunk = builder.Add(kTypeSchedule, schedule, kCipherPlain);
    Bytes description(kDescriptionRecordSize, 0);
    description[kDescScheduleTrunk + 1] = uint8_t(schedule_trunk);
    description[kDescActionRefTrunk + 1] = uint8_t(ref_trunk);
    const uint16_t description_trunk = builder.Add(kTypeDescription, description, kCipherPlain);
    // The item header record points at the description, which in turn names the schedule and
    // reference trunks.
    record[kDescriptionTrunkOffset + 1] = uint8_t(description_trunk);
    Bytes blob;
    std::string error;
    ASSERT_TRUE(builder.Build(kCipherPlain, &blob, &error)) << error;
    QB7ItemData item;
    ASSERT_TRUE(Open(&item, blob));
    Definitions d;
    EXPECT_FALSE(item.ReadDefinitions(&d)) << bad_next;
    // A failed read must not leave the schedules it read partway through.
    EXPECT_TRUE(d.schedules.empty());
  }
}

}  // namespace
