#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "eintr.h"
#include "native_path.h"
#include "platform/path.h"
#include "platform/text.h"

namespace platform {
namespace {

using internal::FromFsPath;
using internal::ToFsPath;

struct FreeDeleter {
  void operator()(char* p) const { free(p); }
};
struct FileCloser {
  void operator()(FILE* f) const { fclose(f); }
};
struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};

// The current directory in the file system's form; "" when it cannot be read.
std::string CurrentDirectoryFs() {
  std::string buffer(256, '\0');
  while (true) {
    if (getcwd(buffer.data(), buffer.size()) != nullptr) {
      buffer.resize(std::strlen(buffer.c_str()));
      return buffer;
    }
    if (errno != ERANGE || buffer.size() > (1u << 20)) return "";
    buffer.resize(buffer.size() * 2);
  }
}

// The target of a symbolic link in the file system's form; "" on failure.
std::string ReadLinkFs(const char* link) {
  std::string buffer(256, '\0');
  while (true) {
    ssize_t n = readlink(link, buffer.data(), buffer.size());
    if (n < 0) return "";
    if (static_cast<size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<size_t>(n));
      return buffer;
    }
    if (buffer.size() > (1u << 20)) return "";
    buffer.resize(buffer.size() * 2);
  }
}

bool IsDirectoryFs(const std::string& fs_path) {
  struct stat st;
  return stat(fs_path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Makes every missing folder of `fs_path`; true when the whole path is a folder afterwards.
// A level that cannot be made is passed over: it may exist already, and the final check decides.
bool MakeDirectoriesFs(const std::string& fs_path, mode_t mode) {
  if (fs_path.empty()) return false;
  for (size_t pos = fs_path.find('/', 1); pos != std::string::npos; pos = fs_path.find('/', pos + 1)) {
    if (fs_path[pos - 1] == '/') continue;
    mkdir(fs_path.substr(0, pos).c_str(), mode);
  }
  mkdir(fs_path.c_str(), mode);
  return IsDirectoryFs(fs_path);
}

std::string WithTrailingSlash(std::string path) {
  if (path.empty() || path.back() != '/') path.push_back('/');
  return path;
}

// The absolute name of the file mapped at `address`, as the kernel records it; "" if none.
std::string MappedFileFs(const void* address) {
  std::unique_ptr<FILE, FileCloser> maps(fopen("/proc/self/maps", "re"));
  if (!maps) return "";
  const auto where = reinterpret_cast<uintptr_t>(address);
  char* line = nullptr;
  size_t capacity = 0;
  std::string found;
  while (getline(&line, &capacity, maps.get()) > 0) {
    unsigned long start = 0;
    unsigned long end = 0;
    if (sscanf(line, "%lx-%lx", &start, &end) != 2 || where < start || where >= end) continue;
    // Fields before the name (range, permissions, offset, device, inode) hold no '/'.
    const char* name = std::strchr(line, '/');
    if (name != nullptr) {
      found = name;
      while (!found.empty() && (found.back() == '\n' || found.back() == ' ')) found.pop_back();
    }
    break;
  }
  free(line);
  return found;
}

}  // namespace

std::string ToNativeSeparators(std::string_view path) {
  std::string out(path);
  for (size_t i = 0; i < out.size(); ++i) {
    // The second byte of a double-byte character may be 0x5C; it is not a separator.
    if (IsCp932LeadByte(static_cast<unsigned char>(out[i]))) {
      ++i;
    } else if (out[i] == '\\') {
      out[i] = '/';
    }
  }
  return out;
}

std::string JoinPath(std::string_view folder, std::string_view name) {
  if (folder.empty()) return std::string(name);
  if (name.empty()) return std::string(folder);
  size_t folder_end = folder.find_last_not_of('/');
  size_t name_start = name.find_first_not_of('/');
  std::string out;
  if (folder_end != std::string_view::npos) out.assign(folder.substr(0, folder_end + 1));
  out.push_back('/');
  if (name_start != std::string_view::npos) out.append(name.substr(name_start));
  return out;
}

bool FullPath(std::string_view path, std::string* out) {
  out->clear();
  std::string whole;
  if (path.empty() || path.front() != '/') {
    std::string cwd = CurrentDirectoryFs();
    if (cwd.empty()) return false;
    whole = FromFsPath(cwd);
    whole.push_back('/');
  }
  whole.append(path);

  std::vector<std::string_view> parts;
  std::string_view rest(whole);
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();  // ".." of the root is the root
      continue;
    }
    parts.push_back(part);
  }

  std::string result;
  for (std::string_view part : parts) {
    result.push_back('/');
    result.append(part);
  }
  // A folder named with its trailing separator keeps it.
  if (result.empty() || (!path.empty() && path.back() == '/')) result.push_back('/');
  *out = std::move(result);
  return true;
}

