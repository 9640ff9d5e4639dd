// The staged extpic.so as the program sees it: loaded with dlopen, reached only through its two
// exports and the QB7Picture, QB7EnumPicType and QB7LastError tables. Pictures in other formats
// are made at test time by GraphicsMagick's command-line tool.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/draw_target.h"
#include "platform/global_memory.h"
#include "plugin/qb7_interfaces.h"
#include "test_images.h"
#include "test_support/files.h"
#include "test_support/staged_module.h"

namespace {

using extpictest::BlackAndWhite;
using extpictest::Colourful;
using extpictest::Compare;
using extpictest::Pixels;

// Records progress reports and the threads they came on; answers false from report `stop_at`.
class RecordingProgress final : public QB7ProgressCall {
 public:
  // stop_at -1 never stops. With stop_at 1, the first report already answers false, because 1 < 1
  // does not hold.
  explicit RecordingProgress(int stop_at = -1) : stop_at_(stop_at) {}
  bool QueryInterface(const char*, QB7Base** out) override {
    *out = nullptr;
    return false;
  }
  void Destroy() override {}
  bool Progress(int32_t done, int32_t total) override {
    reports.push_back({done, total});
    threads.insert(std::this_thread::get_id());
    return stop_at_ < 0 || static_cast<int>(reports.size()) < stop_at_;
  }
  std::vector<std::pair<int32_t, int32_t>> reports;
  std::set<std::thread::id> threads;

 private:
  int stop_at_;
};

// Type indices of rows the tests name.
constexpr int32_t kRowJpeg444 = 1, kRowJpeg422 = 2, kRowJpeg411 = 3, kRowTiffJpeg411 = 6, kRowGif = 7,
                  kRowTiffLzw = 8, kRowTiffLzwCmyk = 9, kRowTiff = 11, kRowTiffPackBits = 14, kRowBmp = 17,
                  kRowBmpRle = 18, kRowOs2Bmp1 = 19, kRowPcx = 35, kRowPng = 39, kRowTarga = 40, kRowSun = 44,
                  kRowTiffG3 = 50, kRowTiffG4 = 52;

// A named char array gives the template argument of StagedModuleTest the linkage it needs.
constexpr char kModuleFile[] = "extpic.so";

class ExtpicModuleTest : public test_support::StagedModuleTest<kModuleFile> {
 protected:
  // ASSERT_NO_FATAL_FAILURE stops SetUp when Create fails one of its assertions, because Create
  // returns void.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StagedModuleTest::SetUp());
    ASSERT_NO_FATAL_FAILURE(Create(&picture_, &types_, &error_));
    ASSERT_FALSE(folder_.path().empty());
  }
  // All three references are released before can_unload_ is asked, so the answer reflects no
  // object the test still holds.
  void TearDown() override {
    picture_.reset();
    types_.reset();
    error_.reset();
    EXPECT_TRUE(can_unload_());
  }

  // Static so that the thread test can create its own objects. The other two interfaces come from
  // QueryInterface on the same object, and each pointer releases the reference it received.
  static void Create(QB7Ptr<QB7Picture>* picture, QB7Ptr<QB7EnumPicType>* types, QB7Ptr<QB7LastError>* error) {
    QB7Base* base = nullptr;
    ASSERT_EQ(create_("ExtPicture", &base), 0);
    picture->reset(static_cast<QB7Picture*>(base));
    QB7Base* e = nullptr;
    QB7Base* l = nullptr;
    ASSERT_TRUE(base->QueryInterface("QB7EnumPicType", &e));
    ASSERT_TRUE(base->QueryInterface("QB7LastError", &l));
    types->reset(static_cast<QB7EnumPicType*>(e));
    error->reset(static_cast<QB7LastError*>(l));
  }

  int32_t LastError() { return error_->GetLastError(); }

  // The block is freed right after SetDIB, so the tests rely on the picture not keeping the
  // caller's block.
  bool SetPixels(const Pixels& p) {
    HGLOBAL block = platform::GlobalAllocCopy(extpictest::Dib24(p));
    const bool set = picture_->SetDIB(block);
    platform::GlobalFree(block);
    return set;
  }

  // GetDIB hands over a block that the caller frees.
  Pixels Held() {
    HGLOBAL block = picture_->GetDIB();
    const std::vector<uint8_t> bytes = platform::GlobalBlockBytes(block);
    platform::GlobalFree(block);
    return extpictest::FromDib(bytes);
  }

