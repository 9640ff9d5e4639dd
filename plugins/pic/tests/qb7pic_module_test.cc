// The staged qb7pic.so as the program sees it: loaded with dlopen, reached only through its
// two exports and the QB7Picture, QB7EnumPicType and QB7LastError tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "platform/draw_target.h"
#include "platform/global_memory.h"
#include "plugin/qb7_interfaces.h"
#include "test_bmp.h"
#include "test_pictures.h"
#include "test_support/files.h"
#include "test_support/staged_module.h"

namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty vector rather than stopping the test here.
std::vector<uint8_t> ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteBytes(const fs::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Counts progress reports; answers false from the report numbered `stop_at` on.
class CountingProgress final : public QB7ProgressCall {
 public:
  // A negative stop_at never stops. Otherwise the report that brings the count to stop_at answers
  // false: with 3, reports one and two answer true and the third answers false.
  explicit CountingProgress(int stop_at = -1) : stop_at_(stop_at) {}
  // Hands out itself only for its own name and QB7Base, with no reference count, and clears out
  // for every other name.
  bool QueryInterface(const char* name, QB7Base** out) override {
    *out = nullptr;
    if (std::strcmp(name, "QB7ProgressCall") != 0 && std::strcmp(name, "QB7Base") != 0) return false;
    *out = this;
    return true;
  }
  // Tests keep these objects on the stack, so giving up a reference frees nothing.
  void Destroy() override {}
  bool Progress(int32_t done, int32_t total) override {
    reports.push_back({done, total});
    return stop_at_ < 0 || static_cast<int>(reports.size()) < stop_at_;
  }
  std::vector<std::pair<int32_t, int32_t>> reports;

 private:
  int stop_at_;
};

constexpr char kModuleFile[] = "qb7pic.so";

// Each test gets a fresh QB7Picture from the module's create export, plus its two other interfaces
// and a temporary folder for files.
class Qb7picModuleTest : public test_support::StagedModuleTest<kModuleFile> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StagedModuleTest::SetUp());
    QB7Base* base = nullptr;
    // Zero from create_ means success, and picture_ takes over the one reference it hands back.
    ASSERT_EQ(create_("QB7Picture", &base), 0);
    picture_.reset(static_cast<QB7Picture*>(base));
    QB7Base* e = nullptr;
    QB7Base* l = nullptr;
    ASSERT_TRUE(picture_->QueryInterface("QB7EnumPicType", &e));
    ASSERT_TRUE(picture_->QueryInterface("QB7LastError", &l));
    types_.reset(static_cast<QB7EnumPicType*>(e));
    error_.reset(static_cast<QB7LastError*>(l));
    ASSERT_FALSE(folder_.path().empty());
  }
  // All three references are dropped before asking can_unload_, so a test that keeps a reference
  // of its own fails here.
  void TearDown() override {
    picture_.reset();
    types_.reset();
    error_.reset();
    EXPECT_TRUE(can_unload_());
  }

  int32_t LastError() { return error_->GetLastError(); }

  // Builds the BMP that `spec` describes and loads it through LoadMemory.
  void LoadBmp(const pictest::BmpSpec& spec) {
    const std::vector<uint8_t> file = pictest::BuildBmp(spec);
    ASSERT_TRUE(picture_->LoadMemory(file.data(), static_cast<uint32_t>(file.size())));
  }

  // Frees the block itself and checks that the reported size matches the block, so callers see
  // only the bytes.
  std::vector<uint8_t> SaveToMemory(int32_t type) {
    HGLOBAL block = nullptr;
    uint32_t size = 0;
    EXPECT_TRUE(picture_->SaveMemory(&block, &size, type));
    std::vector<uint8_t> bytes = platform::GlobalBlockBytes(block);
    EXPECT_EQ(bytes.size(), size);
    platform::GlobalFree(block);
    return bytes;
  }

  std::string PathOf(const char* name) { return folder_.Child(name); }

  QB7Ptr<QB7Picture> picture_;
  QB7Ptr<QB7EnumPicType> types_;
  QB7Ptr<QB7LastError> error_;
  test_support::TempFolder folder_{"qb7pic-test"};
};

// --- the object and its interfaces ---

TEST_F(Qb7picModuleTest, OnlyTheExactClassNameCreatesAnObject) {
  // Matching is exact and case sensitive. Changed case, a trailing space, the base or
  // sub-interface names, and the empty string all answer -2.
  for (const char* name : {"qb7picture", "QB7PICTURE", "QB7Picture ", "QB7Base", "ExtPicture", "QB7EnumPicType", ""}) {
    // Starts non-null so the test can see create_ clear the out pointer on failure.
    QB7Base* base = reinterpret_cast<QB7Base*>(this);
    EXPECT_EQ(create_(name, &base), -2) << name;
    EXPECT_EQ(base, nullptr) << name;
  }
}

