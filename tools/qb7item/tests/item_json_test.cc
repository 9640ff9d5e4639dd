// The readable form of item data: JSON read into a description, written as a blob, printed back
// and read again gives the same item; bad descriptions are refused with a reason.
#include "item_json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/text.h"
#include "store/item_data.h"

namespace {

using nlohmann::ordered_json;

const char kDescription[] = R"json({
  "identifiers": ["0123456789abcdef0123456789abcdef", "00000000000000000000000000000002"],
  "title": "天気予報",
  "service_url": "http://127.0.0.1:8080/qb7serv/1",
  "picture_url": "http://127.0.0.1:8080/1.jpg",
  "category": "ニュース",
  "keywords": ["a", "天気", "b"],
  "info": {"state": "update-needed", "no_save": true, "flags": 64, "expiry": 4102444800,
           "value78": 9, "bytes": "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"},
  "actions": [{"number": 3, "command": "mail(\"a@127.0.0.1\")", "cookie": "c", "note": "メモ",
               "value2": 2, "value4": 4, "value12": 4000000000}],
  "menus": [{"number": 1, "caption": "メール", "state": "greyed", "platform": 0,
             "extra": [1, 2, 3], "actions": [3, 3]},
            {"number": 2, "caption": "", "parent": 1, "state": 7, "platform": 1}],
  "schedules": [{"number": 5, "kind": 129, "value": -30, "value10": 1, "actions": [3]}],
  "ciphers": {"header": 2, "trunks": 3}
})json";

// ordered_json::parse throws on malformed text instead of returning false, so every test here
// feeds well-formed JSON and only ItemFromJson's own refusals come back through the return value
// and error.
bool Parse(const std::string& text, qb7writer::ItemFields* item, qb7writer::WriteOptions* options,
           std::string* error) {
  return qb7item::ItemFromJson(ordered_json::parse(text), item, options, error);
}

TEST(ItemJson, ADescriptionSurvivesBlobAndPrint) {
  qb7writer::ItemFields item;
  qb7writer::WriteOptions options;
  std::string error;
  // Both spellings of a menu state are tried: "greyed" is a name and 7 is a bare number. Only two
  // of three identifiers are given, so the third is expected to come back filled.
  ASSERT_TRUE(Parse(kDescription, &item, &options, &error)) << error;
  EXPECT_EQ(options.header_cipher, 2);
  EXPECT_EQ(options.trunk_cipher, 3);
  EXPECT_EQ(item.title, platform::Cp932(u8"天気予報"));
  // An identifier left out is filled with 32 '0' characters, not left as an empty string.
  EXPECT_EQ(item.identifiers[2], std::string(32, '0')) << "missing identifiers are empty";
  // Keywords are converted to CP932 one by one and joined with '|'. That is why a keyword
  // containing '|' is refused in the bad-description cases.
  EXPECT_EQ(item.keywords, "a|" + platform::Cp932(u8"天気") + "|b");
  // "no_save": true is merged into the numeric flags rather than kept apart, so 64 becomes 64 |
  // kInfoFlagNoSave.
  EXPECT_EQ(item.info.flags, 64 | qb7data::kInfoFlagNoSave);
  EXPECT_EQ(item.info.state, qb7data::kStateUpdateNeeded);
  EXPECT_EQ(item.info.bytes[1], 0x11);
  EXPECT_EQ(item.menus[1].state, 7);

  std::vector<uint8_t> blob;
  ASSERT_TRUE(qb7writer::WriteItemData(item, options, &blob, &error)) << error;
  ordered_json printed;
  // The same fixed time value is passed to every print of this item, so the derived "status" block
  // can be compared between the two prints.
  ASSERT_TRUE(qb7item::BlobToJson(blob.data(), blob.size(), 1700000000, &printed, &error)) << error;
  EXPECT_EQ(printed["title"], "天気予報");
  EXPECT_EQ(printed["info"]["state"], "update-needed");
  // A state with a name prints as that name, while 7 has none and prints as the number it was
  // given.
  EXPECT_EQ(printed["menus"][0]["state"], "greyed");
  EXPECT_EQ(printed["menus"][1]["state"], 7);
  EXPECT_EQ(printed["keywords"], ordered_json({"a", "天気", "b"}));
  EXPECT_EQ(printed["ciphers"]["header"], 2);
  EXPECT_EQ(printed["ciphers"]["trunks"], 3);
  // The status block is derived, not stored. update_needed follows info.state, and saving_allowed
  // is false because of the no-save flag.
  EXPECT_EQ(printed["status"]["may_be_used"], true);
  EXPECT_EQ(printed["status"]["update_needed"], true);
  EXPECT_EQ(printed["status"]["saving_allowed"], false);

  // What was printed reads back into the same blob.
  qb7writer::ItemFields again;
  // Fresh options are used, so the cipher choices must be recovered from the printed "ciphers"
  // object for the blobs to match.
  qb7writer::WriteOptions again_options;
  ASSERT_TRUE(qb7item::ItemFromJson(printed, &again, &again_options, &error)) << error;
  std::vector<uint8_t> blob_again;
  ASSERT_TRUE(qb7writer::WriteItemData(again, again_options, &blob_again, &error)) << error;
  // The round trip must be byte-identical, not merely equal field by field.
  EXPECT_EQ(blob_again, blob);
  ordered_json printed_again;
  ASSERT_TRUE(qb7item::BlobToJson(blob_again.data(), blob_again.size(), 1700000000, &printed_again,
                                  &error));
  EXPECT_EQ(printed_again, printed);
}

