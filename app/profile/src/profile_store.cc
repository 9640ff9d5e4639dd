/*
 * Keeps the selected user's profile on disk and locates that user's folders. Names are checked as
 * single folder names, and existing entries are matched without regard to case. Load opens
 * user.prof with the key from the registry and falls back to the side file. Save writes the side
 * file, the key and the rename in that order, so one of the two files always opens under the
 * stored key. Paths are worked out again on each call rather than cached, apart from the three
 * folder fields SetFolders fills.
 */
#include "profile/profile_store.h"

#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/path.h"
#include "profile/profile_file.h"

namespace ovalin {
namespace {

constexpr char kProfileFileName[] = "user.prof";
constexpr char kSideFileName[] = "user.prof.new";

// Folds only ASCII A–Z. Any other byte must match exactly, so a non-ASCII letter in another case
// counts as different.
bool EqualIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool IsFolderName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The length 3 keeps the zero byte in the set. A zero byte is refused because SetField would cut
  // the name there, leaving a different stored name.
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

}  // namespace

std::string FindEntryIgnoringCase(std::string_view folder, std::string_view name) {
  std::vector<std::string> names;
  // When the folder cannot be listed (for example, it does not exist yet), the name comes back as
  // given. It is then the spelling a new entry will get.
  if (platform::ListDirectory(folder, &names)) {
    for (const std::string& entry : names) {
      if (entry == name) return entry;  // the exact spelling wins over a look-alike
    }
    for (const std::string& entry : names) {
      if (EqualIgnoringCase(entry, name)) return entry;
    }
  }
  return std::string(name);
}

ProfileStore::ProfileStore(std::string program_folder)
    : program_folder_(std::move(program_folder)) {}

std::string ProfileStore::UsersFolder() const {
  return program_folder_ + FindEntryIgnoringCase(program_folder_, kUsersFolderName) + "/";
}

std::string ProfileStore::FolderOfUser(std::string_view name) const {
  const std::string users = UsersFolder();
  return users + FindEntryIgnoringCase(users, name) + "/";
}

void ProfileStore::SetFolders(const std::string& user_folder) {
  user_folder_ = user_folder;
  skin_folder_ = user_folder + FindEntryIgnoringCase(user_folder, "Skin") + "/";
  tab_folder_ = user_folder + FindEntryIgnoringCase(user_folder, "ipf") + "/";
}

// The folders are cleared first, so every refusal below leaves no user selected. Field 0 is still
// overwritten once the name passes the checks, even if the load then fails.
bool ProfileStore::SelectUser(std::string_view name) {
  user_folder_.clear();
  skin_folder_.clear();
  tab_folder_.clear();
  // A name of 512 bytes or more would be refused by SetField, and Load would then read whatever
  // name field 0 held before.
  if (name.size() >= kProfileFieldSize || !IsFolderName(name)) return false;
  profile_.SetField(kFieldUserName, name);
  if (!Load()) return false;
  // The folders are set only after the load succeeds. The real spelling of the folder is used even
  // when `name` differs in case.
  SetFolders(FolderOfUser(name));
  return true;
}

bool ProfileStore::SelectDefaultUser() {
  std::vector<std::string> names;
  if (!platform::ListDirectory(UsersFolder(), &names)) return false;
  // Each entry spelled "default" in any case is tried in listing order. IsDirectory skips a plain
  // file of that name, and the first one that loads wins.
  for (const std::string& name : names) {
    if (EqualIgnoringCase(name, "default") && platform::IsDirectory(UsersFolder() + name) &&
        SelectUser(name)) {
      return true;
    }
  }
  return false;
}

bool ProfileStore::Load() {
  // The name in field 0 chooses the folder, the registry key and, below, the name kept in the
  // result.
  const std::string name = profile_.Field(kFieldUserName);
  if (!IsFolderName(name)) return false;
  const std::string folder = FolderOfUser(name);
  ProfileKey key{};
  if (!LoadProfileKey(name, &key)) return false;
  const std::string path = folder + FindEntryIgnoringCase(folder, kProfileFileName);
  const std::string side = folder + FindEntryIgnoringCase(folder, kSideFileName);
  std::string file;
  UserProfile read;
  // The new key stored but user.prof not yet replaced is the one state in which user.prof fails
  // and the side file opens.
  if (!platform::ReadWholeFile(path, &file) || !DecipherProfile(file, key, &read)) {
    if (!platform::ReadWholeFile(side, &file) || !DecipherProfile(file, key, &read)) return false;
    // Finish the interrupted save; should this fail, the side file still opens next time.
    platform::RenameFile(side, path);
  }
  // The name the user was selected by stays, whatever the file says.
  read.SetField(kFieldUserName, name);
  // The profile is replaced only on success. Each earlier return leaves it as it was.
  profile_ = read;
  return true;
}

bool ProfileStore::Save() {
  const std::string name = profile_.Field(kFieldUserName);
  if (!IsFolderName(name)) return false;
  const std::string users = UsersFolder();
  const std::string folder = FolderOfUser(name);
  // Both folders must exist before the side file can be written into the user folder.
  if (!platform::CreateDirectory(users) || !platform::CreateDirectory(folder)) return false;
  // The magic is set so that DecipherProfile, which requires it, accepts the file on the next
  // load.
  profile_.SetMagic();
  ProfileKey key{};
  std::string file;
  // A weak DES key is refused by the cipher; another draw fixes that.
  bool enciphered = false;
  // Up to four draws; every draw that DES refuses as weak is followed by another.
  for (int attempt = 0; attempt < 4 && !enciphered; ++attempt) {
    if (!DrawProfileKey(&key)) return false;
    enciphered = EncipherProfile(profile_, key, &file);
  }
  if (!enciphered) return false;
  auto go_on = [this](SaveStep step) { return !save_step_hook_ || save_step_hook_(step); };
  // Until the key switches, user.prof opens under the old key; from then on the side file
  // opens under the new one until it has replaced user.prof.
  const std::string side = folder + FindEntryIgnoringCase(folder, kSideFileName);
  if (!platform::WriteFileAtomically(side, file) || !go_on(SaveStep::kSideFileWritten)) {
    return false;
  }
  // After this step user.prof no longer opens under the stored key, and the side file must; that
  // is why the side file was written first.
  if (!StoreProfileKey(name, key) || !go_on(SaveStep::kKeyStored)) return false;
  if (!platform::RenameFile(side, folder + FindEntryIgnoringCase(folder, kProfileFileName)) ||
      !go_on(SaveStep::kFileRenamed)) {
    return false;
  }
  // The user is selected only when all three steps are done.
  SetFolders(folder);
  return true;
}

bool ProfileStore::CanCreateUsersFolder() const {
  const std::string users = UsersFolder();
  // FileExists is asked about the real spelling, so a "USERS" folder already present counts as
  // existing.
  if (platform::FileExists(users)) return false;
  if (!platform::CreateDirectory(users)) return false;
  platform::RemoveDirectory(users);
  return true;
}

}  // namespace ovalin
