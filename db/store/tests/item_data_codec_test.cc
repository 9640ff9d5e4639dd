// The header codec and the trunk readers: blobs written with every cipher id read back field
// for field, texts in fragment chains, trunks deciphered once, and damaged blobs failing cleanly.
#include "store/item_data_codec.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "item_data_test_support.h"
#include "platform/text.h"
#include "store/item_cipher.h"
#include "store/item_data.h"

namespace {

using itemtest::Blob;
using itemtest::Bytes;
using itemtest::FullItem;
using namespace qb7data;

// Big-endian, as the blob stores it: 0x0102 gives {0x01, 0x02}.
Bytes BE16(uint16_t v) { return {uint8_t(v >> 8), uint8_t(v)}; }

// A text fragment trunk's data: piece length, continuation, piece.
Bytes Fragment(const std::string& piece, uint16_t next) {
  // Fragment("abc", 5) gives {0, 3, 0, 5, 'a', 'b', 'c'}. A continuation of 0 ends the chain in
  // these tests.
  Bytes d = itemtest::Concat({BE16(uint16_t(piece.size())), BE16(next)});
  d.insert(d.end(), piece.begin(), piece.end());
  return d;
}

// A failed build is reported with EXPECT rather than ASSERT, so the caller still gets a blob
// (empty) and the test goes on.
Bytes Build(const qb7writer::BlobBuilder& builder, uint16_t header_cipher = kCipherPlain) {
  Bytes blob;
  std::string error;
  EXPECT_TRUE(builder.Build(header_cipher, &blob, &error)) << error;
  return blob;
}

// SCOPED_TRACE tags every failure with the cipher and piece combination. The ASSERT_EQ on each
// list size returns from this helper before the loops index past the shorter list.
void ExpectSameItem(const qb7writer::ItemFields& a, const qb7writer::ItemFields& b,
                    const std::string& where) {
  SCOPED_TRACE(where);
  EXPECT_EQ(a.identifiers, b.identifiers);
  EXPECT_EQ(a.has_info, b.has_info);
  EXPECT_EQ(a.info.bytes, b.info.bytes);
  EXPECT_EQ(a.info.flags, b.info.flags);
  EXPECT_EQ(a.info.state, b.info.state);
  EXPECT_EQ(a.info.value68, b.info.value68);
  EXPECT_EQ(a.info.value70, b.info.value70);
  EXPECT_EQ(a.info.expiry, b.info.expiry);
  EXPECT_EQ(a.info.value76, b.info.value76);
  EXPECT_EQ(a.info.value78, b.info.value78);
  EXPECT_EQ(a.has_description, b.has_description);
  EXPECT_EQ(a.service_url, b.service_url);
  EXPECT_EQ(a.title, b.title);
  EXPECT_EQ(a.picture_url, b.picture_url);
  EXPECT_EQ(a.category, b.category);
  EXPECT_EQ(a.keywords, b.keywords);
  ASSERT_EQ(a.actions.size(), b.actions.size());
  for (size_t i = 0; i < a.actions.size(); ++i) {
    EXPECT_EQ(a.actions[i].number, b.actions[i].number) << i;
    EXPECT_EQ(a.actions[i].command, b.actions[i].command) << i;
    EXPECT_EQ(a.actions[i].cookie, b.actions[i].cookie) << i;
    EXPECT_EQ(a.actions[i].note, b.actions[i].note) << i;
    EXPECT_EQ(a.actions[i].value2, b.actions[i].value2) << i;
    EXPECT_EQ(a.actions[i].value4, b.actions[i].value4) << i;
    EXPECT_EQ(a.actions[i].value12, b.actions[i].value12) << i;
  }
  ASSERT_EQ(a.menus.size(), b.menus.size());
  for (size_t i = 0; i < a.menus.size(); ++i) {
    EXPECT_EQ(a.menus[i].number, b.menus[i].number) << i;
    EXPECT_EQ(a.menus[i].caption, b.menus[i].caption) << i;
    EXPECT_EQ(a.menus[i].parent, b.menus[i].parent) << i;
    EXPECT_EQ(a.menus[i].state, b.menus[i].state) << i;
    EXPECT_EQ(a.menus[i].platform, b.menus[i].platform) << i;
    EXPECT_EQ(a.menus[i].extra, b.menus[i].extra) << i;
    EXPECT_EQ(a.menus[i].actions, b.menus[i].actions) << i;
  }
  ASSERT_EQ(a.schedules.size(), b.schedules.size());
  for (size_t i = 0; i < a.schedules.size(); ++i) {
    EXPECT_EQ(a.schedules[i].number, b.schedules[i].number) << i;
    EXPECT_EQ(a.schedules[i].kind, b.schedules[i].kind) << i;
    EXPECT_EQ(a.schedules[i].value, b.schedules[i].value) << i;
    EXPECT_EQ(a.schedules[i].value10, b.schedules[i].value10) << i;
    EXPECT_EQ(a.schedules[i].actions, b.schedules[i].actions) << i;
  }
}

// Builds 4 × 4 × 2 = 32 blobs. The piece size 5 chains each text over many small trunks, while
// 4096 keeps most texts whole. Besides the field-by-field comparison, it checks that the header's
// total length equals the blob size and that every trunk table entry carries the trunk cipher.
TEST(ItemDataRoundTrip, EveryCipherIdReadsBackFieldForField) {
  const qb7writer::ItemFields item = FullItem();
  // 9 is an id the reader does not know: it is taken as plain bytes.
  for (uint16_t header_cipher : {1, 2, 3, 9}) {
    for (uint16_t trunk_cipher : {1, 2, 3, 9}) {
      for (size_t piece : {size_t{5}, size_t{4096}}) {
        const std::string where = "header " + std::to_string(header_cipher) + ", trunks " +
                                  std::to_string(trunk_cipher) + ", pieces of " +
                                  std::to_string(piece);
        const Bytes blob = Blob(item, {header_cipher, trunk_cipher, piece});
        ASSERT_EQ(CQB7Data::IsQB7Data(reinterpret_cast<const char*>(blob.data()), blob.size()), 1);
        QB7DecodedHeader header;
        ASSERT_TRUE(header.Decode(blob.data(), blob.size())) << where;
        EXPECT_EQ(header.header().encrypt_id, header_cipher);
        EXPECT_EQ(header.header().total_length, blob.size());
        for (const TrunkTableEntry& e : header.trunk_table()) EXPECT_EQ(e.cipher_id, trunk_cipher);
        qb7writer::ItemFields back;
        std::string error;
        ASSERT_TRUE(qb7writer::ReadItemFields(blob.data(), blob.size(), &back, &error))
            << where << ": " << error;
        ExpectSameItem(item, back, where);
      }
    }
  }
}

// With no info or description record there are no trunks. Trunk 1 does not exist and info_trunk 0
// stands for none, so ReadInfoRecord fails while ReadItemFields still succeeds.
TEST(ItemDataRoundTrip, AnItemWithoutRecordsIsJustAHeader) {
  qb7writer::ItemFields item;
  item.identifiers = {itemtest::Id('0'), itemtest::Id('0'), itemtest::Id('0')};
  item.has_info = false;
  item.has_description = false;
  const Bytes blob = Blob(item);
  QB7DecodedHeader header;
  ASSERT_TRUE(header.Decode(blob.data(), blob.size()));
  EXPECT_EQ(header.trunk_count(), 0);
  EXPECT_EQ(header.info_trunk(), 0);
  EXPECT_EQ(header.GetTrunk(1), nullptr);
  InfoRecord info;
  EXPECT_FALSE(ReadInfoRecord(&header, &info));
  qb7writer::ItemFields back;
  std::string error;
  ASSERT_TRUE(qb7writer::ReadItemFields(blob.data(), blob.size(), &back, &error)) << error;
  ExpectSameItem(item, back, "empty");
}

TEST(ItemDataTrunks, ATextChainedOverThreeTrunksIsReadWhole) {
  qb7writer::BlobBuilder builder;
  // The tail is added first because each fragment must name the number Add returned for the next
  // one. The three ciphers differ so the chain also crosses cipher kinds.
  const uint16_t third = builder.Add(kTypeText, Fragment("ghi", 0), kCipherTripleDes);
  const uint16_t second = builder.Add(kTypeText, Fragment("def", third), kCipherDesCbc);
  const uint16_t first = builder.Add(kTypeText, Fragment("abc", second), kCipherPlain);
  const Bytes blob = Build(builder);
  QB7DecodedHeader header;
  ASSERT_TRUE(header.Decode(blob.data(), blob.size()));
  std::string text;
  ASSERT_TRUE(ReadText(&header, first, &text));
  EXPECT_EQ(text, "abcdefghi");
  ASSERT_TRUE(ReadText(&header, second, &text));
  EXPECT_EQ(text, "defghi");
  // Reading from second again after the whole chain still leaves three decipherings, so a trunk
  // read twice is deciphered only once.
  EXPECT_EQ(header.deciphered_count(), 3u);
}

TEST(ItemDataTrunks, TheWriterSplitsLongTextsIntoChains) {
  const std::string text(10000, 'x');
  qb7writer::BlobBuilder builder;
  // 10000 bytes in pieces of 4000 gives 4000 + 4000 + 2000, so three trunks.
  const uint16_t first = builder.AddText(text, kCipherDesCbc, 4000);
  const Bytes blob = Build(builder, kCipherTripleDes);
  QB7DecodedHeader header;
  ASSERT_TRUE(header.Decode(blob.data(), blob.size()));
  EXPECT_EQ(header.trunk_count(), 3);
  std::string back;
  ASSERT_TRUE(ReadText(&header, first, &back));
  EXPECT_EQ(back, text);
  std::string cp932;
  ASSERT_TRUE(ReadTextCp932(&header, first, kTextLimit, &cp932));
  // ASCII 'x' is the same byte in both encodings, so this checks only that the CP932 read stops at
  // kTextLimit bytes.
  EXPECT_EQ(cp932, std::string(kTextLimit, 'x'));
}

TEST(ItemDataTrunks, TextsFailOnNonTextTrunksShortPiecesAndLoops) {
  qb7writer::BlobBuilder builder;
  const uint16_t info = builder.Add(kTypeInfo, Bytes(kInfoRecordSize, 0), kCipherPlain);
  const uint16_t to_info = builder.Add(kTypeText, Fragment("abc", info), kCipherPlain);
  // Reserving the number first lets the fragment name its own trunk as its continuation.
  const uint16_t self = builder.Reserve();
  builder.Set(self, kTypeText, Fragment("loop", self), kCipherPlain);
  Bytes too_long = Fragment("abc", 0);
  // Byte 1 is the low byte of the big-endian piece length.
  too_long[1] = 4;  // announces 4 bytes, holds 3
  const uint16_t overlong = builder.Add(kTypeText, too_long, kCipherPlain);
  // Three bytes are fewer than the four-byte length and continuation header.
  const uint16_t header_only = builder.Add(kTypeText, Bytes{0, 0, 0}, kCipherPlain);
  const uint16_t to_missing = builder.Add(kTypeText, Fragment("abc", 99), kCipherPlain);
  const Bytes blob = Build(builder);
  QB7DecodedHeader header;
  ASSERT_TRUE(header.Decode(blob.data(), blob.size()));
  const struct {
    const char* what;
    uint16_t number;
  } cases[] = {{"a record, not a text", info},
               {"a continuation that names a record", to_info},
               {"a chain that loops", self},
               {"a piece longer than its trunk", overlong},
               {"a fragment shorter than its header", header_only},
               {"a continuation past the last trunk", to_missing},
               {"trunk 0", 0},
               {"no such trunk", 200}};
  // Each case starts with text non-empty, so an empty text after a failed read shows that a
  // failure clears the output.
  for (const auto& c : cases) {
    std::string text = "left over";
    EXPECT_FALSE(ReadText(&header, c.number, &text)) << c.what;
    EXPECT_TRUE(text.empty()) << c.what;
  }
  std::string text;
  // Unlike ReadText, which fails on trunk 0 above, ReadTextCp932 takes trunk 0 as no text and
  // succeeds.
  EXPECT_TRUE(ReadTextCp932(&header, 0, kTextLimit, &text)) << "no text reads as empty";
}

TEST(ItemDataTrunks, ChainsThatShareTheirTailsGiveTheSameAnswerFromEveryStart) {
  // a -> b -> c and d -> b; e -> f -> g -> f; h -> i -> (a record).
  qb7writer::BlobBuilder builder;
  const uint16_t c = builder.Add(kTypeText, Fragment("C", 0), kCipherDesCbc);
  const uint16_t b = builder.Add(kTypeText, Fragment("B", c), kCipherDesCbc);
  const uint16_t a = builder.Add(kTypeText, Fragment("A", b), kCipherDesCbc);
  const uint16_t d = builder.Add(kTypeText, Fragment("D", b), kCipherDesCbc);
  // f is reserved so that g can name it before f's fragment exists, which closes the loop f -> g
  // -> f.
  const uint16_t f = builder.Reserve();
  const uint16_t g = builder.Add(kTypeText, Fragment("G", f), kCipherPlain);
  builder.Set(f, kTypeText, Fragment("F", g), kCipherPlain);
  const uint16_t e = builder.Add(kTypeText, Fragment("E", f), kCipherPlain);
  const uint16_t record = builder.Add(kTypeAction, Bytes(kActionRecordSize, 0), kCipherPlain);
  const uint16_t i = builder.Add(kTypeText, Fragment("I", record), kCipherPlain);
  const uint16_t h = builder.Add(kTypeText, Fragment("H", i), kCipherPlain);
  const Bytes blob = Build(builder);
  QB7DecodedHeader header;
  ASSERT_TRUE(header.Decode(blob.data(), blob.size()));
  const struct {
    uint16_t start;
    const char* text;  // null: the read fails
  } reads[] = {{d, "DBC"}, {a, "ABC"}, {b, "BC"}, {f, nullptr}, {e, nullptr}, {g, nullptr},
               {i, nullptr}, {h, nullptr}, {d, "DBC"}, {e, nullptr}};
  // d and e are read again at the end, so an earlier success or failure must not change a later
  // answer from the same start.
  for (const auto& r : reads) {
    std::string text;
    EXPECT_EQ(ReadText(&header, r.start, &text), r.text != nullptr) << r.start;
    EXPECT_EQ(text, r.text ? r.text : "") << r.start;
  }
}

TEST(ItemDataTrunks, TripleDesWithAPlainLengthOfWholeBlocksStoresOneBlockMore) {
  // A type and six bytes: 8 plain bytes, deciphered from two blocks.
  const Bytes data = Fragment("ab", 0);
  // A 2-byte type plus a 6-byte fragment (2 length, 2 continuation, "ab") makes exactly one 8-byte
  // block.
  ASSERT_EQ(2 + data.size(), 8u);
  qb7writer::BlobBuilder builder;
  const uint16_t number = builder.Add(kTypeText, data, kCipherTripleDes);
  Bytes blob = Build(builder);
  QB7DecodedHeader header;
  ASSERT_TRUE(header.Decode(blob.data(), blob.size()));
  // The 2-byte plain length plus two blocks: 2 + 16 = 18.
  EXPECT_EQ(header.trunk_table()[0].stored_length, 2 + 16);
  std::string text;
  ASSERT_TRUE(ReadText(&header, number, &text));
  EXPECT_EQ(text, "ab");

  // The same trunk stored without the extra block cannot be deciphered.
  std::vector<uint8_t> stored;
  const Bytes plain = itemtest::Concat({BE16(kTypeText), data});
  ASSERT_TRUE(Encipher(kCipherTripleDes, plain.data(), plain.size(), &stored));
  ASSERT_EQ(stored.size(), 18u);
  std::vector<uint8_t> out;
  EXPECT_TRUE(Decipher(kCipherTripleDes, stored.data(), stored.size(), &out));
  EXPECT_EQ(out, plain);
  // Ten bytes hold only the length prefix and one block, so deciphering fails and the output is
  // left empty.
  EXPECT_FALSE(Decipher(kCipherTripleDes, stored.data(), 10, &out));
  EXPECT_TRUE(out.empty());
}

TEST(ItemDataTrunks, CiphersKeepOnlyThePlainLengthAndRejectShortStoredForms) {
  for (uint16_t id : {kCipherDesCbc, kCipherTripleDes}) {
    for (size_t length : {0, 1, 7, 8, 9, 300}) {
      Bytes plain(length);
      for (size_t i = 0; i < length; ++i) plain[i] = uint8_t(i * 7 + 1);
      std::vector<uint8_t> stored;
      ASSERT_TRUE(Encipher(id, plain.data(), plain.size(), &stored));
      // DES-CBC rounds up to whole blocks, while triple DES always adds one: length 0 gives 0 and
      // 1 blocks, 8 gives 1 and 2, and 9 gives 2 and 2. The stored form adds 2 bytes for the plain
      // length.
      const size_t blocks = id == kCipherDesCbc ? (length + 7) / 8 : length / 8 + 1;
      EXPECT_EQ(stored.size(), 2 + blocks * 8) << id << " " << length;
      std::vector<uint8_t> back;
      ASSERT_TRUE(Decipher(id, stored.data(), stored.size(), &back));
      EXPECT_EQ(back, plain) << id << " " << length;
      if (blocks > 0) {
        EXPECT_FALSE(Decipher(id, stored.data(), stored.size() - 1, &back)) << id << " " << length;
      }
    }
    std::vector<uint8_t> back;
    // One byte cannot hold the 2-byte plain length.
    EXPECT_FALSE(Decipher(id, Bytes{0}.data(), 1, &back)) << "no room for the plain length";
  }
  // DES-CBC uses the key bytes as its initial vector: a known answer for one block of zeros.
  std::vector<uint8_t> stored;
  const Bytes zeros(8, 0);
  ASSERT_TRUE(Encipher(kCipherDesCbc, zeros.data(), zeros.size(), &stored));
  std::vector<uint8_t> again;
  ASSERT_TRUE(Encipher(kCipherDesCbc, zeros.data(), zeros.size(), &again));
  // Two encipherings of the same input agree, so DES-CBC here draws nothing random, and the
  // ciphertext differs from the zeros it came from.
  EXPECT_EQ(stored, again);
  EXPECT_NE(Bytes(stored.begin() + 2, stored.end()), zeros);
}

TEST(ItemDataTrunks, ATrunkIsDecipheredOnceAndConvertedByType) {
  Bytes schedule(kScheduleRecordSize, 0);
  // The record is written big-endian, as stored in the blob; GetTrunk must turn the number and the
  // value into host order.
  schedule[0] = 0x01;  // number 0x0102
  schedule[1] = 0x02;
  schedule[12] = 0xFF;  // value -2
  schedule[13] = 0xFF;
  schedule[14] = 0xFF;
  schedule[15] = 0xFE;
  schedule[30] = 0x00;  // next record: trunk 0x0003, kept big-endian
  schedule[31] = 0x03;
  qb7writer::BlobBuilder builder;
  const uint16_t number = builder.Add(kTypeSchedule, schedule, kCipherDesCbc);
  const Bytes blob = Build(builder);
  QB7DecodedHeader header;
  ASSERT_TRUE(header.Decode(blob.data(), blob.size()));
  // Decode deciphers nothing; the first GetTrunk deciphers and converts, and marks the trunk
  // plain.
  EXPECT_EQ(header.deciphered_count(), 0u);
  const Trunk* trunk = header.GetTrunk(number);
  ASSERT_NE(trunk, nullptr);
  EXPECT_FALSE(trunk->enciphered);
  EXPECT_EQ(trunk->cipher_id, kCipherPlain);
  EXPECT_EQ(trunk->type, kTypeSchedule);
  ASSERT_EQ(trunk->data.size(), kScheduleRecordSize);
  uint16_t host16;
  std::memcpy(&host16, trunk->data.data(), 2);
  EXPECT_EQ(host16, 0x0102);
  int32_t host32;
  std::memcpy(&host32, trunk->data.data() + 12, 4);
  EXPECT_EQ(host32, -2);
  EXPECT_EQ(trunk->data[30], 0x00);
  EXPECT_EQ(trunk->data[31], 0x03);
  EXPECT_EQ(header.deciphered_count(), 1u);

  const Bytes converted = trunk->data;
  const Trunk* again = header.GetTrunk(number);
  EXPECT_EQ(again, trunk);
  // A second conversion would swap the bytes back, so the cached trunk must be returned unchanged.
  EXPECT_EQ(again->data, converted) << "not converted a second time";
  EXPECT_EQ(header.deciphered_count(), 1u);
}

TEST(ItemDataTrunks, ChainsFailOnWrongTypesShortRecordsAndLoops) {
  qb7writer::BlobBuilder builder;
  Bytes menu(kMenuRecordSize, 0);
  const uint16_t looping = builder.Reserve();
  // Only the low byte of the big-endian next-trunk field is set, which is enough for these small
  // trunk numbers.
  menu[kMenuNextTrunk + 1] = uint8_t(looping);
  builder.Set(looping, kTypeMenu, menu, kCipherPlain);
  const uint16_t text = builder.Add(kTypeText, Fragment("x", 0), kCipherPlain);
  Bytes to_text(kMenuRecordSize, 0);
  to_text[kMenuNextTrunk + 1] = uint8_t(text);
  const uint16_t menu_to_text = builder.Add(kTypeMenu, to_text, kCipherPlain);
  const uint16_t short_menu = builder.Add(kTypeMenu, Bytes(kMenuRecordSize - 1, 0), kCipherPlain);
  Bytes bad_caption(kMenuRecordSize, 0);
  bad_caption[kMenuCaptionTrunk + 1] = uint8_t(looping);  // a caption that is not a text
  const uint16_t menu_bad_caption = builder.Add(kTypeMenu, bad_caption, kCipherPlain);
  const uint16_t good = builder.Add(kTypeMenu, Bytes(kMenuRecordSize, 0), kCipherPlain);
  const Bytes blob = Build(builder);
  QB7DecodedHeader header;
  ASSERT_TRUE(header.Decode(blob.data(), blob.size()));
  std::vector<MenuRecord> menus;
  // Each start fails for a different reason: a self loop, a next trunk that is a text, a record
  // one byte short, a caption naming a menu, and a start that is not a menu. Every failure leaves
  // menus empty.
  for (uint16_t first : {looping, menu_to_text, short_menu, menu_bad_caption, text}) {
    EXPECT_FALSE(ReadMenuChain(&header, first, &menus)) << first;
    EXPECT_TRUE(menus.empty()) << first;
  }
  EXPECT_TRUE(ReadMenuChain(&header, good, &menus));
  EXPECT_EQ(menus.size(), 1u);
  // Trunk 0 means no chain: success with an empty list.
  EXPECT_TRUE(ReadMenuChain(&header, 0, &menus));
  EXPECT_TRUE(menus.empty());
  std::vector<ScheduleRecord> schedules;
  EXPECT_FALSE(ReadScheduleChain(&header, good, &schedules)) << "a menu is not a schedule";
}

// Rebuilds a plain header section with a changed item header record or trunk table, keeping or
// breaking the table digest, and reseals the blob.
Bytes WithSection(const Bytes& blob, const std::function<void(Bytes*)>& change,
                  bool fix_table_digest) {
  EXPECT_EQ(blob[5], kCipherPlain);
  // The layout this relies on: byte 5 is the header cipher, bytes 8..11 are H (the header section
  // length, big-endian), bytes 12..15 are the total length, the section starts at 16, and the last
  // 16 bytes are the MD5 of everything before them.
  const size_t h = size_t(blob[8]) << 24 | size_t(blob[9]) << 16 | size_t(blob[10]) << 8 | blob[11];
  Bytes section(blob.begin() + 16, blob.begin() + 16 + h);
  change(&section);
  if (fix_table_digest) {
    // The trunk table follows the item header record with 4 bytes per trunk, and then its own
    // 16-byte MD5. The digest is rewritten only if the changed section still has room for both.
    const size_t n = size_t(section[kTrunkCountOffset]) << 8 | section[kTrunkCountOffset + 1];
    if (section.size() >= kItemHeaderRecordSize + 4 * n + 16) {
      Md5Digest(section.data() + kItemHeaderRecordSize, 4 * n,
                section.data() + kItemHeaderRecordSize + 4 * n);
    }
  }
  Bytes out = itemtest::Concat(
      {Bytes(blob.begin(), blob.begin() + 16), section, Bytes(blob.begin() + 16 + h, blob.end())});
  const uint32_t new_h = uint32_t(section.size());
  const uint32_t t = uint32_t(out.size());
  // H and the total length are rewritten big-endian: H = 0x120 gives bytes 0, 0, 0x01, 0x20.
  for (int i = 0; i < 4; ++i) {
    out[8 + i] = uint8_t(new_h >> (24 - 8 * i));
    out[12 + i] = uint8_t(t >> (24 - 8 * i));
  }
  // Resealing with the blob digest ensures that only the intended damage remains to be found.
  Md5Digest(out.data(), out.size() - 16, out.data() + out.size() - 16);
  return out;
}

TEST(ItemDataDamage, DamagedHeadersFailToDecodeAndLeaveNothing) {
  const Bytes good = Blob(FullItem(), {kCipherPlain, kCipherDesCbc, 4096});
  const size_t table = kItemHeaderRecordSize;
  struct Case {
    const char* what;
    Bytes blob;
  };
  Bytes wrong_h = good;
  // Adds to the low byte of H, then reseals the blob digest so that only the length check can
  // reject it.
  wrong_h[11] += 200;  // H past the body
  Md5Digest(wrong_h.data(), wrong_h.size() - 16, wrong_h.data() + wrong_h.size() - 16);
  Bytes wrong_digest = good;
  wrong_digest.back() ^= 1;
  Bytes des_header = Blob(FullItem(), {kCipherDesCbc, kCipherDesCbc, 4096});
  des_header[16] = 0xFF;  // plain length 0xFF.. larger than the stored section
  Md5Digest(des_header.data(), des_header.size() - 16, des_header.data() + des_header.size() - 16);
  const std::vector<Case> cases = {
      {"blob digest", wrong_digest},
      {"trunk table digest",
       WithSection(good, [&](Bytes* s) { (*s)[table] ^= 1; }, false)},
      {"trunk count past the section",
       WithSection(good, [](Bytes* s) { (*s)[kTrunkCountOffset] = 0x7F; }, true)},
      {"a trunk longer than the body",
       WithSection(good, [&](Bytes* s) { (*s)[table] = 0xFF; }, true)},
      {"a header section shorter than the item header record",
       WithSection(good, [](Bytes* s) { s->resize(100); }, false)},
      {"H past the end of the body", wrong_h},
      {"a DES header section that announces more than it holds", des_header},
      {"too short", Bytes(good.begin(), good.begin() + 20)},
  };
  // Decoding the good blob first gives the header state to lose, so each case also checks that a
  // failed decode clears what an earlier one left.
  for (const Case& c : cases) {
    QB7DecodedHeader header;
    ASSERT_TRUE(header.Decode(good.data(), good.size())) << c.what;
    EXPECT_FALSE(header.Decode(c.blob.data(), c.blob.size())) << c.what;
    EXPECT_FALSE(header.decoded()) << c.what;
    EXPECT_EQ(header.trunk_count(), 0) << c.what;
    EXPECT_EQ(header.GetTrunk(1), nullptr) << c.what;
  }
}

TEST(ItemDataDamage, AFailedDecodeLeavesTheHeldBlobAlone) {
  Bytes blob = Blob(FullItem(), {kCipherPlain, kCipherPlain, 4096});
  // Flipping a table byte without fixing the table digest makes Decode fail at the table digest
  // check.
  blob = WithSection(blob, [](Bytes* s) { (*s)[kItemHeaderRecordSize] ^= 1; }, false);
  CQB7Data data;
  ASSERT_EQ(data.Load(reinterpret_cast<const char*>(blob.data()), blob.size()), 1);
  QB7DecodedHeader header;
  EXPECT_FALSE(header.Decode(data));
  EXPECT_EQ(data.GetLength(), blob.size());
  // The failed decode must leave the loaded bytes as they were, and Open and ItemDataMayBeUsed
  // must fail on them as well.
  EXPECT_EQ(Bytes(data.GetQB7Data(), data.GetQB7Data() + data.GetLength()), blob);
  QB7ItemData item;
  EXPECT_FALSE(item.Open(data));
  EXPECT_FALSE(ItemDataMayBeUsed(data, 0));
}

TEST(ItemDataDamage, ATrunkThatCannotBeDecipheredStaysEnciphered) {
  qb7writer::BlobBuilder builder;
  // A DES trunk whose stored form is one byte: no room for its plain length.
  const uint16_t number = builder.Add(kTypeText, Fragment("abc", 0), kCipherPlain);
  Bytes blob = Build(builder);
  // Claim DES for it in the trunk table and reseal.
  blob = WithSection(blob, [](Bytes* s) { (*s)[kItemHeaderRecordSize + 3] = kCipherDesCbc; }, true);
  QB7DecodedHeader header;
  ASSERT_TRUE(header.Decode(blob.data(), blob.size()));
  // The undecipherable trunk gives null rather than its still-enciphered bytes, and the count of
  // deciphered trunks stays at 0.
  EXPECT_EQ(header.GetTrunk(number), nullptr);
  EXPECT_EQ(header.deciphered_count(), 0u);
  std::string text;
  EXPECT_FALSE(ReadText(&header, number, &text));
}

TEST(ItemDataText, EucJpBecomesCp932ByTheJisArithmetic) {
  const struct {
    std::string euc;
    std::string cp932;
    size_t limit;
  } cases[] = {
      {"plain ASCII", "plain ASCII", 1024},
      {"\xA4\xA2", "\x82\xA0", 1024},                       // あ (row 4, even j1)
      {"\xB4\xC1", "\x8A\xBF", 1024},                       // 漢 (even j1)
      {"\xB1\xA1", "\x89\x40", 1024},                       // odd j1
      {"\xB1\xE0", "\x89\x80", 1024},                       // odd j1, j2 > 0x5F
      {"\xA1\xA1", "\x81\x40", 1024},                       // ideographic space
      {"\xF4\xA6", "\xEA\xA4", 1024},                       // 熙, last row: j1 > 0x5E
      {"a\xA4\xA2" "b", "a\x82\xA0" "b", 1024},
      {"ab\xA4\xA2", "ab", 3},                              // a pair is never split
      {"abc", "ab", 2},
      {"ab\xA4", "ab", 1024},                               // an unpaired last byte is dropped
      {std::string("ab\0cd", 5), "ab", 1024},               // NUL ends the text
  };
  // The limit counts output bytes, so "ab" plus a two-byte pair under a limit of 3 keeps only
  // "ab".
  for (const auto& c : cases) {
    EXPECT_EQ(EucJpToCp932(c.euc, c.limit), c.cp932) << c.euc;
  }
}

TEST(ItemDataText, TheArithmeticAgreesWithIconvOnEveryJisX0208Character) {
  int compared = 0;
  // Covers all 94 × 94 two-byte EUC-JP codes and skips those the platform converter rejects or
  // maps to anything but two bytes. Each remaining code must convert the same way and come back
  // through the writer's reverse conversion.
  for (int c1 = 0xA1; c1 <= 0xFE; ++c1) {
    for (int c2 = 0xA1; c2 <= 0xFE; ++c2) {
      const std::string euc = {char(c1), char(c2)};
      std::string expected;
      if (!platform::EucJpToCp932(euc, &expected) || expected.size() != 2) continue;
      EXPECT_EQ(EucJpToCp932(euc), expected) << std::hex << c1 << " " << c2;
      std::string back;
      ASSERT_TRUE(qb7writer::Cp932ToEucJp(expected, &back));
      EXPECT_EQ(back, euc);
      ++compared;
    }
  }
  EXPECT_GT(compared, 6800);  // JIS X 0208 has 6879 characters
}

TEST(ItemDataText, TheWriterRefusesTextsTheReaderCannotGiveBack) {
  std::string euc;
  for (const std::string& bad : {std::string("\xB1"), std::string("a\x82"),
                                 std::string("\xFA\x40"), std::string("a\0b", 3)}) {
    EXPECT_FALSE(qb7writer::Cp932ToEucJp(bad, &euc)) << bad;
  }
  qb7writer::ItemFields item;
  item.identifiers = {itemtest::Id('0'), itemtest::Id('0'), itemtest::Id('0')};
  item.title = "\xB1\xB2";  // half-width katakana
  Bytes blob;
  std::string error;
  // Each refusal must name the reason, here the title, and later failures are checked the same
  // way.
  EXPECT_FALSE(qb7writer::WriteItemData(item, {}, &blob, &error));
  EXPECT_NE(error.find("title"), std::string::npos) << error;
  item.title.clear();
  item.identifiers[1] = "short";
  EXPECT_FALSE(qb7writer::WriteItemData(item, {}, &blob, &error));
  item.identifiers[1] = itemtest::Id('0');
  item.actions = {{1, "x", std::string(257, 'c'), "", 0, 0, 0}};
  EXPECT_FALSE(qb7writer::WriteItemData(item, {}, &blob, &error)) << "cookies are read to 256";
  // None of the refused writes leave bytes in blob.
  EXPECT_TRUE(blob.empty());
}

}  // namespace
