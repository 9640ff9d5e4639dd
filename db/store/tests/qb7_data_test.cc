// CQB7Data: checking blobs, holding one, finding it at the end of a picture file and writing it
// back.
#include "store/qb7_data.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "item_data_test_support.h"
#include "plugin/qb7_objects.h"
#include "store/item_cipher.h"

namespace {

using itemtest::Bytes;
using itemtest::Blob;
using itemtest::Concat;
using itemtest::FullItem;
using itemtest::MemoryFile;
using itemtest::Picture;
using itemtest::ReadBytes;
using itemtest::WriteBytes;

// CQB7Data takes char pointers, and the tests hold uint8_t vectors.
const char* Chars(const Bytes& b) { return reinterpret_cast<const char*>(b.data()); }

// Puts a fresh digest at the end after a test changed the bytes before it.
void Reseal(Bytes* blob) {
  // Hashes everything except the last 16 bytes and writes the digest into those 16, so the blob
  // must be at least 16 bytes long. A failed ASSERT here returns only from Reseal, not from the
  // test.
  ASSERT_TRUE(qb7data::Md5Digest(blob->data(), blob->size() - 16, blob->data() + blob->size() - 16));
}

// Going by the damage cases, the header has magic at bytes 0–1, the version at byte 3 and the
// total length T big-endian in bytes 12–15, with the digest in the last 16 bytes.
TEST(QB7DataCheck, AcceptsOnlyWholeBlobs) {
  const Bytes good = Blob(FullItem());
  ASSERT_GT(good.size(), 32u);
  struct Case {
    const char* what;
    std::function<void(Bytes*)> damage;
    bool accepted;
  };
  // Header changes are resealed so that only the changed field can cause the rejection. The body
  // and digest cases are not resealed, so a digest mismatch rejects them. An extra or missing byte
  // breaks the match between T and the size.
  const std::vector<Case> cases = {
      {"as written", [](Bytes*) {}, true},
      {"wrong magic", [](Bytes* b) { (*b)[1] = 0x41; Reseal(b); }, false},
      {"version 2", [](Bytes* b) { (*b)[3] = 2; Reseal(b); }, false},
      {"T one byte too large", [](Bytes* b) { (*b)[15] += 1; Reseal(b); }, false},
      {"T one byte too small", [](Bytes* b) { (*b)[15] -= 1; Reseal(b); }, false},
      {"a body byte changed", [](Bytes* b) { (*b)[40] ^= 1; }, false},
      {"the digest changed", [](Bytes* b) { b->back() ^= 0x80; }, false},
      {"an extra byte after it", [](Bytes* b) { b->push_back(0); }, false},
      {"cut short", [](Bytes* b) { b->pop_back(); }, false},
      {"16 bytes only", [](Bytes* b) { b->resize(16); }, false},
  };
  for (const Case& c : cases) {
    Bytes blob = good;
    c.damage(&blob);
    // The check returns int 1 or 0, not bool.
    EXPECT_EQ(CQB7Data::IsQB7Data(Chars(blob), blob.size()), c.accepted ? 1 : 0) << c.what;
    CQB7Data data;
    EXPECT_EQ(data.Load(Chars(blob), blob.size()), c.accepted ? 1 : 0) << c.what;
    // A rejected Load holds nothing.
    EXPECT_EQ(data.IsLoad(), c.accepted ? 1 : 0) << c.what;
  }
  // A null pointer is rejected even when a nonzero length is given.
  EXPECT_EQ(CQB7Data::IsQB7Data(nullptr, 100), 0);
}

TEST(QB7DataCheck, AHeaderAloneWithItsDigestIsTheSmallestBlob) {
  // 16 header bytes and a digest, T = 32: the check accepts it (its header does not decode).
  Bytes blob(32, 0);
  // Magic and version set; every other header byte stays zero.
  blob[0] = blob[1] = 0x40;
  blob[3] = 1;
  // T = 32, which is the whole buffer: 16 header bytes plus the 16-byte digest.
  blob[15] = 32;
  Reseal(&blob);
  EXPECT_EQ(CQB7Data::IsQB7Data(Chars(blob), blob.size()), 1);
}

TEST(QB7DataHold, LoadCopiesFreeDropsAndASecondLoadNeedsFree) {
  const Bytes blob = Blob(FullItem());
  // Written with other WriteOptions, so its bytes differ from `blob`.
  const Bytes other = Blob(FullItem(), {qb7data::kCipherPlain, qb7data::kCipherPlain, 4096});
  CQB7Data data;
  EXPECT_EQ(data.GetQB7Data(), nullptr);
  EXPECT_EQ(data.GetHeader(), nullptr);
  EXPECT_EQ(data.GetLength(), 0u);

  ASSERT_EQ(data.Load(Chars(blob), blob.size()), 1);
  EXPECT_NE(data.GetQB7Data(), Chars(blob));  // a copy
  EXPECT_EQ(0, std::memcmp(data.GetQB7Data(), blob.data(), blob.size()));
  EXPECT_EQ(data.GetLength(), blob.size());
  // The header is not a separate copy; it points at the start of the held bytes.
  EXPECT_EQ(static_cast<const void*>(data.GetHeader()), static_cast<const void*>(data.GetQB7Data()));
  // The header is seen in file order: big-endian numbers.
  const qb7_unenc_header* h = data.GetHeader();
  EXPECT_EQ(h->magic[0], 0x40);
  EXPECT_EQ(h->magic[1], 0x40);
  // The version is stored as bytes 00 01, and a uint16 read of those on a little-endian host is
  // 0x0100. This expectation holds only on such a host.
  EXPECT_EQ(h->version, 0x0100);  // 1, big-endian, read on a little-endian machine
  const uint8_t* raw = reinterpret_cast<const uint8_t*>(data.GetQB7Data());
  // T, decoded from big-endian bytes 12–15, equals the whole blob size, digest included.
  EXPECT_EQ(uint32_t(raw[12]) << 24 | uint32_t(raw[13]) << 16 | uint32_t(raw[14]) << 8 | raw[15],
            blob.size());

  // A second Load is refused and the first blob stays held, so Free must come between two loads.
  EXPECT_EQ(data.Load(Chars(other), other.size()), 0) << "a blob is held already";
  EXPECT_EQ(data.GetLength(), blob.size());
  data.Free();
  EXPECT_EQ(data.IsLoad(), 0);
  EXPECT_EQ(data.GetLength(), 0u);
  EXPECT_EQ(data.Load(Chars(other), other.size()), 1);
}

// Copies into the block only when a blob is held, sizing the block to exactly the blob whether it
// starts empty or already holds an allocation of another size (3 bytes here).
TEST(QB7DataHold, CopiesIntoAMemoryBlock) {
  const Bytes blob = Blob(FullItem());
  CQB7Malloc block(qb7::Lifetime::kUncounted);
  CQB7Data data;
  EXPECT_EQ(data.GetQB7Data(&block), 0) << "nothing held";
  ASSERT_EQ(data.Load(Chars(blob), blob.size()), 1);
  ASSERT_EQ(data.GetQB7Data(&block), 1);  // allocates
  ASSERT_EQ(block.GetSize(), blob.size());
  EXPECT_EQ(0, std::memcmp(block.GetData(), blob.data(), blob.size()));
  ASSERT_NE(block.Alloc(3), nullptr);
  ASSERT_EQ(data.GetQB7Data(&block), 1);  // reallocates
  ASSERT_EQ(block.GetSize(), blob.size());
  EXPECT_EQ(0, std::memcmp(block.GetData(), blob.data(), blob.size()));
}

class QB7DataFileTest : public itemtest::TempFolderTest {};

// The return value tells the two writes apart: 1 means an old blob was replaced, 0 means nothing
// was held or the new blob was appended.
TEST_F(QB7DataFileTest, APictureWithoutABlobGetsOneAppended) {
  const Bytes picture = Picture();
  const std::string path = PathOf("item.jpg");
  WriteBytes(path, picture);
  CQB7Data probe;
  EXPECT_EQ(probe.Load(path.c_str()), 0);
  EXPECT_EQ(probe.SetQB7Data(path.c_str()), 0) << "nothing held";
  EXPECT_EQ(ReadBytes(path), picture);

  const Bytes blob = Blob(FullItem());
  CQB7Data data;
  ASSERT_EQ(data.Load(Chars(blob), blob.size()), 1);
  EXPECT_EQ(data.SetQB7Data(path.c_str()), 0) << "appended, not replaced";
  EXPECT_EQ(ReadBytes(path), Concat({picture, blob}));

  CQB7Data back;
  ASSERT_EQ(back.Load(path.c_str()), 1);
  EXPECT_EQ(Bytes(back.GetQB7Data(), back.GetQB7Data() + back.GetLength()), blob);
}

// The file is cut right after the new blob, so nothing of the longer old one remains. Writing the
// same blob again finds it and returns 1, leaving the file as it was.
TEST_F(QB7DataFileTest, ABlobIsReplacedAndTheFileCutAfterIt) {
  const Bytes picture = Picture();
  const Bytes long_blob = Blob(FullItem());
  qb7writer::ItemFields small;
  small.identifiers = {itemtest::Id('a'), itemtest::Id('0'), itemtest::Id('0')};
  const Bytes short_blob = Blob(small);
  // If the new blob were not shorter, the test could not show the truncation.
  ASSERT_LT(short_blob.size(), long_blob.size());
  const std::string path = PathOf("item.jpg");
  WriteBytes(path, Concat({picture, long_blob}));

  CQB7Data data;
  ASSERT_EQ(data.Load(Chars(short_blob), short_blob.size()), 1);
  EXPECT_EQ(data.SetQB7Data(path.c_str()), 1);
  EXPECT_EQ(ReadBytes(path), Concat({picture, short_blob}));
  EXPECT_EQ(data.SetQB7Data(path.c_str()), 1) << "the same blob replaces itself";
  EXPECT_EQ(ReadBytes(path), Concat({picture, short_blob}));
}

// A blob counts only if it runs exactly to the end of the file. The old one is missed, the new one
// is appended after the extra bytes, and a later Load finds the new one at the new end.
TEST_F(QB7DataFileTest, ABlobFollowedByExtraBytesIsNotFound) {
  const Bytes picture = Picture();
  const Bytes old_blob = Blob(FullItem());
  const Bytes extra = {1, 2, 3};
  const std::string path = PathOf("item.jpg");
  WriteBytes(path, Concat({picture, old_blob, extra}));
  CQB7Data probe;
  EXPECT_EQ(probe.Load(path.c_str()), 0);

  qb7writer::ItemFields item;
  item.identifiers = {itemtest::Id('b'), itemtest::Id('0'), itemtest::Id('0')};
  const Bytes blob = Blob(item);
  CQB7Data data;
  ASSERT_EQ(data.Load(Chars(blob), blob.size()), 1);
  EXPECT_EQ(data.SetQB7Data(path.c_str()), 0);
  EXPECT_EQ(ReadBytes(path), Concat({picture, old_blob, extra, blob}));
  ASSERT_EQ(probe.Load(path.c_str()), 1);
  EXPECT_EQ(probe.GetLength(), blob.size());
}

// With no image to walk, neither Load nor SetQB7Data treats any bytes as the blob's place.
TEST_F(QB7DataFileTest, TheBlobMustStartAfterTheCompressedImage) {
  // A file that is a blob and nothing else has no image to walk.
  const Bytes blob = Blob(FullItem());
  const std::string path = PathOf("blob-only");
  WriteBytes(path, blob);
  CQB7Data data;
  EXPECT_EQ(data.Load(path.c_str()), 0);
  ASSERT_EQ(data.Load(Chars(blob), blob.size()), 1);
  EXPECT_EQ(data.SetQB7Data(path.c_str()), 0);
  EXPECT_EQ(ReadBytes(path), blob) << "nothing is written into a file that is not a picture";

  // A picture that ends where its image ends: nothing after the end, nothing found.
  WriteBytes(path, Picture());
  CQB7Data probe;
  EXPECT_EQ(probe.Load(path.c_str()), 0);
}

// A missing file loads nothing.
TEST_F(QB7DataFileTest, MissingFilesFailAndWritingCreatesNothingUseful) {
  CQB7Data data;
  EXPECT_EQ(data.Load(PathOf("missing.jpg").c_str()), 0);
  const Bytes blob = Blob(FullItem());
  ASSERT_EQ(data.Load(Chars(blob), blob.size()), 1);
  // Opening creates the file, but an empty file has no image: nothing is written into it.
  EXPECT_EQ(data.SetQB7Data(PathOf("new.jpg").c_str()), 0);
  // ReadBytes also gives an empty result for a file that was never created, so this checks only
  // that no bytes were written.
  EXPECT_TRUE(ReadBytes(PathOf("new.jpg")).empty());
}

// A good stream loads once and then refuses a second Load. A failing seek or read leaves both Load
// and SetQB7Data without effect. A failing write appends nothing, because MemoryFile's Write
// returns before touching the bytes.
TEST(QB7DataStream, FailingFilesLoadNothingAndWriteNothing) {
  const Bytes picture = Picture();
  const Bytes blob = Blob(FullItem());
  {
    MemoryFile file(Concat({picture, blob}));
    CQB7Data data;
    ASSERT_EQ(data.Load(&file), 1);
    EXPECT_EQ(data.GetLength(), blob.size());
    EXPECT_EQ(data.Load(&file), 0) << "held already";
  }
  for (int failure = 0; failure < 2; ++failure) {
    // Run 0 fails seeks and run 1 fails reads.
    MemoryFile file(Concat({picture, blob}));
    (failure == 0 ? file.fail_seek : file.fail_read) = true;
    CQB7Data data;
    EXPECT_EQ(data.Load(&file), 0) << failure;
    ASSERT_EQ(data.Load(Chars(blob), blob.size()), 1);
    EXPECT_EQ(data.SetQB7Data(&file), 0) << failure;
    EXPECT_EQ(file.bytes(), Concat({picture, blob})) << failure;
  }
  MemoryFile file(picture);
  file.fail_write = true;
  CQB7Data data;
  ASSERT_EQ(data.Load(Chars(blob), blob.size()), 1);
  EXPECT_EQ(data.SetQB7Data(&file), 0);
  EXPECT_EQ(file.bytes(), picture);
  // A null file is refused.
  EXPECT_EQ(data.Load(static_cast<QB7File*>(nullptr)), 0);
}

TEST(QB7DataStream, ABlobThatStartsInsideTheImageIsNotTaken) {
  // A comment segment right after SOI starts a blob whose length runs to the end of the file and
  // whose digest is right: a valid blob by its own bytes, but it starts inside the image.
  const Bytes picture = Picture();
  // Magic and version 1 as in a real header. T in bytes 12–15 is filled in below, once the file's
  // size is known.
  Bytes header = {0x40, 0x40, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  // A JPEG comment segment: FF FE and a two-byte length of 18, which counts the length field
  // itself plus the 16 header bytes.
  Bytes comment = Concat({{0xFF, 0xFE, 0, uint8_t(2 + header.size())}, header});
  // SOI, the comment, the rest of the picture, then 16 zero bytes that will hold the digest.
  Bytes file = Concat({{picture[0], picture[1]}, comment,
                       Bytes(picture.begin() + 2, picture.end()), Bytes(16, 0)});
  // The header starts at 6: two SOI bytes, two marker bytes and two length bytes.
  const size_t start = 6;
  // T runs from the header to the end of the file, so the blob ends exactly where the file does.
  const uint32_t t = static_cast<uint32_t>(file.size() - start);
  file[start + 12] = uint8_t(t >> 24);
  file[start + 13] = uint8_t(t >> 16);
  file[start + 14] = uint8_t(t >> 8);
  file[start + 15] = uint8_t(t);
  // The digest covers the T − 16 bytes before the last 16 and is written into them.
  ASSERT_TRUE(qb7data::Md5Digest(file.data() + start, t - 16, file.data() + file.size() - 16));
  // The bytes make a valid blob, so Load's refusal below can only come from where the blob starts.
  ASSERT_EQ(CQB7Data::IsQB7Data(Chars(file) + start, t), 1);

  MemoryFile stream(file);
  CQB7Data data;
  EXPECT_EQ(data.Load(&stream), 0);
}

}  // namespace
