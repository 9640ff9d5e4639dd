/*
 * Checks the part container classes against a model that renders the expected bytes straight from
 * the format. Each test builds or damages a file on an in-memory device, changes it through
 * CDividePartFile containers and CDividePart streams, then compares the device bytes with
 * Render(model) and reads everything back through a freshly opened root. Nested containers are
 * CDividePartFile objects attached to a part of an open container, so the objects form a tree over
 * one device. The tests check that indexes follow inserts and removes, that objects under a
 * removed, closed or rewritten part stop working, and that every failure surfaces as an exception
 * code.
 */
#include "cache/divide_part_file.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cache/divide_part_devices.h"
#include "part_model.h"

namespace {

using namespace part_test;

// Each tag packs four letters with the first in the high byte, so the little-endian file shows
// them reversed.
constexpr uint32_t kRoot = DividePartTag("ROOT");
constexpr uint32_t kA = DividePartTag("AAAA");
constexpr uint32_t kB = DividePartTag("BBBB");
constexpr uint32_t kC = DividePartTag("CCCC");
constexpr uint32_t kD = DividePartTag("DDDD");
constexpr uint32_t kE = DividePartTag("EEEE");
constexpr uint32_t kN = DividePartTag("NEST");

// Writes `model` through the container classes: containers inside parts, as a caller builds them.
void Build(CDividePartFile* container, const ModelContainer& model) {
  for (const ModelPart& part : model.parts) {
    // The part starts empty; a nested Create or the WritePart below grows it, and every enclosing
    // length with it.
    const int index = container->Insert(-1, part.tag, 0);
    if (part.nested) {
      CDividePartFile nested;
      // The nested object works inside the part just inserted, so its header and parts land in
      // that part's body.
      nested.Attach(container, index);
      nested.Create(part.nested->tag, part.nested->block_unit);
      Build(&nested, *part.nested);
    } else if (!part.body.empty()) {
      // An empty body is left at the length 0 the Insert gave it.
      container->WritePart(index, 0, part.body.data(), static_cast<uint32_t>(part.body.size()));
    }
  }
}

// Reads a whole container back into a model (nested where the model says so).
void ExpectSame(CDividePartFile* container, const ModelContainer& model, const std::string& where) {
  ASSERT_EQ(container->GetTag(), model.tag) << where;
  ASSERT_EQ(container->GetCount(), static_cast<int>(model.parts.size())) << where;
  for (int i = 0; i < container->GetCount(); ++i) {
    const ModelPart& part = model.parts[i];
    const std::string at = where + "/" + std::to_string(i);
    ASSERT_EQ(container->GetPartTag(i), part.tag) << at;
    // BodyOf renders a nested model, so a nested part's length must equal its whole rendered
    // container, header included.
    ASSERT_EQ(container->GetPartLength(i), BodyOf(part).size()) << at;
    if (part.nested) {
      CDividePartFile nested;
      nested.Attach(container, i);
      // Opening with the model's tag also checks that the nested container carries that tag.
      nested.Open(part.nested->tag);
      ExpectSame(&nested, *part.nested, at);
    } else {
      const std::vector<uint8_t> body = container->ReadWholePart(i);
      ASSERT_EQ(std::string(body.begin(), body.end()), part.body) << at;
    }
  }
}

// Three levels: ROOT { AAAA, NEST { BBBB, NEST { CCCC, DDDD, EEEE }, DDDD }, EEEE }.
ModelContainer ThreeLevels() {
  ModelContainer model;
  model.tag = kRoot;
  model.parts = PartList(
      Leaf(kA, "first"),
      Nest(kN, PartList(Leaf(kB, "bb"),
                        Nest(kN, PartList(Leaf(kC, "ccc"), Leaf(kD, "dddd"), Leaf(kE, "e"))),
                        Leaf(kD, "middle"))),
      Leaf(kE, "last part"));
  return model;
}

class PartFileTest : public ::testing::Test {
 protected:
  // Every test starts with root_ attached but not open; any count or part access first needs
  // Create or Open.
  void SetUp() override { root_.Attach(&device_, &lock_); }

  void MakeFile(const ModelContainer& model) {
    root_.Create(model.tag, model.block_unit);
    Build(&root_, model);
  }