// The enum and last-error interfaces are separate pointers. Yet asking either of them for
// QB7Picture or QB7Base answers the main object, and every reference counts toward one shared
// lifetime.
TEST_F(Qb7picModuleTest, ThreeSubObjectsShareOneCount) {
  QB7Base* main = nullptr;
  QB7Base* base = nullptr;
  ASSERT_TRUE(types_->QueryInterface("QB7Picture", &main));
  ASSERT_TRUE(error_->QueryInterface("QB7Base", &base));
  EXPECT_EQ(main, static_cast<QB7Base*>(picture_.get()));
  EXPECT_EQ(base, static_cast<QB7Base*>(picture_.get()));
  EXPECT_NE(static_cast<QB7Base*>(types_.get()), main);
  EXPECT_NE(static_cast<QB7Base*>(error_.get()), main);
  EXPECT_NE(static_cast<QB7Base*>(error_.get()), static_cast<QB7Base*>(types_.get()));

  QB7Base* none = reinterpret_cast<QB7Base*>(this);
  EXPECT_FALSE(picture_->QueryInterface("QB7Cryptogram", &none));
  EXPECT_EQ(none, nullptr);
  // Interface names are case sensitive here too.
  EXPECT_FALSE(types_->QueryInterface("qb7lasterror", &none));

  // Five references now; the object lives until the last is given up.
  main->Destroy();
  base->Destroy();
  picture_.reset();
  types_.reset();
  // After main, base, picture_ and types_ are given up, error_ alone still keeps the module in
  // use.
  EXPECT_FALSE(can_unload_());
  error_.reset();
  EXPECT_TRUE(can_unload_());
}

// GetTypeName answers the number of characters written, without the terminator. A null or
// zero-size buffer asks instead for the full size, terminator included.
TEST_F(Qb7picModuleTest, TypeNamesCountAndRevision) {
  EXPECT_EQ(types_->GetTypeCount(), 2);
  EXPECT_EQ(picture_->GetRevision(), 3);
  const char* bmp = "Windows BMP, with no compression";
  const char* jpeg = "JPEG File Interchange Format with YUV 4:1:1 color space";
  char buffer[80];
  EXPECT_EQ(types_->GetTypeName(0, buffer, sizeof buffer), static_cast<int32_t>(std::strlen(bmp)));
  EXPECT_STREQ(buffer, bmp);
  EXPECT_EQ(types_->GetTypeName(1, buffer, sizeof buffer), static_cast<int32_t>(std::strlen(jpeg)));
  EXPECT_STREQ(buffer, jpeg);
  EXPECT_EQ(types_->GetTypeName(1, nullptr, 0), static_cast<int32_t>(std::strlen(jpeg) + 1));
  EXPECT_EQ(types_->GetTypeName(0, buffer, 0), static_cast<int32_t>(std::strlen(bmp) + 1));
  // Truncates to size minus one characters and still terminates, so a size of 8 yields 7
  // characters.
  EXPECT_EQ(types_->GetTypeName(0, buffer, 8), 7);
  EXPECT_STREQ(buffer, "Windows");
  // A size of 1 leaves room only for the terminator.
  EXPECT_EQ(types_->GetTypeName(0, buffer, 1), 0);
  EXPECT_STREQ(buffer, "");
  // Indexes outside 0..1 answer -5001, and a null buffer with a nonzero size answers -5002. The
  // error is also stored for GetLastError.
  EXPECT_EQ(types_->GetTypeName(2, buffer, sizeof buffer), -5001);
  EXPECT_EQ(types_->GetTypeName(-1, buffer, sizeof buffer), -5001);
  EXPECT_EQ(types_->GetTypeName(0, nullptr, 10), -5002);
  EXPECT_EQ(LastError(), -5002);
}

// Reserved answers 0 and leaves the stored error untouched.
TEST_F(Qb7picModuleTest, LastErrorSlots) {
  error_->SetLastError(-1234);
  EXPECT_EQ(LastError(), -1234);
  EXPECT_EQ(error_->Reserved(1, 2), 0);
  EXPECT_EQ(LastError(), -1234);
}

// --- without a picture ---