bool ShortPath(std::string_view path, std::string* out) {
  out->clear();
  std::string full;
  if (!FullPath(path, &full)) return false;
  // The trailing '/' makes realpath refuse a folder part that is not a folder.
  std::unique_ptr<char, FreeDeleter> real(realpath(ToFsPath(FolderOf(full)).c_str(), nullptr));
  if (!real) return false;
  *out = WithTrailingSlash(FromFsPath(real.get())) + FileNameOf(full);
  return true;
}

std::string FolderOf(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash + 1));
}

std::string FileNameOf(std::string_view path) {
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string ExecutableFolder() {
  std::string exe = ReadLinkFs("/proc/self/exe");
  return exe.empty() ? std::string() : FolderOf(FromFsPath(exe));
}

std::string ModuleFileOf(const void* address) {
  Dl_info info{};
  link_map* map = nullptr;
  if (dladdr1(address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0) return "";
  // The executable's own entry has no name (dli_fname would only be argv[0]).
  const char* name = map != nullptr ? map->l_name : nullptr;
  if (name == nullptr || name[0] == '\0') {
    std::string exe = ReadLinkFs("/proc/self/exe");
    return exe.empty() ? std::string() : FromFsPath(exe);
  }
  std::string full;
  if (name[0] == '/') {
    return FullPath(FromFsPath(name), &full) ? full : std::string();
  }
  // Loaded by a relative name: the current directory may have changed since, so ask the kernel
  // which file is mapped there.
  std::string mapped = MappedFileFs(address);
  if (!mapped.empty()) return FromFsPath(mapped);
  if (FullPath(FromFsPath(name), &full) && FileExists(full)) return full;
  return "";
}

std::string ProgramFolder() {
  const char* override_home = getenv("OVALIN_HOME");
  if (override_home != nullptr && override_home[0] != '\0') {
    std::string full;
    if (!FullPath(FromFsPath(override_home), &full)) return "";
    MakeDirectoriesFs(ToFsPath(full), 0777);
    return WithTrailingSlash(full);
  }

  std::string exe_folder = ExecutableFolder();
  if (!exe_folder.empty() && access(ToFsPath(exe_folder).c_str(), W_OK) == 0) return exe_folder;

  std::string data_home;
  const char* xdg = getenv("XDG_DATA_HOME");
  if (xdg != nullptr && xdg[0] == '/') {  // a relative value is invalid and ignored
    data_home = xdg;
  } else {
    const char* home = getenv("HOME");
    std::string home_dir = home != nullptr ? home : "";
    if (home_dir.empty()) {
      passwd pw{};
      passwd* found = nullptr;
      std::vector<char> buffer(16384);
      if (getpwuid_r(getuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
          found->pw_dir != nullptr) {
        home_dir = found->pw_dir;
      }
    }
    if (home_dir.empty()) return "";
    data_home = JoinPath(home_dir, ".local/share");
  }
  std::string folder_fs = JoinPath(data_home, "ovalin");
  // Per-user data: private folders, as the base-directory convention asks.
  if (!MakeDirectoriesFs(folder_fs, 0700)) return "";
  return WithTrailingSlash(FromFsPath(folder_fs));
}

bool FileExists(std::string_view path) {
  struct stat st;
  return lstat(ToFsPath(path).c_str(), &st) == 0;
}

bool IsDirectory(std::string_view path) { return IsDirectoryFs(ToFsPath(path)); }

bool CreateDirectory(std::string_view path) {
  std::string fs = ToFsPath(path);
  if (mkdir(fs.c_str(), 0777) == 0) return true;
  return errno == EEXIST && IsDirectoryFs(fs);
}

bool CreateDirectories(std::string_view path) { return MakeDirectoriesFs(ToFsPath(path), 0777); }

bool RemoveFile(std::string_view path) { return unlink(ToFsPath(path).c_str()) == 0; }

bool RemoveDirectory(std::string_view path) { return rmdir(ToFsPath(path).c_str()) == 0; }

bool RenameFile(std::string_view from, std::string_view to) {
  return rename(ToFsPath(from).c_str(), ToFsPath(to).c_str()) == 0;
}

bool ListDirectory(std::string_view path, std::vector<std::string>* names) {
  names->clear();
  int fd = internal::RetryOnEintr(
      [&] { return open(ToFsPath(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) return false;
  std::unique_ptr<DIR, DirCloser> dir(fdopendir(fd));
  if (!dir) {
    close(fd);
    return false;
  }
  std::vector<std::string> found;
  while (true) {
    errno = 0;
    dirent* entry = readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return false;
      break;
    }
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    found.push_back(FromFsPath(entry->d_name));
  }
  // The kernel's order depends on the file system; callers get one stable order everywhere.
  std::sort(found.begin(), found.end());
  *names = std::move(found);
  return true;
}

}  // namespace platform