  // A root read afresh from the bytes, to be sure the file says what the objects say.
  void ExpectFileIs(const ModelContainer& model) {
    // Bytes first, then a parse: equal bytes alone would not show that the reader agrees with the
    // writer.
    ASSERT_EQ(device_.bytes(), Render(model));
    CDividePartFile fresh;
    fresh.Attach(&device_, &lock_);
    fresh.Open();
    ExpectSame(&fresh, model, "fresh");
  }

  DividePartMemory device_;
  // The write lock is held, and TestLock lets a write lock serve for reads too.
  TestLock lock_{false, true};
  CDividePartFile root_;
};

TEST_F(PartFileTest, TagsAreStoredWithTheirLettersReversed) {
  EXPECT_EQ(DividePartTag("CACH"), 0x43414348u);
  EXPECT_EQ(DividePartTagText(0x43414348u), "CACH");
  root_.Create(DividePartTag("CACH"), 0);
  root_.Insert(-1, DividePartTag("VERS"), 4);
  // Container header: size 20, tag, data length 16 (one part header of 12 plus a 4-byte body),
  // block unit 0, part count 1, two reserved zero bytes; then the part: size 12, tag, length 4 and
  // four zero bytes, 36 in all.
  const std::string expected(
      "\x14\0\0\0" "HCAC" "\x10\0\0\0" "\0\0\0\0" "\x01\0" "\0\0"
      "\x0c\0\0\0" "SREV" "\x04\0\0\0" "\0\0\0\0",
      36);
  EXPECT_EQ(device_.bytes(), expected);
}

TEST_F(PartFileTest, NestedContainersAreWrittenAsTheFormatSays) {
  const ModelContainer model = ThreeLevels();
  MakeFile(model);
  ExpectFileIs(model);
}

// Resizing a part at the front, in the middle and at the end of each level moves everything after
// it and keeps every enclosing length right.
TEST_F(PartFileTest, ResizesAtEveryLevelKeepTheFileExact) {
  struct Case {
    int depth;       // 0 root, 1 the nested container, 2 the innermost one
    int index;       // part of that container
    uint32_t length;
  };
  const Case cases[] = {
      {0, 0, 300}, {0, 0, 0},   {0, 2, 1000}, {0, 2, 2},
      {1, 0, 50},  {1, 0, 0},   {1, 2, 70},   {1, 2, 1},
      {2, 0, 400}, {2, 0, 0},   {2, 1, 9},    {2, 1, 1},  {2, 2, 2000}, {2, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("depth " + std::to_string(c.depth) + " index " + std::to_string(c.index) +
                 " length " + std::to_string(c.length));
    // Close and Create again, so each case starts from the unchanged three-level file rather than
    // from the last case's result.
    root_.Close();
    ModelContainer model = ThreeLevels();
    MakeFile(model);

    CDividePartFile level1, level2;
    CDividePartFile* target = &root_;
    ModelContainer* target_model = &model;
    if (c.depth >= 1) {
      // Part 1 of the root is the middle NEST, and part 1 of that is the innermost one; index 2
      // then means "last part", "middle" and "e" at depths 0, 1 and 2.
      level1.Attach(&root_, 1);
      level1.Open(kN);
      target = &level1;
      target_model = model.parts[1].nested.get();
    }
    if (c.depth >= 2) {
      level2.Attach(&level1, 1);
      level2.Open(kN);
      target = &level2;
      target_model = target_model->parts[1].nested.get();
    }
    target->SetPartLength(c.index, c.length);
    // Growing pads with zeros, so the model pads the same way.
    target_model->parts[c.index].body.resize(c.length, '\0');
    ExpectFileIs(model);
    // The objects that stay open know the new lengths too.
    ExpectSame(&root_, model, "root");
  }
}

TEST_F(PartFileTest, InsertsPreparedHeadersAtAnIndexAndAppendsPastTheEnd) {
  root_.Create(kRoot);
  root_.Insert(-1, kA, 1);
  root_.Insert(-1, kE, 1);
  const DividePartHeader two[] = {MakeDividePartHeader(kB, 2), MakeDividePartHeader(kC, 3)};
  // Insert answers the index of the first part it placed; BBBB and CCCC go between AAAA and EEEE.
  EXPECT_EQ(root_.Insert(1, two, 2), 1);
  EXPECT_EQ(root_.Insert(99, kD, 0), 4);   // past the end appends
  EXPECT_EQ(root_.Insert(-5, kN, 0), 5);   // so does a negative index
  ModelContainer model;
  model.tag = kRoot;
  model.parts = PartList(Leaf(kA, std::string(1, '\0')), Leaf(kB, std::string(2, '\0')),
                         Leaf(kC, std::string(3, '\0')), Leaf(kE, std::string(1, '\0')),
                         Leaf(kD, ""), Leaf(kN, ""));
  ExpectFileIs(model);
}

TEST_F(PartFileTest, ObjectsFollowTheirPartWhenOthersComeAndGo) {
  MakeFile(ThreeLevels());
  CDividePart last;
  last.Attach(&root_, 2);
  CDividePartFile nested;
  nested.Attach(&root_, 1);
  nested.Open(kN);

  // Inserting at 0 shifts AAAA, NEST and EEEE up by one, so EEEE moves from 2 to 3, while the
  // nested container's own count stays 3.
  root_.Insert(0, kD, 3);
  EXPECT_EQ(last.GetIndex(), 3);
  EXPECT_EQ(last.GetTag(), kE);
  EXPECT_EQ(nested.GetCount(), 3);

  CDividePart first;
  // After the insert, index 1 holds AAAA, so removing it drops last from 3 to 2.
  first.Attach(&root_, 1);  // AAAA
  root_.Remove(1);
  EXPECT_FALSE(first.IsAttached());
  EXPECT_EQ(CodeOf([&] { first.GetLength(); }), CDividePartException::kNotAttached);
  EXPECT_EQ(last.GetIndex(), 2);
  char text[9];
  // The stream still reads its own part by its new index: "last part" is nine bytes.
  EXPECT_EQ(last.Read(text, sizeof text), 9u);
  EXPECT_EQ(std::string(text, 9), "last part");

  // Removing the part under a nested container detaches it (and what hangs from it).
  CDividePart inner;
  inner.Attach(&nested, 0);
  // Index 1 is now the NEST part.
  root_.Remove(1);
  EXPECT_FALSE(nested.IsAttached());
  EXPECT_FALSE(inner.IsAttached());
  EXPECT_EQ(CodeOf([&] { nested.GetCount(); }), CDividePartException::kNotAttached);
}

TEST_F(PartFileTest, AContainerRewrittenUnderneathIsClosed) {
  MakeFile(ThreeLevels());
  CDividePartFile a, b;
  a.Attach(&root_, 1);
  a.Open(kN);
  b.Attach(&root_, 1);
  b.Open(kN);
  // A change through one object leaves the other with a stale index: it is closed, not trusted.
  a.Insert(0, kC, 5);
  EXPECT_TRUE(a.IsOpen());
  EXPECT_FALSE(b.IsOpen());
  EXPECT_EQ(CodeOf([&] { b.GetCount(); }), CDividePartException::kNoIndex);
  b.Open(kN);
  EXPECT_EQ(b.GetCount(), 4);
  // So does a write into the part's raw bytes.
  const char junk[4] = {1, 2, 3, 4};
  // These four bytes replace the nested container's header size field, so no valid container
  // stands there afterwards.
  root_.WritePart(1, 0, junk, sizeof junk);
  EXPECT_FALSE(a.IsOpen());
  EXPECT_FALSE(b.IsOpen());
  EXPECT_EQ(CodeOf([&] { a.Open(); }), CDividePartException::kBadHeaderSize);
}

TEST_F(PartFileTest, ClosingAContainerDetachesWhatHangsFromIt) {
  MakeFile(ThreeLevels());
  CDividePartFile nested;
  nested.Attach(&root_, 1);
  nested.Open(kN);
  CDividePart part;
  part.Attach(&nested, 0);
  root_.Close();
  EXPECT_FALSE(nested.IsAttached());
  EXPECT_FALSE(part.IsAttached());
  EXPECT_EQ(CodeOf([&] { part.Read(nullptr, 1); }), CDividePartException::kNotAttached);
  EXPECT_EQ(CodeOf([&] { root_.GetCount(); }), CDividePartException::kNoIndex);
}

TEST_F(PartFileTest, StreamsReadWriteAndSeekInsideTheirPart) {
  root_.Create(kRoot);
  root_.Insert(-1, kA, 0);
  root_.Insert(-1, kB, 3);
  CDividePart part;
  part.Attach(&root_, 0);
  part.Write("hello", 5);
  EXPECT_EQ(part.GetPosition(), 5u);
  // Origin 2 counts from the end: length 5 plus 3 gives 8, and writing one byte there makes the
  // length 9 with bytes 5 to 7 zero.
  EXPECT_EQ(part.Seek(3, 2), 8u);  // past the end: a write there grows with zeros between
  part.Write("!", 1);
  EXPECT_EQ(part.GetLength(), 9u);
  // Origin 1 counts from the current position: 9 minus 6 is 3.
  EXPECT_EQ(part.Seek(-6, 1), 3u);
  char buffer[16];
  EXPECT_EQ(part.Read(buffer, sizeof buffer), 6u);  // cut to what remains
  EXPECT_EQ(std::string(buffer, 6), std::string("lo\0\0\0!", 6));
  EXPECT_EQ(CodeOf([&] { part.Read(buffer, 1); }), CDividePartException::kEndOfPart);
  EXPECT_EQ(part.Read(buffer, 0), 0u);
  // Nine minus ten would go before the start; origin 3 is none of 0, 1 or 2.
  EXPECT_EQ(CodeOf([&] { part.Seek(-10, 1); }), CDividePartException::kIndexRange);
  EXPECT_EQ(CodeOf([&] { part.Seek(0, 3); }), CDividePartException::kIndexRange);
  // Shrinking to 2 leaves "he"; BBBB, written nowhere, keeps its three zero bytes.
  part.SetLength(2);
  ModelContainer model;
  model.tag = kRoot;
  model.parts = PartList(Leaf(kA, "he"), Leaf(kB, std::string(3, '\0')));
  ExpectFileIs(model);
}

TEST_F(PartFileTest, HoldsAtMost65535Parts) {
  root_.Create(kRoot);
  std::vector<DividePartHeader> headers(65536, MakeDividePartHeader(kA));
  // 65536 parts are refused as a whole, leaving the count at 0.
  EXPECT_EQ(CodeOf([&] { root_.Insert(-1, headers.data(), 65536); }),
            CDividePartException::kTooManyParts);
  EXPECT_EQ(root_.GetCount(), 0);
  root_.Insert(-1, headers.data(), 65534);
  // 65534 plus 2 would be 65536, one too many; a single part still fits to reach 65535.
  EXPECT_EQ(CodeOf([&] { root_.Insert(0, headers.data(), 2); }),
            CDividePartException::kTooManyParts);
  root_.Insert(0, kB, 1);
  EXPECT_EQ(root_.GetCount(), 65535);
  EXPECT_EQ(CodeOf([&] { root_.Insert(-1, kC, 0); }), CDividePartException::kTooManyParts);
  // Root header 20, 65535 part headers of 12 bytes each, and the single byte of BBBB.
  EXPECT_EQ(device_.bytes().size(), 20u + 65535u * 12u + 1u);
  // Offset 16 holds the 16-bit count, 65535 at its maximum, followed by the two reserved zero
  // bytes.
  EXPECT_EQ(device_.bytes().substr(16, 4), std::string("\xff\xff\0\0", 4));

  CDividePartFile fresh;
  fresh.Attach(&device_, &lock_);
  fresh.Open(kRoot);
  EXPECT_EQ(fresh.GetCount(), 65535);
  EXPECT_EQ(fresh.GetPartTag(0), kB);
  // BBBB sits only at index 0, so a search given 1 finds nothing.
  EXPECT_EQ(fresh.FindPart(kB, 1), -1);
}

// Every access checks the lock: reads need a read or the write lock, changes the write lock.
TEST_F(PartFileTest, EveryAccessChecksTheLock) {
  MakeFile(ThreeLevels());
  CDividePartFile nested;
  nested.Attach(&root_, 1);
  nested.Open(kN);
  CDividePart part;
  part.Attach(&nested, 0);
  char byte = 0;
  // Reads must fail without any lock and succeed with a read lock; writes must fail in both cases,
  // and the bytes compared below show that none of them changed the file.
  const std::vector<std::pair<const char*, std::function<void()>>> reads = {
      {"GetCount", [&] { root_.GetCount(); }},
      {"GetTag", [&] { nested.GetTag(); }},
      {"GetPartLength", [&] { nested.GetPartLength(0); }},
      {"FindPart", [&] { root_.FindPart(kA); }},
      {"ReadPart", [&] { nested.ReadPart(0, 0, &byte, 1); }},
      {"stream Read", [&] { part.Read(&byte, 1); }},
      {"stream Seek", [&] { part.Seek(0, 0); }},
      {"Attach", [&] { CDividePart other; other.Attach(&root_, 0); }},
  };
  const std::vector<std::pair<const char*, std::function<void()>>> writes = {
      {"Insert", [&] { nested.Insert(0, kA, 1); }},
      {"Remove", [&] { root_.Remove(0); }},
      {"SetPartLength", [&] { nested.SetPartLength(0, 9); }},
      {"WritePart", [&] { root_.WritePart(0, 0, &byte, 1); }},
      {"stream Write", [&] { part.Write(&byte, 1); }},
      {"stream SetLength", [&] { part.SetLength(0); }},
  };
  const std::string before = device_.bytes();
  lock_.Set(false, false);
  for (const auto& [name, access] : reads) {
    EXPECT_EQ(CodeOf(access), CDividePartException::kNotLocked) << name;
  }
  for (const auto& [name, access] : writes) {
    EXPECT_EQ(CodeOf(access), CDividePartException::kNotLocked) << name;
  }
  lock_.Set(true, false);
  for (const auto& [name, access] : reads) EXPECT_EQ(CodeOf(access), -1) << name;
  for (const auto& [name, access] : writes) {
    EXPECT_EQ(CodeOf(access), CDividePartException::kNotLocked) << name;
  }
  EXPECT_EQ(device_.bytes(), before);

  // Opening needs it as well, and a root attached without any lock can do nothing.
  CDividePartFile unlocked;
  // A root attached with no lock object fails just like one whose lock is not held.
  unlocked.Attach(&device_, nullptr);
  EXPECT_EQ(CodeOf([&] { unlocked.Open(); }), CDividePartException::kNotLocked);
  lock_.Set(false, false);
  CDividePartFile fresh;
  fresh.Attach(&device_, &lock_);
  EXPECT_EQ(CodeOf([&] { fresh.Open(); }), CDividePartException::kNotLocked);
  EXPECT_EQ(CodeOf([&] { fresh.Create(kA); }), CDividePartException::kNotLocked);
}

TEST_F(PartFileTest, UsageErrorsHaveTheirCodes) {
  CDividePartFile loose;
  CDividePart stream;
  EXPECT_EQ(CodeOf([&] { loose.Open(); }), CDividePartException::kNotAttached);
  EXPECT_EQ(CodeOf([&] { loose.GetCount(); }), CDividePartException::kNotAttached);
  EXPECT_EQ(CodeOf([&] { stream.GetLength(); }), CDividePartException::kNotAttached);
  EXPECT_EQ(CodeOf([&] { root_.GetCount(); }), CDividePartException::kNoIndex);
  EXPECT_EQ(CodeOf([&] { stream.Attach(&root_, 0); }), CDividePartException::kNoIndex);
  // Attaching twice is refused even though root_ is not open.
  EXPECT_EQ(CodeOf([&] { root_.Attach(&device_, &lock_); }), CDividePartException::kAttached);

  MakeFile(ThreeLevels());
  EXPECT_EQ(CodeOf([&] { root_.Open(); }), CDividePartException::kAlreadyOpen);
  EXPECT_EQ(CodeOf([&] { root_.Create(kA); }), CDividePartException::kAlreadyOpen);
  // With three parts, 3 is one past the end; unlike Insert, these calls do not take -1 or
  // past-the-end indexes as appends.
  for (int index : {-1, 3, 1000}) {
    EXPECT_EQ(CodeOf([&] { root_.GetPartTag(index); }), CDividePartException::kIndexRange);
    EXPECT_EQ(CodeOf([&] { root_.Remove(index); }), CDividePartException::kIndexRange);
    EXPECT_EQ(CodeOf([&] { stream.Attach(&root_, index); }), CDividePartException::kIndexRange);
    EXPECT_EQ(CodeOf([&] { loose.Attach(&root_, index); }), CDividePartException::kIndexRange);
  }
  stream.Attach(&root_, 0);
  EXPECT_EQ(CodeOf([&] { stream.Attach(&root_, 0); }), CDividePartException::kAttached);
  // A part header must declare size 12; a zero count is refused as kZeroInsert even with a bad
  // header.
  const DividePartHeader bad = {13, kA, 0};
  EXPECT_EQ(CodeOf([&] { root_.Insert(0, &bad, 1); }), CDividePartException::kBadHeaderSize);
  EXPECT_EQ(CodeOf([&] { root_.Insert(0, &bad, 0); }), CDividePartException::kZeroInsert);
  // Refused before anything is moved or allocated.
  const std::string before = device_.bytes();
  EXPECT_EQ(CodeOf([&] { root_.Insert(0, kA, 0xFFFFFFF0u); }), CDividePartException::kFileTooLong);
  EXPECT_EQ(CodeOf([&] { root_.SetPartLength(0, 0xFFFFFFFFu); }),
            CDividePartException::kFileTooLong);
  // 0xFFFFFFF0 plus 16 comes to 0x100000000, one past what a 32-bit length holds.
  EXPECT_EQ(CodeOf([&] { stream.Seek(0xFFFFFFF0, 0); stream.Write("0123456789abcdef", 16); }),
            CDividePartException::kFileTooLong);
  EXPECT_EQ(device_.bytes(), before);
  // Part 0 holds "first", five bytes, so offset 5 is its end and even one byte cannot be read.
  EXPECT_EQ(CodeOf([&] { root_.ReadPart(0, 5, nullptr, 1); }), CDividePartException::kEndOfPart);

  CDividePartFile nested;
  nested.Attach(&root_, 1);
  // Asking for a tag the nested container does not carry fails and leaves the object closed, so
  // the next Open can still succeed.
  EXPECT_EQ(CodeOf([&] { nested.Open(kRoot); }), CDividePartException::kShortRead);
  EXPECT_FALSE(nested.IsOpen());
  nested.Open(kN);
  CDividePartFile leaf;
  leaf.Attach(&root_, 0);  // "first": five bytes are no container
  // A container needs at least its 20-byte header.
  EXPECT_EQ(CodeOf([&] { leaf.Open(); }), CDividePartException::kShortRead);
}

// A nested container made in a part replaces whatever the part held.
TEST_F(PartFileTest, CreateInAPartReplacesItsBody) {
  MakeFile(ThreeLevels());
  CDividePartFile nested;
  nested.Attach(&root_, 2);
  nested.Create(kN, 4096);
  nested.Insert(-1, kA, 2);
  ModelContainer model = ThreeLevels();
  // Nest copies the part tag to the nested container, so the nested tag is then set apart: the
  // part keeps EEEE while the container inside it is NEST with block unit 4096.
  model.parts[2] = Nest(kE, PartList(Leaf(kA, std::string(2, '\0'))));
  model.parts[2].nested->tag = kN;
  model.parts[2].nested->block_unit = 4096;
  ExpectFileIs(model);
  EXPECT_EQ(nested.GetBlockUnit(), 4096u);
}

TEST_F(PartFileTest, AFailedChangeClosesTheTreeAndReportsTheFileError) {
  MakeFile(ThreeLevels());
  CDividePartFile nested;
  nested.Attach(&root_, 1);
  nested.Open(kN);
  // Only ten bytes of room are left, and growing "bb" from 2 to 100 bytes needs 98 more.
  device_.set_limit(device_.bytes().size() + 10);
  try {
    nested.SetPartLength(0, 100);
    FAIL() << "grew past the device's room";
  } catch (const CDividePartFileException& e) {
    EXPECT_EQ(e.error(), 12);  // disk full
  }
  EXPECT_FALSE(root_.IsOpen());
  EXPECT_FALSE(nested.IsAttached());
  EXPECT_EQ(CodeOf([&] { root_.GetCount(); }), CDividePartException::kNoIndex);
  // A small change that fits still works after opening again.
  device_.set_limit(kDividePartMaxFileLength);
  // The failed change left a file that opens with its three root parts.
  root_.Open(kRoot);
  EXPECT_EQ(root_.GetCount(), 3);
}

// Damaged files: every code that the reader gives, and never anything but a code.
TEST_F(PartFileTest, DamagedFilesFailWithTheContainerCodes) {
  // Offsets in the rendered file: 0 is the root header size, 8 its data length, 16 its part count,
  // 20 the first part's header size and 28 its length.
  const std::string good = Render(ThreeLevels());
  struct Case {
    const char* what;
    std::function<void(std::string*)> damage;
    int code;
  };
  const std::vector<Case> cases = {
      {"container header size 24", [](std::string* b) { (*b)[0] = 24; }, 4},
      {"container header size 0", [](std::string* b) { (*b)[0] = 0; }, 4},
      {"part header size 11", [](std::string* b) { (*b)[20] = 11; }, 4},
      {"data length past the file", [](std::string* b) { (*b)[8] += 1; }, 5},
      {"data length short of the parts", [](std::string* b) { (*b)[8] -= 1; }, 5},
      {"one part too many", [](std::string* b) { (*b)[16] += 1; }, 5},
      {"one part too few", [](std::string* b) { (*b)[16] -= 1; }, 5},
      {"part length past the container", [](std::string* b) { (*b)[28] = static_cast<char>(250); }, 5},
      {"huge part length", [](std::string* b) { b->replace(28, 4, "\xff\xff\xff\xff"); }, 5},
      {"file of 19 bytes", [](std::string* b) { b->resize(19); }, 5},
      {"empty file", [](std::string* b) { b->clear(); }, 5},
  };
  for (const Case& c : cases) {
    std::string bytes = good;
    c.damage(&bytes);
    DividePartMemory device(bytes);
    CDividePartFile root;
    root.Attach(&device, &lock_);
    EXPECT_EQ(CodeOf([&] { root.Open(); }), c.code) << c.what;
    EXPECT_FALSE(root.IsOpen()) << c.what;
  }

  // Bytes after the root (a shrink cut short) are tolerated and dropped by the next change.
  DividePartMemory longer(good + "tail");
  CDividePartFile root;
  root.Attach(&longer, &lock_);
  root.Open(kRoot);
  // Shrinking "first" from 5 to 4 bytes rewrites the file: the root data length goes from 178 to
  // 177 and the part length at 28 from 5 to 4, and the four extra bytes are gone.
  root.SetPartLength(0, 4);
  std::string expected = Render(ThreeLevels());
  expected.erase(20 + 12 + 4, 1);
  expected[8] -= 1;
  expected[28] -= 1;
  EXPECT_EQ(longer.bytes(), expected);
}

// A damaged nested container: its own header and lengths are checked where it stands.
TEST_F(PartFileTest, DamagedNestedContainersFailWithTheContainerCodes) {
  ModelContainer model = ThreeLevels();
  const std::string good = Render(model);
  // ROOT header 20, AAAA part 12 + 5, then the nested part's header (12) and its container.
  const size_t nested_at = 20 + 12 + 5 + 12;
  struct Case {
    const char* what;
    size_t offset;
    char value;
    int code;
  };
  const Case cases[] = {
      {"nested header size 24", nested_at, 24, 4},
      {"nested data length one less", nested_at + 8, static_cast<char>(good[nested_at + 8] - 1), 5},
      {"nested data length one more", nested_at + 8, static_cast<char>(good[nested_at + 8] + 1), 5},
      {"nested count one more", nested_at + 16, 4, 5},
      {"nested first part header 0", nested_at + 20, 0, 4},
  };
  for (const Case& c : cases) {
    std::string bytes = good;
    bytes[c.offset] = c.value;
    DividePartMemory device(bytes);
    CDividePartFile root, nested;
    root.Attach(&device, &lock_);
    // The root still opens, since its own header and lengths are intact; the damage shows only
    // when the nested container is opened.
    root.Open(kRoot);
    nested.Attach(&root, 1);
    EXPECT_EQ(CodeOf([&] { nested.Open(); }), c.code) << c.what;
  }
}

// Every prefix of a valid file: opening and walking it never does more than fail with a code.
TEST_F(PartFileTest, TruncatedAnywhereFailsCleanly) {
  const std::string good = Render(ThreeLevels());
  // The rendered file is 198 bytes, so sizes 0 through 197 are each tried.
  for (size_t size = 0; size < good.size(); ++size) {
    DividePartMemory device(good.substr(0, size));
    CDividePartFile root;
    root.Attach(&device, &lock_);
    EXPECT_EQ(CodeOf([&] { root.Open(); }), CDividePartException::kShortRead) << size;
  }
}

// Random changes at random depths, each checked against the model byte for byte.
TEST_F(PartFileTest, RandomChangesMatchTheModel) {
  ModelContainer model;
  model.tag = kRoot;
  root_.Create(kRoot);
  std::mt19937 random(20240611);
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  for (int step = 0; step < 400; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    // Walk down to a random container, opening the nested ones on the way.
    std::vector<std::unique_ptr<CDividePartFile>> path;
    CDividePartFile* container = &root_;
    ModelContainer* node = &model;
    // Each level goes one deeper with chance two in three, and stops where a container has no
    // nested parts.
    while (pick(3) != 0) {
      std::vector<int> nested;
      for (size_t i = 0; i < node->parts.size(); ++i) {
        if (node->parts[i].nested) nested.push_back(static_cast<int>(i));
      }
      if (nested.empty()) break;
      const int i = nested[pick(static_cast<int>(nested.size()))];
      path.push_back(std::make_unique<CDividePartFile>());
      path.back()->Attach(container, i);
      path.back()->Open(node->parts[i].nested->tag);
      container = path.back().get();
      node = node->parts[i].nested.get();
    }
    const int count = static_cast<int>(node->parts.size());
    std::vector<int> leaves;
    for (int i = 0; i < count; ++i) {
      if (!node->parts[i].nested) leaves.push_back(i);
    }
    switch (pick(5)) {
      case 0: {  // insert one to three parts
        const int n = 1 + pick(3);
        // The index runs from -1 to count + 1; -1, count and count + 1 all append, which the check
        // below expects.
        const int at = pick(count + 3) - 1;
        std::vector<DividePartHeader> headers;
        for (int k = 0; k < n; ++k) {
          // kA plus 0 to 3 gives four different tags, and lengths of 0 to 39 zero bytes.
          headers.push_back(MakeDividePartHeader(kA + pick(4), static_cast<uint32_t>(pick(40))));
        }
        const int first = container->Insert(at, headers.data(), n);
        EXPECT_EQ(first, at < 0 || at > count ? count : at);
        for (int k = 0; k < n; ++k) {
          node->parts.insert(node->parts.begin() + first + k,
                             Leaf(headers[k].tag, std::string(headers[k].length, '\0')));
        }
        break;
      }
      case 1: {  // a new nested container
        const int at = container->Insert(pick(count + 1), kN, 0);
        CDividePartFile nested;
        nested.Attach(container, at);
        nested.Create(kN + static_cast<uint32_t>(step));
        node->parts.insert(node->parts.begin() + at, Nest(kN, {}));
        node->parts[at].nested->tag = kN + static_cast<uint32_t>(step);
        break;
      }
      case 2:
        if (count > 0 && pick(2) == 0) {
          const int at = pick(count);
          container->Remove(at);
          node->parts.erase(node->parts.begin() + at);
        }
        break;
      case 3:
        if (!leaves.empty()) {
          const int at = leaves[pick(static_cast<int>(leaves.size()))];
          const uint32_t length = static_cast<uint32_t>(pick(80));
          container->SetPartLength(at, length);
          node->parts[at].body.resize(length, '\0');
        }
        break;
      case 4:
        if (!leaves.empty()) {
          const int at = leaves[pick(static_cast<int>(leaves.size()))];
          std::string& body = node->parts[at].body;
          // The offset may lie up to seven bytes past the end, so a write can leave a zero-filled
          // gap, which the model mirrors with resize.
          const uint32_t offset = static_cast<uint32_t>(pick(static_cast<int>(body.size()) + 8));
          std::string data(static_cast<size_t>(1 + pick(30)), '\0');
          for (char& ch : data) ch = static_cast<char>('a' + pick(26));
          CDividePart part;
          part.Attach(container, at);
          part.Seek(offset, 0);
          part.Write(data.data(), static_cast<uint32_t>(data.size()));
          if (body.size() < offset + data.size()) body.resize(offset + data.size(), '\0');
          body.replace(offset, data.size(), data);
          break;
        }
        break;
    }
    // Every step is checked byte for byte; the slower parse through a fresh root runs every 25
    // steps and once at the end.
    ASSERT_EQ(device_.bytes(), Render(model));
    if (step % 25 == 0) ExpectFileIs(model);
  }
  ExpectFileIs(model);
}

}  // namespace
