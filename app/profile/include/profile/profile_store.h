// The store of the selected user's profile: which user, the folders of that user, and the
// enciphered "user.prof" with its key in the registry. One per process (the application owns
// it); not thread-safe, the GUI thread alone uses it.
//
// Layout below the program folder: users/<name>/ holds user.prof, User.ini, SslData.dat,
// Cache/, Skin/ and ipf/. Existing folders and files are found without regard to case, so a
// tree made on a case-blind file system still works; new ones get these spellings.
#ifndef OVALIN_APP_PROFILE_PROFILE_STORE_H_
#define OVALIN_APP_PROFILE_PROFILE_STORE_H_

#include <functional>
#include <string>
#include <string_view>

#include "profile/user_profile.h"

namespace ovalin {

inline constexpr char kUsersFolderName[] = "users";
inline constexpr char kDefaultUserName[] = "Default";

// The entry of `folder` named `name` without regard to ASCII case: its real spelling when one
// exists, else `name` itself.
std::string FindEntryIgnoringCase(std::string_view folder, std::string_view name);

class ProfileStore {
 public:
  // `program_folder` ends with '/'.
  explicit ProfileStore(std::string program_folder);

  // Refuses an empty name, one of 512 bytes or more, and one that is not a single folder name
  // ("/", "\", "." or ".."). Puts the name into field 0 and loads the user's profile; on success
  // the folders are known and true is answered. On failure no user is selected.
  bool SelectUser(std::string_view name);
  // Selects the user whose folder name is "default" in any case and whose profile loads.
  bool SelectDefaultUser();
  bool selected() const { return !user_folder_.empty(); }

  // Loads user.prof of the user named in field 0. When that does not open under the key in the
  // registry, a save was cut short after the key was switched: the side file "user.prof.new"
  // then opens, and is put in its place.
  bool Load();
  // Creates the users and user folders when missing, draws a fresh key and saves in three
  // steps, each of which is atomic: the profile under the new key into the side file, the new
  // key into the registry, the side file renamed over user.prof. Whenever a crash stops it,
  // the registry's key opens user.prof or the side file. Selects the user on success.
  bool Save();

  enum class SaveStep { kSideFileWritten, kKeyStored, kFileRenamed };
  // Called after each step of Save; answering false stops the save there as a crash would.
  void set_save_step_hook(std::function<bool(SaveStep)> hook) { save_step_hook_ = std::move(hook); }

  std::string GetField(int index) const { return profile_.Field(index); }
  bool SetField(int index, std::string_view text) { return profile_.SetField(index, text); }
  const UserProfile& profile() const { return profile_; }

  // Each ends with '/'; "" while no user is selected.
  const std::string& UserFolder() const { return user_folder_; }
  const std::string& SkinFolder() const { return skin_folder_; }
  const std::string& TabFolder() const { return tab_folder_; }
  static const char* UsersFolderName() { return kUsersFolderName; }
  // The users folder in the program folder (its real spelling when it exists), ending in '/'.
  std::string UsersFolder() const;
  // True when no users folder exists yet and one could be made (it is removed again).
  bool CanCreateUsersFolder() const;

 private:
  std::string FolderOfUser(std::string_view name) const;
  void SetFolders(const std::string& user_folder);

  std::string program_folder_;
  UserProfile profile_;
  std::string user_folder_;
  std::string skin_folder_;
  std::string tab_folder_;
  std::function<bool(SaveStep)> save_step_hook_;
};

}  // namespace ovalin

#endif  // OVALIN_APP_PROFILE_PROFILE_STORE_H_
