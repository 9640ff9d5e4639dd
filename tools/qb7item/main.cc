// qb7item: item pictures from a picture and a JSON description, and their item data back as JSON.
//
//   qb7item make PICTURE DESCRIPTION.json OUTPUT   the picture with the item data appended
//                                                  (an item data blob already there is replaced)
//   qb7item blob DESCRIPTION.json OUTPUT           the bare item data blob
//   qb7item show FILE                              the item data of an item picture or a bare blob
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "item_json.h"
#include "platform/file.h"
#include "platform/text.h"
#include "store/item_data.h"
#include "store/qb7_data.h"

namespace {

int Usage() {
  std::cerr << "usage:\n"
               "  qb7item make PICTURE DESCRIPTION.json OUTPUT\n"
               "  qb7item blob DESCRIPTION.json OUTPUT\n"
               "  qb7item show FILE\n";
  return 2;
}

int Fail(const std::string& message) {
  std::cerr << "qb7item: " << message << "\n";
  return 1;
}

// Paths from the command line are UTF-8; the platform takes system text.
bool SystemPath(const char* arg, std::string* path) { return platform::Utf8ToCp932(arg, path); }

bool BlobFromDescription(const char* description_arg, std::vector<uint8_t>* blob,
                         std::string* error) {
  std::string path;
  std::string text;
  if (!SystemPath(description_arg, &path) || !platform::ReadWholeFile(path, &text)) {
    *error = std::string("cannot read ") + description_arg;
    return false;
  }
  const auto json = nlohmann::ordered_json::parse(text, nullptr, false);
  if (json.is_discarded()) {
    *error = std::string(description_arg) + " is not JSON";
    return false;
  }
  qb7writer::ItemFields item;
  qb7writer::WriteOptions options;
  if (!qb7item::ItemFromJson(json, &item, &options, error)) return false;
  return qb7writer::WriteItemData(item, options, blob, error);
}

int Make(const char* picture_arg, const char* description_arg, const char* out_arg) {
  std::vector<uint8_t> blob;
  std::string error;
  if (!BlobFromDescription(description_arg, &blob, &error)) return Fail(error);
  std::string picture;
  std::string out;
  if (!SystemPath(picture_arg, &picture) || !SystemPath(out_arg, &out)) {
    return Fail("a path has characters that code page 932 cannot carry");
  }
  if (!qb7writer::WriteItemPicture(picture, blob, out, &error)) return Fail(error);
  return 0;
}

int Blob(const char* description_arg, const char* out_arg) {
  std::vector<uint8_t> blob;
  std::string error;
  if (!BlobFromDescription(description_arg, &blob, &error)) return Fail(error);
  std::string out;
  if (!SystemPath(out_arg, &out) ||
      !platform::WriteFileAtomically(
          out, std::string_view(reinterpret_cast<const char*>(blob.data()), blob.size()))) {
    return Fail(std::string("cannot write ") + out_arg);
  }
  return 0;
}

int Show(const char* file_arg) {
  std::string path;
  std::string contents;
  if (!SystemPath(file_arg, &path) || !platform::ReadWholeFile(path, &contents)) {
    return Fail(std::string("cannot read ") + file_arg);
  }
  CQB7Data data;
  if (!data.Load(path.c_str()) && !data.Load(contents.data(), contents.size())) {
    return Fail(std::string(file_arg) + " carries no item data");
  }
  nlohmann::ordered_json json;
  std::string error;
  if (!qb7item::BlobToJson(reinterpret_cast<const uint8_t*>(data.GetQB7Data()), data.GetLength(),
                           qb7data::CurrentUnixTime(), &json, &error)) {
    return Fail(error);
  }
  std::cout << json.dump(2) << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string command = argv[1];
  if (command == "make" && argc == 5) return Make(argv[2], argv[3], argv[4]);
  if (command == "blob" && argc == 4) return Blob(argv[2], argv[3]);
  if (command == "show" && argc == 3) return Show(argv[2]);
  return Usage();
}
