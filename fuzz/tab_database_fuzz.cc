// Arbitrary bytes as a tab database file: opening it and reading every field, item and menu
// action must answer with a result code, never crash, read outside a buffer or hang. When the
// input holds the journal's magic "QB7JOURN" after its start, the bytes from there are a live
// journal beside the file, which must be rolled back or discarded before the file is read.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "cache/divide_part_journal.h"
#include "direct_cryptogram.h"
#include "platform/file.h"
#include "platform/path.h"
#include "platform/work_folder.h"
#include "store/qb7_tab_file.h"

namespace {

using Cipher = cryptogram::DirectCryptogram;

void Check(bool condition) {
  if (!condition) std::abort();
}

bool WriteFile(const std::string& path, const uint8_t* data, size_t size) {
  platform::File file;
  if (!file.Open(path, platform::kModeReadWrite | platform::kModeCreate | platform::kShareDenyNone))
    return false;
  return size == 0 || file.Write(data, static_cast<uint32_t>(size));
}

// One working file for the whole run, in the user's private working folder, removed at exit.
class WorkFile {
 public:
  WorkFile() {
    platform::File file;
    platform::CreateWorkFile(platform::PrivateWorkFolder(), "qbf", platform::kModeReadWrite, &file,
                             &path_);
  }
  ~WorkFile() {
    if (!path_.empty()) platform::RemoveFile(path_);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

const std::string& TabPath() {
  static const WorkFile file;
  return file.path();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = TabPath();
  Check(!path.empty());
  const std::string journal = DividePartJournalPath(path);
  const std::string input(reinterpret_cast<const char*>(data), size);
  size_t file_size = input.find("QB7JOURN", 1);
  if (file_size != std::string::npos) {
    Check(WriteFile(journal, data + file_size, size - file_size));
  } else {
    file_size = size;
  }
  Check(WriteFile(path, data, file_size));

  Cipher cipher;
  CQB7TabFile tab(&cipher);
  tab.set_lock_scope(CQB7TabFile::LockScope::kProcess);
  if (tab.Open(path) == kQB7TabOk) {
    Check(!platform::FileExists(journal));
    uint32_t version = 0;
    tab.GetVersion(&version);
    std::string text;
    tab.GetClientId(&text);
    tab.GetPassword(&text);
    int width = 0, height = 0;
    Check(tab.GetThumbnailSize(&width, &height) == kQB7TabOk);
    std::vector<uint8_t> display;
    tab.GetDisplayData(&display);
    std::vector<CQB7Obj> items;
    const int count = tab.ReadAllItems(&items);
    Check(count < 0 || static_cast<size_t>(count) == items.size());
    for (const CQB7Obj& item : items) {
      if (item.GetPath() != nullptr) tab.FindItem(item.GetPath());
    }
    const int actions = tab.GetActionCount();
    for (int i = 0; i < actions; ++i) {
      CQB7MA action;
      tab.ReadAction(i, &action);
    }
  }
  tab.Close();
  platform::RemoveFile(journal);
  return 0;
}