TEST_F(Qb7picModuleTest, NothingHeldAnswersNoPicture) {
  // Each picture call made with nothing loaded answers its own failure value and stores -3000. The
  // error is reset before each call, so a call that does not set it is caught.
  struct Step {
    const char* name;
    std::function<int64_t(QB7Picture*)> call;
    int64_t expected;
  };
  platform::SoftwareDrawTarget target(4, 4);
  const platform::Rect rect{0, 0, 4, 4};
  // The out values start as junk so the test sees SaveMemory set them to null and 0.
  HGLOBAL block = reinterpret_cast<HGLOBAL>(this);
  uint32_t size = 99;
  const Step steps[] = {
      {"GetWidth", [](QB7Picture* p) { return p->GetWidth(); }, 0},
      {"GetHeight", [](QB7Picture* p) { return p->GetHeight(); }, 0},
      {"GetBitCount", [](QB7Picture* p) { return p->GetBitCount(); }, 0},
      {"GetPictureType", [](QB7Picture* p) { return p->GetPictureType(); }, -3000},
      {"GetDIB", [](QB7Picture* p) { return reinterpret_cast<int64_t>(p->GetDIB()); }, 0},
      {"SaveMemory", [&](QB7Picture* p) { return p->SaveMemory(&block, &size, 0); }, 0},
      {"SaveFile", [&](QB7Picture* p) { return p->SaveFile(PathOf("none.bmp").c_str(), 1); }, 0},
      {"Resize", [](QB7Picture* p) { return p->Resize(5, 5); }, 0},
      {"Draw", [&](QB7Picture* p) { return p->Draw(&target, &rect); }, 0},
  };
  for (const Step& step : steps) {
    error_->SetLastError(0);
    EXPECT_EQ(step.call(picture_.get()), step.expected) << step.name;
    EXPECT_EQ(LastError(), -3000) << step.name;
  }
  EXPECT_EQ(block, nullptr);
  EXPECT_EQ(size, 0u);
  // The failed SaveFile must not create a file.
  EXPECT_FALSE(fs::exists(PathOf("none.bmp")));
}

// A zero side is refused with -5003, and the held picture keeps its size.
TEST_F(Qb7picModuleTest, ResizeWithAZeroSideAnswersZeroSize) {
  LoadBmp({.width = 4, .height = 4, .bit_count = 24});
  EXPECT_FALSE(picture_->Resize(4, 0));
  EXPECT_EQ(LastError(), -5003);
  EXPECT_FALSE(picture_->Resize(0, 4));
  EXPECT_EQ(LastError(), -5003);
  EXPECT_EQ(picture_->GetWidth(), 4);
}

// --- BMP ---

TEST_F(Qb7picModuleTest, LoadsBmpFromMemoryAndFile) {
  const pictest::BmpSpec spec{.width = 7, .height = 5, .bit_count = 8};
  const std::vector<uint8_t> file = pictest::BuildBmp(spec);
  // Set to -1 first, to show that a successful load clears the error to 0.
  error_->SetLastError(-1);
  ASSERT_TRUE(picture_->LoadMemory(file.data(), static_cast<uint32_t>(file.size())));
  EXPECT_EQ(LastError(), 0);
  EXPECT_EQ(picture_->GetPictureType(), 0);
  EXPECT_EQ(picture_->GetWidth(), 7);
  EXPECT_EQ(picture_->GetHeight(), 5);
  EXPECT_EQ(picture_->GetBitCount(), 8);
  HGLOBAL dib = picture_->GetDIB();
  // GetDIB hands out a new block on each call, whose bytes equal what pictest::PackedOf gives for
  // the file. The test frees it.
  EXPECT_EQ(platform::GlobalBlockBytes(dib), pictest::PackedOf(file));
  EXPECT_EQ(platform::GlobalFree(dib), nullptr) << "the caller owns the copy";

  const std::string path = PathOf("picture.bmp");
  // Core-header BMP files load too, and GetFileType names them type 0.
  WriteBytes(path, pictest::BuildBmp({.width = 3, .height = 9, .bit_count = 24, .core = true}));
  ASSERT_TRUE(picture_->LoadFile(path.c_str()));
  EXPECT_EQ(picture_->GetWidth(), 3);
  EXPECT_EQ(picture_->GetHeight(), 9);
  EXPECT_EQ(picture_->GetBitCount(), 24);
  EXPECT_EQ(types_->GetFileType(path.c_str()), 0);
}