  // The saved bytes; empty (with the last error) when saving failed.
  std::vector<uint8_t> Save(int32_t type) {
    HGLOBAL block = nullptr;
    uint32_t size = 0;
    if (!picture_->SaveMemory(&block, &size, type)) return {};
    std::vector<uint8_t> bytes = platform::GlobalBlockBytes(block);
    // The size that SaveMemory reports must match the block's actual byte count.
    EXPECT_EQ(bytes.size(), size);
    platform::GlobalFree(block);
    return bytes;
  }

  bool LoadBytes(const std::string& bytes) {
    return picture_->LoadMemory(bytes.data(), static_cast<uint32_t>(bytes.size()));
  }

  std::string WriteSource(const Pixels& p, const char* name) {
    const std::string path = folder_.Child(name);
    EXPECT_TRUE(test_support::WriteTextFile(path, extpictest::Ppm(p)));
    return path;
  }

  QB7Ptr<QB7Picture> picture_;
  QB7Ptr<QB7EnumPicType> types_;
  QB7Ptr<QB7LastError> error_;
  test_support::TempFolder folder_{"extpic-test"};
};

// --- the object and its interfaces ---

TEST_F(ExtpicModuleTest, OnlyTheClassNameExtPictureCreatesAnObject) {
  // Case, a trailing space, other interface names and the empty name all answer -2.
  for (const char* name : {"QB7Picture", "extpicture", "ExtPicture ", "QB7Base", ""}) {
    // Pre-set to a non-null value to show that a failed create clears the out-pointer.
    QB7Base* base = reinterpret_cast<QB7Base*>(this);
    EXPECT_EQ(create_(name, &base), -2) << name;
    EXPECT_EQ(base, nullptr) << name;
  }
}

TEST_F(ExtpicModuleTest, AnswersItsInterfaceNamesFromEverySubObject) {
  for (const char* name : {"ExtPicture", "QB7Picture", "QB7Base"}) {
    QB7Base* got = nullptr;
    ASSERT_TRUE(types_->QueryInterface(name, &got)) << name;
    // Every interface name leads back to the same QB7Picture pointer, and each answer is a
    // reference that Destroy releases.
    EXPECT_EQ(got, static_cast<QB7Base*>(picture_.get())) << name;
    got->Destroy();
  }
  QB7Base* got = nullptr;
  EXPECT_FALSE(picture_->QueryInterface("QB7Cryptogram", &got));
  EXPECT_EQ(got, nullptr);
  EXPECT_EQ(picture_->GetRevision(), 47);
}

TEST_F(ExtpicModuleTest, TypeNamesFollowTheFormatTable) {
  EXPECT_EQ(types_->GetTypeCount(), 69);
  char name[128];
  ASSERT_GT(types_->GetTypeName(3, name, sizeof name), 0);
  EXPECT_STREQ(name, "JPEG File Interchange Format with YUV 4:1:1 color space");
  ASSERT_GT(types_->GetTypeName(68, name, sizeof name), 0);
  EXPECT_STREQ(name, "GEM Image");
  // With no buffer, the answer is the length including the terminator: 25 + 1 = 26.
  EXPECT_EQ(types_->GetTypeName(39, nullptr, 0), static_cast<int32_t>(std::strlen("Portable Network Graphics")) + 1);
  // A 5-byte buffer receives 4 characters and a terminator, and the answer is the number of
  // characters copied.
  EXPECT_EQ(types_->GetTypeName(39, name, 5), 4);
  EXPECT_STREQ(name, "Port");
  EXPECT_EQ(types_->GetTypeName(69, name, sizeof name), -5001);
  EXPECT_EQ(types_->GetTypeName(-1, name, sizeof name), -5001);
  // A null buffer with a nonzero size is a different error from a bad index, and it is also stored
  // as the last error.
  EXPECT_EQ(types_->GetTypeName(0, nullptr, 8), -5002);
  EXPECT_EQ(LastError(), -5002);
}

