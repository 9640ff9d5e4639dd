/*
 * Makes the first tab from a picture in the program folder. CreateFirstTab sorts the folder's
 * names and takes the first plain file ending in .jpg in any case. It creates the tab named after
 * that file unless a file of that name exists. The new tab gets the given client id, an empty
 * password, 100 by 100 thumbnails and the picture as its one item.
 */
#include "startup/first_tab.h"

#include <algorithm>
#include <ctime>
#include <vector>

#include "platform/path.h"
#include "store/qb7_obj.h"
#include "store/qb7_tab_file.h"

namespace ovalin {
namespace {

constexpr int kThumbnailSize = 100;

bool EndsWithJpg(const std::string& name) {
  // A name of four bytes or fewer, such as ".jpg" itself, never counts.
  if (name.size() <= 4) return false;
  std::string ending = name.substr(name.size() - 4);
  for (char& c : ending) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ending == ".jpg";
}

}  // namespace

FirstTabResult CreateFirstTab(const std::string& program_folder, const std::string& tab_folder,
                              const std::string& client_id, QB7Cryptogram* crypt,
                              std::string* tab_path) {
  tab_path->clear();
  std::vector<std::string> names;
  if (!platform::ListDirectory(program_folder, &names)) return FirstTabResult::kNoPicture;
  // Byte order: "a.JPG" comes before "b.jpg", and upper-case letters come before lower-case ones.
  std::sort(names.begin(), names.end());
  std::string picture;
  for (const std::string& name : names) {
    if (EndsWithJpg(name) && !platform::IsDirectory(program_folder + name)) {
      picture = name;
      break;
    }
  }
  if (picture.empty()) return FirstTabResult::kNoPicture;
  *tab_path = tab_folder + picture.substr(0, picture.size() - 4) + ".qbf";
  if (platform::FileExists(*tab_path)) return FirstTabResult::kExists;
  // A missing cipher fails before the tab folder is created.
  if (crypt == nullptr || !platform::CreateDirectories(tab_folder)) return FirstTabResult::kFailed;

  CQB7TabFile tab(crypt);
  if (tab.Create(*tab_path, client_id.c_str(), "", kThumbnailSize, kThumbnailSize) != kQB7TabOk) {
    return FirstTabResult::kFailed;
  }
  const std::string link = program_folder + picture;
  CQB7Obj item;
  item.Init(link.c_str(), "", CQB7Obj::kNew);
  item.SetRegisterTime(static_cast<long>(std::time(nullptr)));
  item.SetMask(item.GetMask() | kQB7ObjRegisterTime);
  const bool added = tab.AddItem(&item) >= 0;
  tab.Close();
  if (!added) {
    // A tab without its picture is no first tab: the next registration tries again.
    platform::RemoveFile(*tab_path);
    return FirstTabResult::kFailed;
  }
  return FirstTabResult::kCreated;
}

}  // namespace ovalin