// Runs LoadFile and GetFileType on each bad path. A missing file and a folder answer -7003, a
// too-short file -7001, and unrecognised content -9000. A truncated BMP fails to load with
// -100000, yet still reads as type 0.
TEST_F(Qb7picModuleTest, FileAndDataFailuresAnswerTheirCodes) {
  WriteBytes(PathOf("short"), {'B', 'M', 1, 2, 3});
  WriteBytes(PathOf("text"), std::vector<uint8_t>(100, 'a'));
  std::vector<uint8_t> broken = pictest::BuildBmp({.width = 4, .height = 4, .bit_count = 24});
  broken.resize(broken.size() - 1);
  WriteBytes(PathOf("broken.bmp"), broken);
  struct Case {
    std::string path;
    int32_t load, type;
  };
  const Case cases[] = {
      {PathOf("missing"), -7003, -7003},
      {PathOf("short"), -7001, -7001},
      {PathOf("text"), -9000, -9000},
      {PathOf("broken.bmp"), -100000, 0},
      {folder_.path(), -7003, -7003},
  };
  // A loaded picture that every failed load below must leave in place.
  LoadBmp({.width = 2, .height = 2, .bit_count = 24});
  for (const Case& c : cases) {
    EXPECT_FALSE(picture_->LoadFile(c.path.c_str())) << c.path;
    EXPECT_EQ(LastError(), c.load) << c.path;
    EXPECT_EQ(types_->GetFileType(c.path.c_str()), c.type) << c.path;
  }
  // A failed load keeps the picture held before.
  EXPECT_EQ(picture_->GetWidth(), 2);
  EXPECT_EQ(picture_->GetPictureType(), 0);

  EXPECT_FALSE(picture_->LoadMemory(broken.data(), static_cast<uint32_t>(broken.size())));
  EXPECT_EQ(LastError(), -100000);
  // A null path is reported like a file that cannot be opened.
  EXPECT_FALSE(picture_->LoadFile(nullptr));
  EXPECT_EQ(LastError(), -7003);
}

// 53 bytes starting with BM are not taken as a BMP. The block is tested as a JPEG instead and
// fails with that test's code, which LoadMemory then reports.
TEST_F(Qb7picModuleTest, ShortBlockBeginningWithBmIsTestedAsJpeg) {
  std::vector<uint8_t> block = pictest::BuildBmp({.width = 2, .height = 2, .bit_count = 24});
  block.resize(53);
  const int32_t type = types_->GetMemoryType(block.data(), 53);
  EXPECT_LT(type, 0);
  EXPECT_NE(type, -100000) << "not read as a BMP";
  EXPECT_FALSE(picture_->LoadMemory(block.data(), 53));
  EXPECT_EQ(LastError(), type);
  EXPECT_LT(types_->GetMemoryType(nullptr, 0), 0);
}

// A 4-bit BMP saved as type 0 comes back byte for byte, both in memory and in a file.
TEST_F(Qb7picModuleTest, SavesBmpToMemoryAndFile) {
  const std::vector<uint8_t> source = pictest::BuildBmp({.width = 6, .height = 2, .bit_count = 4});
  ASSERT_TRUE(picture_->LoadMemory(source.data(), static_cast<uint32_t>(source.size())));
  EXPECT_EQ(SaveToMemory(0), source);
  const std::string path = PathOf("out.bmp");
  ASSERT_TRUE(picture_->SaveFile(path.c_str(), 0));
  EXPECT_EQ(ReadBytes(path), source);
  // Other types write nothing and succeed.
  error_->SetLastError(-1);
  // Types other than 0 and 1 answer success, store 0 and write nothing. The memory block and size
  // come back as null and 0.
  ASSERT_TRUE(picture_->SaveFile(PathOf("other").c_str(), 2));
  EXPECT_EQ(LastError(), 0);
  EXPECT_FALSE(fs::exists(PathOf("other")));
  HGLOBAL block = reinterpret_cast<HGLOBAL>(this);
  uint32_t size = 5;
  EXPECT_TRUE(picture_->SaveMemory(&block, &size, 7));
  EXPECT_EQ(block, nullptr);
  EXPECT_EQ(size, 0u);
  // An unwritable place is reported.
  EXPECT_FALSE(picture_->SaveFile(PathOf("no/such/folder/out.bmp").c_str(), 0));
  EXPECT_EQ(LastError(), -7003);
}