TEST_F(ExtpicModuleTest, NothingHeldAnswersEmpty) {
  EXPECT_EQ(picture_->GetPictureType(), -1);
  EXPECT_EQ(picture_->GetWidth(), 0);
  EXPECT_EQ(LastError(), -3000);
  EXPECT_EQ(picture_->GetDIB(), nullptr);
  EXPECT_TRUE(Save(kRowPng).empty());
  EXPECT_EQ(LastError(), -3000);
  EXPECT_FALSE(picture_->Resize(4, 4));
  EXPECT_EQ(LastError(), -3000);
  const std::string missing = folder_.Child("missing.png");
  EXPECT_FALSE(picture_->LoadFile(missing.c_str()));
  EXPECT_EQ(LastError(), -7003);
  EXPECT_EQ(types_->GetFileType(missing.c_str()), -7003);
  EXPECT_FALSE(picture_->LoadMemory(nullptr, 100));
  EXPECT_EQ(LastError(), -9000);
  ASSERT_TRUE(SetPixels(Colourful()));
  // The zero-size error only shows once a picture is held; with none held, -3000 comes first.
  EXPECT_FALSE(picture_->Resize(4, 0));
  EXPECT_EQ(LastError(), -5003);
}

// --- loading files made by the imaging library's own tool, saving them back ---

struct LoadCase {
  const char* name;
  bool bilevel;                      // made from the black-and-white source
  std::vector<std::string> options;  // gm convert options
  const char* output;                // coder:file
  int32_t row;                       // the type index it loads as
  int32_t code;                      // GetFileType's answer
  double mean;                       // largest mean difference per channel after loading
  // False for rows that load but must answer -9000 when saved.
  bool saves = true;                 // whether the row can be written back
};

TEST_F(ExtpicModuleTest, LoadsFilesOfTheSupportedFormatsAndSavesThemBack) {
  const Pixels colour = Colourful(), bilevel = BlackAndWhite();
  const std::string colour_file = WriteSource(colour, "colour.ppm"), bilevel_file = WriteSource(bilevel, "bw.ppm");
  const std::vector<LoadCase> cases = {
      {"JPEG 4:4:4", false, {"-quality", "95", "-sampling-factor", "1x1"}, "jpeg:a.jpg", kRowJpeg444, 10, 3},
      {"JPEG 4:2:2", false, {"-quality", "95", "-sampling-factor", "2x1"}, "jpeg:b.jpg", kRowJpeg422, 23, 4},
      {"JPEG 4:2:0", false, {"-quality", "95", "-sampling-factor", "2x2"}, "jpeg:c.jpg", kRowJpeg411, 21, 4},
      {"PNG", false, {}, "png:d.png", kRowPng, 75, 0},
      {"GIF", false, {}, "gif:e.gif", kRowGif, 2, 4},
      {"TIFF", false, {"-compress", "None"}, "tiff:f.tif", kRowTiff, 3, 0},
      {"TIFF LZW", false, {"-compress", "LZW"}, "tiff:g.tif", kRowTiffLzw, 17, 0},
      // The library's CMYK conversion is not its own inverse on colours; black and white it keeps.
      {"TIFF LZW CMYK", true, {"-colorspace", "CMYK", "-compress", "LZW"}, "tiff:h.tif", kRowTiffLzwCmyk, 86, 0},
      {"TIFF PackBits", false, {"-compress", "RLE"}, "tiff:i.tif", kRowTiffPackBits, 87, 0},
      {"TIFF JPEG", false, {"-compress", "JPEG", "-quality", "95"}, "tiff:j.tif", kRowTiffJpeg411, 22, 4},
      {"BMP", false, {}, "bmp3:k.bmp", kRowBmp, 6, 0},
      {"BMP RLE", false, {"-colors", "200", "-compress", "RLE"}, "bmp3:l.bmp", kRowBmpRle, 84, 3, false},
      {"OS/2 BMP", false, {}, "bmp2:m.bmp", kRowOs2Bmp1, 14, 0},
      {"PCX", false, {}, "pcx:n.pcx", kRowPcx, 1, 0},
      {"TARGA", false, {}, "tga:o.tga", kRowTarga, 4, 0},
      {"Sun Raster", false, {}, "sun:p.ras", kRowSun, 55, 0},
      {"TIFF group 3", true, {"-compress", "Fax"}, "tiff:q.tif", kRowTiffG3, 27, 0},
      {"TIFF group 4", true, {"-compress", "Group4"}, "tiff:r.tif", kRowTiffG4, 29, 0},
  };
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Pixels& source = c.bilevel ? bilevel : colour;
    const std::string file = extpictest::GmConvert(folder_, c.bilevel ? bilevel_file : colour_file, c.options, c.output);
    ASSERT_FALSE(file.empty()) << "gm could not make the file";
    // The path is the part of the output after the colon: "jpeg:a.jpg" gives "a.jpg".
    const std::string path = folder_.Child(std::string(c.output).substr(std::string(c.output).find(':') + 1));

    EXPECT_EQ(types_->GetFileType(path.c_str()), c.code);
    ASSERT_TRUE(picture_->LoadFile(path.c_str())) << LastError();
    EXPECT_EQ(LastError(), 0);
    EXPECT_EQ(picture_->GetPictureType(), c.row);
    EXPECT_EQ(picture_->GetWidth(), source.width);
    EXPECT_EQ(picture_->GetHeight(), source.height);
    const extpictest::Difference loaded = Compare(Held(), source);
    EXPECT_LE(loaded.mean, c.mean);
    // A mean limit of 0 also requires that no single channel differs.
    if (c.mean == 0) {
      EXPECT_EQ(loaded.max, 0);
    }

    // Saved as its own row and read back, it stays as close to the source and keeps its row.
    const std::vector<uint8_t> saved = Save(c.row);
    if (!c.saves) {
      EXPECT_EQ(LastError(), -9000);
      continue;
    }
    ASSERT_FALSE(saved.empty()) << LastError();
    ASSERT_TRUE(picture_->LoadMemory(saved.data(), static_cast<uint32_t>(saved.size()))) << LastError();
    EXPECT_EQ(picture_->GetPictureType(), c.row);
    // The round trip is allowed twice the load error plus 0.5. For example, JPEG 4:2:2 with a
    // limit of 4 may reach 8.5, and a lossless row only 0.5.
    EXPECT_LE(Compare(Held(), source).mean, 2 * c.mean + 0.5);
  }
}

