// Finding the blob at the end of an item picture: Load, which takes a blob after the image's
// end-of-image marker first, against the walk of the compressed image alone, over the pictures of
// the tests and the fuzz seeds, as they are and with item data around them.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "item_data_test_support.h"
#include "jpegscan/jpeg_scan.h"
#include "store/qb7_data.h"

namespace {

using itemtest::Blob;
using itemtest::Bytes;
using itemtest::Concat;
using itemtest::FullItem;
using itemtest::MemoryFile;
using itemtest::ReadBytes;

bool IsBlobAt(const Bytes& file, size_t at) {
  return CQB7Data::IsQB7Data(reinterpret_cast<const char*>(file.data() + at), file.size() - at);
}

// The walk's answer: the first whole blob at or after the end of the compressed image.
std::optional<size_t> WalkedBlob(const Bytes& file) {
  const size_t end = jpegscan::CompressedImageLength(file.data(), file.size());
  for (size_t at = end; end != 0 && at < file.size(); ++at) {
    if (IsBlobAt(file, at)) return at;
  }
  return std::nullopt;
}

// Where the blob that Load holds starts in the file.
std::optional<size_t> LoadedBlob(const Bytes& file) {
  MemoryFile stream(file);
  CQB7Data data;
  if (!data.Load(&stream)) return std::nullopt;
  const size_t at = file.size() - data.GetLength();
  EXPECT_EQ(Bytes(data.GetQB7Data(), data.GetQB7Data() + data.GetLength()),
            Bytes(file.begin() + static_cast<std::ptrdiff_t>(at), file.end()));
  return at;
}

// The pictures of the tests and the fuzz seeds (without the item data target's mode byte).
std::vector<std::pair<std::string, Bytes>> Corpus() {
  namespace fs = std::filesystem;
  std::vector<std::pair<std::string, Bytes>> files;
  files.emplace_back("picture.jpg", itemtest::Picture());
  for (const char* folder :
       {"jpeg_scan", "jpeg_decoder", "jpeg_header", "item_picture", "item_data"}) {
    std::vector<fs::path> paths;
    for (const auto& entry : fs::directory_iterator(fs::path(FUZZ_CORPUS_DIR) / folder)) {
      paths.push_back(entry.path());
    }
    std::sort(paths.begin(), paths.end());
    for (const fs::path& path : paths) {
      Bytes bytes = ReadBytes(path);
      if (std::string(folder) == "item_data") {
        if (bytes.empty() || bytes[0] % 3 != 2) continue;  // only the picture files
        bytes.erase(bytes.begin());
      }
      files.emplace_back(std::string(folder) + "/" + path.filename().string(), bytes);
    }
  }
  return files;
}

TEST(ItemPicture, LoadFindsWhatTheWalkFinds) {
  const Bytes blob = Blob(FullItem());
  const auto corpus = Corpus();
  ASSERT_GE(corpus.size(), 20u);
  for (const auto& [name, picture] : corpus) {
    struct Variant {
      const char* what;
      Bytes file;
    };
    const Variant variants[] = {
        {"as it is", picture},
        {"with a blob", Concat({picture, blob})},
        {"with a gap before the blob", Concat({picture, {0x00, 0x40, 0x40}, blob})},
        {"with a byte after the blob", Concat({picture, blob, {0x00}})},
    };
    for (const Variant& v : variants) {
      SCOPED_TRACE(name + ", " + v.what);
      const std::optional<size_t> walked = WalkedBlob(v.file);
      const std::optional<size_t> loaded = LoadedBlob(v.file);
      const size_t image_end = jpegscan::CompressedImageLength(v.file.data(), v.file.size());
      if (image_end != 0) {
        EXPECT_EQ(loaded, walked);
        // Where the end marker follows the walked image, the marker search finds it alone.
        if (image_end + 2 <= v.file.size() && v.file[image_end] == 0xFF &&
            v.file[image_end + 1] == 0xD9) {
          EXPECT_EQ(jpegscan::MarkedImageLength(v.file.data(), v.file.size()), image_end + 2);
        }
      } else if (loaded) {
        // The walk fails; the blob after an intact end marker is found all the same.
        const size_t marked = jpegscan::MarkedImageLength(v.file.data(), v.file.size());
        EXPECT_NE(marked, 0u);
        EXPECT_LE(marked, *loaded);
      }
    }
  }
}

TEST(ItemPicture, DamagedOrUnclosedImages) {
  const Bytes picture = itemtest::Picture();
  ASSERT_GE(picture.size(), 4u);
  ASSERT_EQ(picture[picture.size() - 2], 0xFF);
  ASSERT_EQ(picture.back(), 0xD9);
  const Bytes blob = Blob(FullItem());
  // 16 one bits inside the first block: no Huffman code is that long.
  const Bytes sos_marker = {0xFF, 0xDA};
  const auto sos =
      std::search(picture.begin(), picture.end(), sos_marker.begin(), sos_marker.end());
  ASSERT_NE(sos, picture.end());
  const size_t scan = static_cast<size_t>(sos - picture.begin()) + 2 + (sos[2] << 8 | sos[3]);
  Bytes damaged = picture;
  damaged.insert(damaged.begin() + static_cast<std::ptrdiff_t>(scan + 2),
                 {0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00});
  const Bytes unclosed(picture.begin(), picture.end() - 2);
  struct Case {
    const char* what;
    Bytes file;
    bool walk_finds;
    bool load_finds;
  };
  const Case cases[] = {
      {"a damaged scan before its end marker", Concat({damaged, blob}), false, true},
      {"no end marker: the walk decides", Concat({unclosed, blob}), true, true},
      {"a damaged scan without end marker",
       Concat({Bytes(damaged.begin(), damaged.end() - 2), blob}), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t at = c.file.size() - blob.size();
    EXPECT_EQ(WalkedBlob(c.file), c.walk_finds ? std::optional<size_t>(at) : std::nullopt);
    EXPECT_EQ(LoadedBlob(c.file), c.load_finds ? std::optional<size_t>(at) : std::nullopt);
    // Writing finds the old blob as Load does: replaced when found, else appended, and nothing
    // written when the image neither walks nor ends with its marker.
    qb7writer::ItemFields other;
    other.identifiers = {itemtest::Id('z'), itemtest::Id('0'), itemtest::Id('0')};
    const Bytes next = Blob(other);
    CQB7Data data;
    ASSERT_EQ(data.Load(reinterpret_cast<const char*>(next.data()), next.size()), 1);
    MemoryFile stream(c.file);
    EXPECT_EQ(data.SetQB7Data(&stream), c.load_finds ? 1 : 0);
    Bytes expected = c.file;
    if (c.load_finds) {
      expected.resize(at);
      expected.insert(expected.end(), next.begin(), next.end());
    } else if (c.walk_finds) {
      expected.insert(expected.end(), next.begin(), next.end());
    }
    EXPECT_EQ(stream.bytes(), expected);
  }
}

}  // namespace