TEST_F(Qb7picModuleTest, SavedJpegCarriesTheCommentAndSeventyTwoDpi) {
  const pictest::Picture photo = pictest::Photo(40, 30);
  std::vector<uint8_t> packed;
  // A 24-bit picture set through SetDIB.
  {
    // A 40 by 30, 24-bit DIB. Rows of 120 bytes need no padding, rows are stored bottom first, and
    // each pixel is stored as blue, green, red.
    std::vector<uint8_t> dib(40 + 120 * 30, 0);
    const uint8_t header[16] = {40, 0, 0, 0, 40, 0, 0, 0, 30, 0, 0, 0, 1, 0, 24, 0};
    std::memcpy(dib.data(), header, sizeof header);
    for (int y = 0; y < 30; ++y)
      for (int x = 0; x < 40; ++x) {
        uint8_t* p = &dib[40 + static_cast<size_t>(29 - y) * 120 + static_cast<size_t>(x) * 3];
        const size_t i = static_cast<size_t>(y * 40 + x);
        p[0] = photo.b[i], p[1] = photo.g[i], p[2] = photo.r[i];
      }
    platform::GlobalMemory block(platform::GlobalAllocCopy(dib));
    ASSERT_TRUE(picture_->SetDIB(block.get()));
  }
  // Types 1 and -1 both save a JPEG. Each must start with the start marker and the JFIF segment
  // and must carry the comment.
  for (int32_t type : {1, -1}) {
    const std::vector<uint8_t> jpeg = SaveToMemory(type);
    ASSERT_GT(jpeg.size(), 200u);
    EXPECT_EQ(jpeg[0], 0xFF);
    EXPECT_EQ(jpeg[1], 0xD8);
    const std::vector<uint8_t> app0 = {0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F', 0, 1, 2, 1, 0, 72, 0, 72, 0, 0};
    EXPECT_TRUE(std::equal(app0.begin(), app0.end(), jpeg.begin() + 2));
    // The marker, then length 20 (17 characters plus 3), then the text. The find below also
    // demands the terminating zero.
    const std::string comment("\xFF\xFE\x00\x14this is test data", 21);
    EXPECT_NE(std::string(jpeg.begin(), jpeg.end()).find(comment + '\0'), std::string::npos);
  }
  const std::string path = PathOf("out.jpg");
  ASSERT_TRUE(picture_->SaveFile(path.c_str(), 1));
  // Saving to a file writes exactly the bytes that saving to memory gives.
  EXPECT_EQ(ReadBytes(path), SaveToMemory(1));
}

// --- SetDIB, GetDIB, Resize, Draw ---

TEST_F(Qb7picModuleTest, SetDibKeepsItsOwnCopyAndRefusesIncompleteBitmaps) {
  // SetDIB is given the packed bitmap that PackedOf extracts from a built BMP.
  std::vector<uint8_t> dib = pictest::PackedOf(pictest::BuildBmp({.width = 5, .height = 3, .bit_count = 8}));
  platform::GlobalMemory block(platform::GlobalAllocCopy(dib));
  ASSERT_TRUE(picture_->SetDIB(block.get()));
  EXPECT_EQ(LastError(), 0);
  {
    platform::GlobalLockGuard lock(block.get());
    // Flipping the last byte of the caller's block after SetDIB must not reach the copy that
    // GetDIB returns.
    lock.bytes()[dib.size() - 1] ^= 0xFF;  // the caller's block changes; the held copy does not
  }
  HGLOBAL copy = picture_->GetDIB();
  EXPECT_EQ(platform::GlobalBlockBytes(copy), dib);
  platform::GlobalFree(copy);

  struct Case {
    const char* name;
    size_t offset;
    std::vector<uint8_t> bytes;
    size_t size;
  };
  // Each case patches bytes at an offset and then cuts to a size. Writing 0 at offset 4 zeroes the
  // width because 5 fits in one byte.
  const Case cases[] = {
      {"one byte short", 0, {}, dib.size() - 1},
      {"header of 12 bytes", 0, {12}, dib.size()},
      {"compressed", 16, {1}, dib.size()},
      {"zero width", 4, {0}, dib.size()},
      {"header only", 0, {}, 40},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bad = dib;
    std::copy(c.bytes.begin(), c.bytes.end(), bad.begin() + static_cast<long>(c.offset));
    bad.resize(c.size);
    platform::GlobalMemory bad_block(platform::GlobalAllocCopy(bad));
    EXPECT_FALSE(picture_->SetDIB(bad_block.get())) << c.name;
    EXPECT_EQ(LastError(), -100000) << c.name;
  }
  // Null and already freed handles are refused as well.
  EXPECT_FALSE(picture_->SetDIB(nullptr));
  platform::GlobalMemory freed(platform::GlobalAllocCopy(dib));
  HGLOBAL stale = freed.get();
  freed.reset();
  EXPECT_FALSE(picture_->SetDIB(stale));
  // The picture set first is still held.
  EXPECT_EQ(picture_->GetWidth(), 5);
  EXPECT_EQ(picture_->GetBitCount(), 8);
}

TEST_F(Qb7picModuleTest, ResizeStretchesByNearestPixelKeepingBitCount) {
  LoadBmp({.width = 2, .height = 2, .bit_count = 8});
  // Each source pixel covers 2 columns and 3 rows of the 4 by 6 result, hence x / 2 and y / 3
  // below.
  ASSERT_TRUE(picture_->Resize(4, 6));
  EXPECT_EQ(picture_->GetWidth(), 4);
  EXPECT_EQ(picture_->GetHeight(), 6);
  EXPECT_EQ(picture_->GetBitCount(), 8);
  platform::SoftwareDrawTarget target(4, 6);
  const platform::Rect rect{0, 0, 4, 6};
  ASSERT_TRUE(picture_->Draw(&target, &rect));
  const pictest::BmpSpec spec{.width = 2, .height = 2, .bit_count = 8};
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 4; ++x) EXPECT_EQ(target.Pixel(x, y), pictest::SpecColor(spec, x / 2, y / 3, 256));
  // A side of 16385 is refused with -2000.
  EXPECT_FALSE(picture_->Resize(16385, 2));
  EXPECT_EQ(LastError(), -2000);
}