TEST_F(ExtpicModuleTest, EveryWritableRowRoundTripsAndTheOthersAnswerNotSupported) {
  // Black and white blocks survive every format, bilevel and lossy ones included.
  const Pixels source = BlackAndWhite();
  // Of the 69 rows, these 19 can be written, and the four lossy ones are compared by mean only.
  const std::set<int32_t> writable = {1, 2, 3, 6, 7, 8, 9, 11, 12, 14, 15, 17, 19, 35, 39, 40, 44, 50, 52};
  const std::set<int32_t> lossy = {1, 2, 3, 6};
  for (int32_t row = 0; row < 69; ++row) {
    SCOPED_TRACE("row " + std::to_string(row));
    // The picture is set again on each pass, because loading the saved bytes replaces the held
    // picture with the round-trip result.
    ASSERT_TRUE(SetPixels(source));
    const std::vector<uint8_t> saved = Save(row);
    if (!writable.count(row)) {
      EXPECT_TRUE(saved.empty());
      EXPECT_EQ(LastError(), -9000);
      continue;
    }
    ASSERT_FALSE(saved.empty()) << LastError();
    ASSERT_TRUE(picture_->LoadMemory(saved.data(), static_cast<uint32_t>(saved.size()))) << LastError();
    EXPECT_EQ(picture_->GetPictureType(), row);
    const extpictest::Difference d = Compare(Held(), source);
    if (lossy.count(row)) {
      EXPECT_LE(d.mean, 4);
    } else {
      EXPECT_EQ(d.max, 0);
    }
  }
  // One past the last row is a type-index error (-5001), not -9000.
  EXPECT_TRUE(Save(69).empty());
  EXPECT_EQ(LastError(), -5001);
}

TEST_F(ExtpicModuleTest, ANegativeTypeSavesJpeg411AndAPaletteAsTrueColour) {
  ASSERT_TRUE(SetPixels(BlackAndWhite()));
  ASSERT_TRUE(picture_->ChangeBitCount(1, 0));
  const std::string path = folder_.Child("saved.jpg");
  // A negative type saves as the JPEG 4:1:1 row (code 21). The 1-bit palette is written and read
  // back as 24 bits.
  ASSERT_TRUE(picture_->SaveFile(path.c_str(), -1)) << LastError();
  EXPECT_EQ(types_->GetFileType(path.c_str()), 21);
  ASSERT_TRUE(picture_->LoadFile(path.c_str()));
  EXPECT_EQ(picture_->GetPictureType(), kRowJpeg411);
  EXPECT_EQ(picture_->GetBitCount(), 24);
}

// --- packed bitmaps ---