// A null info and a false description both mean the record is absent. The test checks that each
// keeps its own spelling when printed.
TEST(ItemJson, NoInfoRecordAndNoDescriptionAreKeptApart) {
  qb7writer::ItemFields item;
  qb7writer::WriteOptions options;
  std::string error;
  ASSERT_TRUE(Parse(R"({"info": null, "description": false})", &item, &options, &error)) << error;
  EXPECT_FALSE(item.has_info);
  EXPECT_FALSE(item.has_description);
  std::vector<uint8_t> blob;
  ASSERT_TRUE(qb7writer::WriteItemData(item, options, &blob, &error)) << error;
  ordered_json printed;
  // Time 0 is enough here: with no info record, may_be_used is expected to be false anyway.
  ASSERT_TRUE(qb7item::BlobToJson(blob.data(), blob.size(), 0, &printed, &error)) << error;
  EXPECT_TRUE(printed["info"].is_null());
  EXPECT_EQ(printed["description"], false);
  EXPECT_EQ(printed["status"]["may_be_used"], false);
}

// Each refusal must name the JSON path of the bad value, down to array indexes. An unknown key is
// named exactly as written.
TEST(ItemJson, BadDescriptionsAreRefusedWithTheirPlace) {
  const struct {
    const char* json;
    const char* place;
  } cases[] = {
      {R"([])", "the description"},
      {R"({"identifiers": ["short"]})", "identifiers[0]"},
      {R"({"identifiers": ["a", "b", "c", "d"]})", "identifiers"},
      {R"({"title": 5})", "title"},
      {R"({"keywords": ["a|b"]})", "keywords[0]"},
      {R"({"keywords": "a"})", "keywords"},
      {R"({"info": {"state": "sleepy"}})", "info.state"},
      {R"({"info": {"expiry": -1}})", "info.expiry"},
      {R"({"info": {"bytes": "00"}})", "info.bytes"},
      {R"({"menus": [{"number": 70000}]})", "menus[0].number"},
      {R"({"menus": [{"extra": [1, 2, 3, 4]}]})", "menus[0].extra"},
      {R"({"schedules": [{"value": 1.5}]})", "schedules[0].value"},
      {R"({"schedules": [{"actions": [-1]}]})", "schedules[0].actions[0]"},
      {R"({"actions": [{"command": "\u00e9\u00e8"}]})", "actions[0].command"},
      {R"({"ciphers": {"header": "des"}})", "ciphers.header"},
      {R"({"titel": "misspelt"})", "titel"},
  };
  // Item, options and error are new for each case, so an earlier failure cannot leave state
  // behind.
  for (const auto& c : cases) {
    qb7writer::ItemFields item;
    qb7writer::WriteOptions options;
    std::string error;
    EXPECT_FALSE(Parse(c.json, &item, &options, &error)) << c.json;
    // This is a substring search, so the place only has to appear somewhere in the message.
    EXPECT_NE(error.find(c.place), std::string::npos) << c.json << " -> " << error;
  }
}

}  // namespace