TEST_F(Qb7picModuleTest, DrawPaintsStretchedAndRestoresTheStretchMode) {
  const pictest::BmpSpec spec{.width = 3, .height = 2, .bit_count = 24};
  LoadBmp(spec);
  platform::SoftwareDrawTarget target(8, 6, 0x010203);
  target.SetStretchMode(platform::StretchMode::kHalftone);
  // The painted area is columns 1 to 6 and rows 1 to 4, 6 by 4 pixels, so each of the 3 by 2
  // source pixels fills a 2 by 2 square.
  const platform::Rect rect{1, 1, 7, 5};
  ASSERT_TRUE(picture_->Draw(&target, &rect));
  // Whatever mode Draw uses while painting, the target's halftone setting must be back afterwards.
  EXPECT_EQ(target.stretch_mode(), platform::StretchMode::kHalftone);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 6; ++x) EXPECT_EQ(target.Pixel(x + 1, y + 1), pictest::SpecColor(spec, x / 2, y / 2, 1));
  // Pixels outside the rect keep the fill colour the target was made with.
  EXPECT_EQ(target.Pixel(0, 0), 0x010203u);
  EXPECT_EQ(target.Pixel(7, 5), 0x010203u);
  EXPECT_FALSE(picture_->Draw(nullptr, &rect));
  EXPECT_FALSE(picture_->Draw(&target, nullptr));
}

// ChangeBitCount fails here and leaves the bit count as it was.
TEST_F(Qb7picModuleTest, ChangeBitCountIsNotSupported) {
  LoadBmp({.width = 2, .height = 2, .bit_count = 4});
  EXPECT_FALSE(picture_->ChangeBitCount(8, 0));
  EXPECT_EQ(picture_->GetBitCount(), 4);
}

// --- JPEG ---

// A JPEG of the photo-like test picture made by saving through the module.
std::vector<uint8_t> PhotoJpeg(QB7Picture* picture, const pictest::Picture& photo) {
  std::vector<uint8_t> dib;
  // Rows are padded to a multiple of 4 bytes: width 61 gives 183 bytes, rounded up to 184.
  const int32_t row = (photo.width * 3 + 3) / 4 * 4;
  dib.assign(40 + static_cast<size_t>(row * photo.height), 0);
  // Width and height go in as their low two bytes, little endian.
  const uint8_t header[16] = {40, 0, 0, 0, static_cast<uint8_t>(photo.width), static_cast<uint8_t>(photo.width >> 8), 0, 0,
                              static_cast<uint8_t>(photo.height), static_cast<uint8_t>(photo.height >> 8), 0, 0, 1, 0, 24, 0};
  std::memcpy(dib.data(), header, sizeof header);
  for (int y = 0; y < photo.height; ++y)
    for (int x = 0; x < photo.width; ++x) {
      uint8_t* p = &dib[40 + static_cast<size_t>((photo.height - 1 - y) * row + x * 3)];
      const size_t i = static_cast<size_t>(y * photo.width + x);
      p[0] = photo.b[i], p[1] = photo.g[i], p[2] = photo.r[i];
    }
  platform::GlobalMemory block(platform::GlobalAllocCopy(dib));
  HGLOBAL jpeg = nullptr;
  uint32_t size = 0;
  // Returns empty if SetDIB or the save fails. On success the picture now holds the photo, in
  // place of whatever it held before.
  if (!picture->SetDIB(block.get()) || !picture->SaveMemory(&jpeg, &size, 1)) return {};
  std::vector<uint8_t> bytes = platform::GlobalBlockBytes(jpeg);
  platform::GlobalFree(jpeg);
  return bytes;
}