// An 8-bit bitmap with `entries` colour table entries, the used-colour count saying so.
std::vector<uint8_t> PaletteDib(int width, int height, uint32_t entries, uint32_t used_field) {
  const size_t row_bytes = dib::RowBytes(width, 8);
  std::vector<uint8_t> out(dib::kInfoHeaderSize + 4 * entries + row_bytes * static_cast<size_t>(height), 0);
  byte_order::StoreLE32(out.data(), dib::kInfoHeaderSize);
  byte_order::StoreLE32(out.data() + 4, static_cast<uint32_t>(width));
  byte_order::StoreLE32(out.data() + 8, static_cast<uint32_t>(height));
  byte_order::StoreLE16(out.data() + 12, 1);
  byte_order::StoreLE16(out.data() + 14, 8);
  // The used-colour field at offset 32 may disagree with `entries`, which is how one of the bad
  // cases below is made.
  byte_order::StoreLE32(out.data() + 32, used_field);
  const uint32_t colours[3] = {0xFF0000, 0x00FF00, 0x0000FF};
  for (uint32_t i = 0; i < entries; ++i) byte_order::StoreLE32(out.data() + dib::kInfoHeaderSize + 4 * i, colours[i % 3]);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      out[dib::kInfoHeaderSize + 4 * entries + static_cast<size_t>(y) * row_bytes + static_cast<size_t>(x)] =
          static_cast<uint8_t>((x + y) % 3);
    }
  }
  return out;
}

TEST_F(ExtpicModuleTest, SetDibHonoursTheUsedColourCountAndChecksSizes) {
  // Three colour entries: the pixels start right after them, not after 256.
  const std::vector<uint8_t> three = PaletteDib(9, 5, 3, 3);
  HGLOBAL block = platform::GlobalAllocCopy(three);
  ASSERT_TRUE(picture_->SetDIB(block)) << LastError();
  platform::GlobalFree(block);
  EXPECT_EQ(picture_->GetPictureType(), kRowBmp);
  EXPECT_EQ(picture_->GetBitCount(), 8);
  const std::vector<uint8_t> png = Save(kRowPng);
  ASSERT_FALSE(png.empty()) << LastError();
  ASSERT_TRUE(picture_->LoadMemory(png.data(), static_cast<uint32_t>(png.size())));
  const Pixels loaded = Held();
  ASSERT_EQ(loaded.width, 9);
  const uint32_t colours[3] = {0xFF0000, 0x00FF00, 0x0000FF};
  for (int y = 0; y < 5; ++y) {
    // Bitmap rows are bottom-up, so bitmap row y is picture row 4 - y: row 0 is the bottom of the
    // 5-row picture.
    for (int x = 0; x < 9; ++x) EXPECT_EQ(loaded.At(x, 4 - y), colours[(x + y) % 3]) << x << "," << y;
  }

  struct Bad {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  // Each bad bitmap must fail with -100000 and leave the 9-pixel-wide picture in place.
  const std::vector<uint8_t> short_by_one(three.begin(), three.end() - 1);
  std::vector<uint8_t> compressed = three;
  byte_order::StoreLE32(compressed.data() + 16, 1);
  const std::vector<Bad> bad = {
      {"one byte short", short_by_one},
      {"more colour entries than 8 bits hold", PaletteDib(9, 5, 3, 300)},
      {"compressed", compressed},
      {"header only", std::vector<uint8_t>(three.begin(), three.begin() + 40)},
  };
  for (const Bad& b : bad) {
    HGLOBAL bad_block = platform::GlobalAllocCopy(b.bytes);
    EXPECT_FALSE(picture_->SetDIB(bad_block)) << b.name;
    platform::GlobalFree(bad_block);
    EXPECT_EQ(LastError(), -100000) << b.name;
    EXPECT_EQ(picture_->GetWidth(), 9) << b.name << ": the held picture stays";
  }
}

// --- refusing outside bytes ---

TEST_F(ExtpicModuleTest, PostScriptAndUnlistedFormatsAreRefused) {
  const std::string source = WriteSource(Colourful(), "colour.ppm");
  struct Refused {
    const char* name;
    std::string bytes;
  };
  const std::vector<Refused> refused = {
      {"EPS by gm", extpictest::GmConvert(folder_, source, {}, "eps:x.eps")},
      {"PostScript by gm", extpictest::GmConvert(folder_, source, {}, "ps:x.ps")},
      {"PostScript by hand", "%!PS-Adobe-3.0\n/Times findfont 12 scalefont setfont 72 72 moveto (x) show showpage\n"},
      {"SVG", "<?xml version=\"1.0\"?><svg xmlns=\"http://www.w3.org/2000/svg\" width=\"4\" height=\"4\"/>"},
      {"MVG", "viewbox 0 0 4 4\nfill red\nrectangle 0 0 3 3\n"},
      {"CALS by gm (its reader goes through temporary files)", extpictest::GmConvert(folder_, source, {}, "cals:x.cal")},
      {"JBIG by gm (its reader is not safe on damaged data)", extpictest::GmConvert(folder_, source, {}, "jbig:x.jbg")},
      {"PPM", extpictest::Ppm(Colourful())},
      {"empty", ""},
  };
  ASSERT_TRUE(SetPixels(BlackAndWhite()));
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.name);
    // Only the case named "empty" may have no bytes; any other empty string means gm failed to
    // make the file.
    ASSERT_FALSE(r.bytes.empty() && std::strcmp(r.name, "empty") != 0) << "gm could not make the file";
    EXPECT_FALSE(LoadBytes(r.bytes));
    EXPECT_EQ(LastError(), -9000);
    // Classifying the bytes alone must refuse them with the same code as loading.
    EXPECT_EQ(types_->GetMemoryType(r.bytes.data(), static_cast<uint32_t>(r.bytes.size())), -9000);
    // 48 is the width of the BlackAndWhite picture set before the loop.
    EXPECT_EQ(picture_->GetWidth(), 48) << "the held picture stays";
  }
}

