// A model of a part container written from the file format alone, to check the container classes
// byte for byte, and the test doubles they run on.
#ifndef OVALIN_DB_CACHE_TESTS_PART_MODEL_H_
#define OVALIN_DB_CACHE_TESTS_PART_MODEL_H_

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cache/divide_part_file.h"

namespace part_test {

// A lock whose state the test sets.
class TestLock : public DividePartLock {
 public:
  TestLock(bool read, bool write) : read_(read), write_(write) {}
  bool CanRead() const override { return read_ || write_; }
  bool CanWrite() const override { return write_; }
  void Set(bool read, bool write) {
    read_ = read;
    write_ = write;
  }

 private:
  bool read_;
  bool write_;
};

inline std::string U32(uint32_t value) {
  std::string bytes(4, '\0');
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>(value >> (8 * i));
  return bytes;
}
inline std::string U16(uint16_t value) {
  return std::string{static_cast<char>(value & 0xFF), static_cast<char>(value >> 8)};
}

struct ModelContainer;

struct ModelPart {
  uint32_t tag = 0;
  std::string body;                         // when not nested
  std::unique_ptr<ModelContainer> nested;   // a container in the body
};

struct ModelContainer {
  uint32_t tag = 0;
  uint32_t block_unit = 0;
  std::vector<ModelPart> parts;
};

std::string Render(const ModelContainer& container);

inline std::string BodyOf(const ModelPart& part) {
  return part.nested ? Render(*part.nested) : part.body;
}

inline std::string Render(const ModelContainer& container) {
  std::string data;
  for (const ModelPart& part : container.parts) {
    const std::string body = BodyOf(part);
    data += U32(12) + U32(part.tag) + U32(static_cast<uint32_t>(body.size())) + body;
  }
  return U32(20) + U32(container.tag) + U32(static_cast<uint32_t>(data.size())) +
         U32(container.block_unit) + U16(static_cast<uint16_t>(container.parts.size())) + U16(0) +
         data;
}

inline ModelPart Leaf(uint32_t tag, std::string body) {
  ModelPart part;
  part.tag = tag;
  part.body = std::move(body);
  return part;
}

inline ModelPart Nest(uint32_t tag, std::vector<ModelPart> parts) {
  ModelPart part;
  part.tag = tag;
  part.nested = std::make_unique<ModelContainer>();
  part.nested->tag = tag;
  part.nested->parts = std::move(parts);
  return part;
}

template <class... Parts>
std::vector<ModelPart> PartList(Parts&&... parts) {
  std::vector<ModelPart> list;
  (list.push_back(std::forward<Parts>(parts)), ...);
  return list;
}

// Runs `f` and answers the code of the CDividePartException it threw, or -1 when it threw none.
template <class F>
int CodeOf(F&& f) {
  try {
    f();
  } catch (const CDividePartException& e) {
    return e.code();
  }
  return -1;
}

}  // namespace part_test

#endif  // OVALIN_DB_CACHE_TESTS_PART_MODEL_H_