TEST_F(Qb7picModuleTest, SavedJpegLoadsBackAsA24BitPictureCloseToTheSource) {
  const pictest::Picture photo = pictest::Photo(61, 47);
  const std::vector<uint8_t> jpeg = PhotoJpeg(picture_.get(), photo);
  ASSERT_FALSE(jpeg.empty());
  EXPECT_EQ(types_->GetMemoryType(jpeg.data(), static_cast<uint32_t>(jpeg.size())), 1);

  // A second object loads the bytes, so the result cannot come from the DIB that picture_ still
  // holds. Its QB7Ptr is released at the end of the test, before TearDown checks unloading.
  QB7Base* base = nullptr;
  ASSERT_EQ(create_("QB7Picture", &base), 0);
  QB7Ptr<QB7Picture> loaded(static_cast<QB7Picture*>(base));
  ASSERT_TRUE(loaded->LoadMemory(jpeg.data(), static_cast<uint32_t>(jpeg.size())));
  EXPECT_EQ(loaded->GetPictureType(), 1);
  EXPECT_EQ(loaded->GetWidth(), 61);
  EXPECT_EQ(loaded->GetHeight(), 47);
  EXPECT_EQ(loaded->GetBitCount(), 24);
  platform::SoftwareDrawTarget target(61, 47);
  const platform::Rect rect{0, 0, 61, 47};
  ASSERT_TRUE(loaded->Draw(&target, &rect));
  std::vector<uint8_t> rgb;
  // Target pixels carry red in bits 16 to 23, green in 8 to 15 and blue in 0 to 7. They are
  // unpacked into the red, green, blue byte order that Psnr compares.
  for (uint32_t pixel : target.pixels()) {
    rgb.push_back(static_cast<uint8_t>(pixel >> 16)), rgb.push_back(static_cast<uint8_t>(pixel >> 8));
    rgb.push_back(static_cast<uint8_t>(pixel));
  }
  EXPECT_GE(pictest::Psnr(photo, rgb), 25.0);

  const std::string path = PathOf("photo.jpg");
  WriteBytes(path, jpeg);
  EXPECT_EQ(types_->GetFileType(path.c_str()), 1);
  ASSERT_TRUE(loaded->LoadFile(path.c_str()));
  EXPECT_EQ(loaded->GetPictureType(), 1);
  EXPECT_EQ(loaded->GetWidth(), 61);
}

TEST_F(Qb7picModuleTest, LoadingAJpegFileReportsProgressInTwoHalves) {
  const pictest::Picture photo = pictest::Photo(400, 300);
  const std::vector<uint8_t> jpeg = PhotoJpeg(picture_.get(), photo);
  // At least four 4096-byte pieces, so reading gives several reports before decoding starts.
  ASSERT_GT(jpeg.size(), 3u * 4096);
  const std::string path = PathOf("progress.jpg");
  WriteBytes(path, jpeg);
  const int32_t total = static_cast<int32_t>(jpeg.size());

  CountingProgress progress;
  picture_->SetProgressCall(&progress);
  ASSERT_TRUE(picture_->LoadFile(path.c_str()));
  ASSERT_FALSE(progress.reports.empty());
  // While reading, there is one report per 4096-byte piece, at half the bytes read so far. For a
  // 13,000-byte file the reports are 2048, 4096, 6144 and 6500, each with total 13,000.
  const size_t pieces = (jpeg.size() + 4095) / 4096;
  ASSERT_GT(progress.reports.size(), pieces);
  // Reading: (bytes read / 2) of the size after every piece of 4,096 bytes.
  for (size_t i = 0; i < pieces; ++i) {
    const int32_t read = static_cast<int32_t>(std::min((i + 1) * 4096, jpeg.size()));
    EXPECT_EQ(progress.reports[i], std::make_pair(read / 2, total)) << i;
  }
  // Decoding fills the second half, never going back.
  for (size_t i = pieces; i < progress.reports.size(); ++i) {
    // Decoding reports stay between half and all of the total and never go down.
    EXPECT_EQ(progress.reports[i].second, total);
    EXPECT_GE(progress.reports[i].first, progress.reports[i - 1].first);
    EXPECT_GE(progress.reports[i].first, total / 2);
    EXPECT_LE(progress.reports[i].first, total);
  }
  picture_->SetProgressCall(nullptr);
}