TEST_F(ExtpicModuleTest, ForgedHeadersAreRefused) {
  const std::string source = WriteSource(Colourful(), "colour.ppm");
  const std::string png = extpictest::GmConvert(folder_, source, {}, "png:x.png");
  const std::string jpeg = extpictest::GmConvert(folder_, source, {}, "jpeg:x.jpg");
  ASSERT_FALSE(png.empty());
  ASSERT_FALSE(jpeg.empty());
  std::string bad_crc = png;
  bad_crc[18] ^= 0x40;  // the width changes, its checksum does not
  struct Forged {
    const char* name;
    std::string bytes;
  };
  // These start like supported formats, so any negative code is accepted, not only -9000.
  const std::vector<Forged> forged = {
      {"PNG signature, then noise", std::string("\x89PNG\r\n\x1A\n", 8) + std::string(200, '\x5A')},
      {"PNG header with a wrong checksum", bad_crc},
      {"GIF signature, then nothing", "GIF89a"},
      {"TIFF directory past the end", std::string("II*\0\xFF\xFF\0\0", 8) + std::string(64, '\0')},
      {"JPEG start, then text", std::string("\xFF\xD8\xFF\xE0", 4) + std::string(100, 'j')},
      {"JPEG cut after its headers", jpeg.substr(0, 200)},
      {"BMP header claiming 60000 x 60000", [] {
         // The lambda fills a 54-byte header; only the bytes it sets differ from zero.
         std::string b(54, '\0');
         b[0] = 'B', b[1] = 'M', b[14] = 40, b[18] = '\x60', b[19] = '\xEA', b[22] = '\x60', b[23] = '\xEA';
         b[26] = 1, b[28] = 24;
         return b;
       }()},
  };
  ASSERT_TRUE(SetPixels(BlackAndWhite()));
  for (const Forged& f : forged) {
    SCOPED_TRACE(f.name);
    EXPECT_FALSE(LoadBytes(f.bytes));
    EXPECT_LT(LastError(), 0);
    EXPECT_LT(types_->GetMemoryType(f.bytes.data(), static_cast<uint32_t>(f.bytes.size())), 0);
    EXPECT_EQ(picture_->GetWidth(), 48) << "the held picture stays";
  }
}

TEST_F(ExtpicModuleTest, PicturesBeyondTheLimitsAreRefused) {
  const std::string small = extpictest::GmConvert(folder_, WriteSource(Colourful(8, 8), "small.ppm"), {}, "png:s.png");
  ASSERT_FALSE(small.empty());
  struct Case {
    const char* size;
    bool loads;
  };
  // Real pictures on both sides of the width and height limits.
  for (const Case& c : {Case{"16384x1", true}, Case{"1x16384", true}, Case{"16385x1", false}, Case{"1x16385", false}}) {
    SCOPED_TRACE(c.size);
    // The small picture is loaded again on each pass, so the width check shows that a refused load
    // left it in place.
    ASSERT_TRUE(LoadBytes(small));
    const std::string path = folder_.Child("limit.png");
    ASSERT_EQ(extpictest::RunGm({"convert", "-size", c.size, "xc:white", "png:" + path}, folder_.Child("gm.log")), 0);
    const std::string png = test_support::ReadTextFile(path);
    EXPECT_EQ(LoadBytes(png), c.loads);
    if (!c.loads) {
      EXPECT_LT(LastError(), 0);
      // A refusal for size must not look like an unsupported format.
      EXPECT_NE(LastError(), -9000);
      EXPECT_EQ(picture_->GetWidth(), 8) << "the held picture stays";
    }
  }
  // More pixels than the limit, claimed by a header over a few bytes of data.
  ASSERT_TRUE(LoadBytes(small));
  // The header claims 8000 x 6000 = 48,000,000 pixels over the data of an 8 x 8 picture.
  EXPECT_FALSE(LoadBytes(extpictest::WithPngSize(small, 8000, 6000)));
  EXPECT_LT(LastError(), 0);
  EXPECT_EQ(picture_->GetWidth(), 8);
}