TEST_F(Qb7picModuleTest, ProgressAnsweringStopMakesTheLoadFailAndKeepsThePicture) {
  LoadBmp({.width = 3, .height = 3, .bit_count = 24});
  const std::vector<uint8_t> jpeg = PhotoJpeg(picture_.get(), pictest::Photo(400, 300));
  const std::string path = PathOf("stop.jpg");
  WriteBytes(path, jpeg);
  // LoadBmp held a 3-wide picture, but PhotoJpeg then left the 400 by 300 photo held. Resize
  // brings the width back to 3 before any load is tried.
  ASSERT_TRUE(picture_->Resize(3, 3));
  // stop_at 1 answers false at the first reading report; pieces + 1 answers false at the first
  // decoding report.
  const size_t pieces = (jpeg.size() + 4095) / 4096;
  // Stopped while reading the file, and while decoding.
  for (int stop_at : {1, static_cast<int>(pieces) + 1}) {
    CountingProgress progress(stop_at);
    picture_->SetProgressCall(&progress);
    EXPECT_FALSE(picture_->LoadFile(path.c_str())) << stop_at;
    EXPECT_LT(LastError(), 0) << stop_at;
    // Exactly stop_at reports means the load asks nothing more once told to stop.
    EXPECT_EQ(static_cast<int>(progress.reports.size()), stop_at) << "no report after the stop";
    EXPECT_EQ(picture_->GetWidth(), 3);
    picture_->SetProgressCall(nullptr);
  }
}

TEST_F(Qb7picModuleTest, UnsupportedAndDamagedJpegAnswerTheirCodes) {
  std::vector<uint8_t> jpeg = PhotoJpeg(picture_.get(), pictest::Photo(32, 32));
  ASSERT_FALSE(jpeg.empty());
  // SOF0 -> SOF2 (progressive).
  std::vector<uint8_t> progressive = jpeg;
  // Changes the first FF C0 pair to FF C2. Loading and both type checks refuse such data with
  // -9000.
  for (size_t i = 0; i + 1 < progressive.size(); ++i) {
    if (progressive[i] == 0xFF && progressive[i + 1] == 0xC0) {
      progressive[i + 1] = 0xC2;
      break;
    }
  }
  EXPECT_FALSE(picture_->LoadMemory(progressive.data(), static_cast<uint32_t>(progressive.size())));
  EXPECT_EQ(LastError(), -9000);
  EXPECT_EQ(types_->GetMemoryType(progressive.data(), static_cast<uint32_t>(progressive.size())), -9000);
  const std::string path = PathOf("progressive.jpg");
  WriteBytes(path, progressive);
  EXPECT_EQ(types_->GetFileType(path.c_str()), -9000);

  // Cut inside the scan: damaged data.
  std::vector<uint8_t> cut(jpeg.begin(), jpeg.begin() + static_cast<long>(jpeg.size() / 2));
  // The data is cut at half its length, and either damaged-data code is accepted.
  EXPECT_FALSE(picture_->LoadMemory(cut.data(), static_cast<uint32_t>(cut.size())));
  EXPECT_TRUE(LastError() == -10000 || LastError() == -11000) << LastError();
}

// PhotoJpeg leaves a 16-wide picture held, and the refused load must keep it.
TEST_F(Qb7picModuleTest, JpegFileOfFourGigabytesIsRefusedBeforeReading) {
  const std::vector<uint8_t> jpeg = PhotoJpeg(picture_.get(), pictest::Photo(16, 16));
  ASSERT_FALSE(jpeg.empty());
  const std::string path = PathOf("huge.jpg");
  WriteBytes(path, jpeg);
  std::error_code error;
  // Grows the file to 4 GiB without writing data, so the JPEG headers stay at the front.
  fs::resize_file(path, 0x100000000ull, error);  // sparse: the headers, then nothing
  ASSERT_FALSE(error) << error.message();
  // Type detection still answers JPEG, while LoadFile refuses with -7004 before reading.
  EXPECT_EQ(types_->GetFileType(path.c_str()), 1);
  EXPECT_FALSE(picture_->LoadFile(path.c_str()));
  EXPECT_EQ(LastError(), -7004);
  EXPECT_EQ(picture_->GetWidth(), 16) << "the picture held before stays";
}

// SetProgressCall answers the call it replaces, which is null the first time.
TEST_F(Qb7picModuleTest, SetProgressCallAnswersThePreviousOne) {
  CountingProgress first, second;
  EXPECT_EQ(picture_->SetProgressCall(&first), nullptr);
  EXPECT_EQ(picture_->SetProgressCall(&second), &first);
  EXPECT_EQ(picture_->SetProgressCall(nullptr), &second);
}

}  // namespace