// --- progress ---

TEST_F(ExtpicModuleTest, ProgressReportsRowsAndCancelStopsTheCall) {
  const std::string png = extpictest::GmConvert(folder_, WriteSource(Colourful(64, 200), "tall.ppm"), {}, "png:t.png");
  ASSERT_FALSE(png.empty());
  RecordingProgress all;
  picture_->SetProgressCall(&all);
  ASSERT_TRUE(LoadBytes(png));
  ASSERT_FALSE(all.reports.empty());
  // The last report for the 200-row picture is (200, 200).
  EXPECT_EQ(all.reports.back(), std::make_pair(200, 200));

  RecordingProgress stop(1);
  // SetProgressCall returns the call it replaces.
  EXPECT_EQ(picture_->SetProgressCall(&stop), &all);
  EXPECT_FALSE(LoadBytes(png));
  EXPECT_EQ(LastError(), -100);
  EXPECT_EQ(stop.reports.size(), 1u);
  // A cancelled load keeps the picture loaded before it, 200 rows tall.
  EXPECT_EQ(picture_->GetHeight(), 200) << "the picture held before stays";

  RecordingProgress stop_save(1);
  picture_->SetProgressCall(&stop_save);
  EXPECT_TRUE(Save(kRowPng).empty());
  EXPECT_EQ(LastError(), -100);

  RecordingProgress stop_colours(1);
  picture_->SetProgressCall(&stop_colours);
  EXPECT_FALSE(picture_->ChangeBitCount(4, 0));
  EXPECT_EQ(LastError(), -100);
  // A cancelled colour change keeps the 24-bit picture.
  EXPECT_EQ(picture_->GetBitCount(), 24);
  picture_->SetProgressCall(nullptr);
  EXPECT_TRUE(picture_->ChangeBitCount(4, 0));
}

TEST_F(ExtpicModuleTest, ProgressReachesTheObjectWhoseCallRunsOnEachThread) {
  const std::string tall = extpictest::GmConvert(folder_, WriteSource(Colourful(32, 300), "a.ppm"), {}, "png:a.png");
  const std::string wide = extpictest::GmConvert(folder_, WriteSource(Colourful(300, 40), "b.ppm"), {}, "png:b.png");
  ASSERT_FALSE(tall.empty());
  ASSERT_FALSE(wide.empty());
  std::atomic<int> failures{0};
  auto run = [&](const std::string& bytes, int32_t height, RecordingProgress* progress) {
    QB7Ptr<QB7Picture> picture;
    QB7Ptr<QB7EnumPicType> types;
    QB7Ptr<QB7LastError> error;
    Create(&picture, &types, &error);
    // The comma expression counts the failure and returns from the void lambda.
    if (!picture) return failures.fetch_add(1), void();
    picture->SetProgressCall(progress);
    for (int i = 0; i < 20; ++i) {
      if (!picture->LoadMemory(bytes.data(), static_cast<uint32_t>(bytes.size())) || picture->GetHeight() != height) {
        failures.fetch_add(1);
      }
    }
  };
  // A CMYK picture takes one more library step (the colour conversion) on its thread.
  const std::string cmyk =
      extpictest::GmConvert(folder_, WriteSource(Colourful(64, 120), "c.ppm"), {"-colorspace", "CMYK"}, "tiff:c.tif");
  ASSERT_FALSE(cmyk.empty());
  RecordingProgress tall_progress, wide_progress, cmyk_progress;
  std::thread a(run, std::cref(tall), 300, &tall_progress);
  std::thread b(run, std::cref(wide), 40, &wide_progress);
  std::thread c(run, std::cref(cmyk), 120, &cmyk_progress);
  // The ids are taken before join, because a joined thread reports a default id.
  const std::thread::id a_id = a.get_id(), b_id = b.get_id(), c_id = c.get_id();
  a.join();
  b.join();
  c.join();
  EXPECT_EQ(failures.load(), 0);
  ASSERT_FALSE(tall_progress.reports.empty());
  ASSERT_FALSE(wide_progress.reports.empty());
  for (const auto& [done, total] : tall_progress.reports) EXPECT_EQ(total, 300);
  for (const auto& [done, total] : wide_progress.reports) EXPECT_EQ(total, 40);
  // Each object's reports must come only from the thread that ran its call, with that picture's
  // height as the total.
  EXPECT_EQ(tall_progress.threads, std::set<std::thread::id>{a_id});
  EXPECT_EQ(wide_progress.threads, std::set<std::thread::id>{b_id});
  ASSERT_FALSE(cmyk_progress.reports.empty());
  for (const auto& [done, total] : cmyk_progress.reports) EXPECT_EQ(total, 120);
  EXPECT_EQ(cmyk_progress.threads, std::set<std::thread::id>{c_id});
}

// --- resizing, colours, drawing ---

TEST_F(ExtpicModuleTest, ChangeBitCountAndResizeKeepWhatTheyPromise) {
  ASSERT_TRUE(SetPixels(Colourful()));
  struct Change {
    int32_t bits, colours;
    bool ok;
    int32_t bit_count;  // afterwards
    size_t at_most;     // distinct colours afterwards
  };
  // The changes apply one after another to the same picture. After the 1-bit step at most 2
  // colours remain, so later steps expect at most 2. The 16 and 3-bit requests fail with -9000 and
  // leave the 24 bits of the step before.
  for (const Change& c : {Change{8, 0, true, 8, 256}, Change{4, 5, true, 4, 5}, Change{1, 0, true, 1, 2},
                          Change{8, 0, true, 8, 2}, Change{24, 0, true, 24, 2}, Change{16, 0, false, 24, 2},
                          Change{3, 0, false, 24, 2}}) {
    SCOPED_TRACE(std::to_string(c.bits) + " bits, " + std::to_string(c.colours) + " colours");
    EXPECT_EQ(picture_->ChangeBitCount(c.bits, c.colours), c.ok);
    if (!c.ok) {
      EXPECT_EQ(LastError(), -9000);
    }
    EXPECT_EQ(picture_->GetBitCount(), c.bit_count);
    const Pixels held = Held();
    EXPECT_LE(std::set<uint32_t>(held.rgb.begin(), held.rgb.end()).size(), c.at_most);
  }

  // A palette picture resized keeps exactly its colours.
  ASSERT_TRUE(SetPixels(BlackAndWhite()));
  ASSERT_TRUE(picture_->ChangeBitCount(8, 0));
  // A palette picture is scaled by nearest-pixel sampling, so it stays at 8 bits with only black
  // and white.
  ASSERT_TRUE(picture_->Resize(96, 16));
  EXPECT_EQ(picture_->GetWidth(), 96);
  EXPECT_EQ(picture_->GetHeight(), 16);
  EXPECT_EQ(picture_->GetBitCount(), 8);
  const Pixels resized = Held();
  EXPECT_EQ(std::set<uint32_t>(resized.rgb.begin(), resized.rgb.end()), (std::set<uint32_t>{0, 0xFFFFFF}));
  EXPECT_EQ(resized.At(0, 0), 0u);
  EXPECT_EQ(resized.At(20, 0), 0xFFFFFFu);
}

TEST_F(ExtpicModuleTest, DrawStretchesTheHeldPicture) {
  ASSERT_TRUE(SetPixels(BlackAndWhite(16, 16)));
  // The 32 x 32 target starts filled with a colour that the picture does not contain.
  platform::SoftwareDrawTarget target(32, 32, 0x123456);
  const platform::StretchMode before = target.stretch_mode();
  const platform::Rect rect{0, 0, 32, 32};
  ASSERT_TRUE(picture_->Draw(&target, &rect));
  EXPECT_EQ(target.Pixel(0, 0), 0u);
  // The 16-pixel picture is stretched to double size, so target x 17 shows source x 8.
  EXPECT_EQ(target.Pixel(17, 0), 0xFFFFFFu);
  EXPECT_EQ(target.stretch_mode(), before) << "the previous stretch mode is restored";
}

}  // namespace
