/*
 * Tests the path helpers in two groups. The first is pure string work: separator conversion,
 * joining, splitting and normalising, checked against tables of cases. The second is file system
 * work done inside a fresh folder made for each test: resolving a path to one canonical name,
 * finding the file a loaded module came from, choosing the program folder, creating, removing,
 * renaming and listing entries, and keeping CP932 names as UTF-8 on disk. Some tests change the
 * current directory and must change it back before they check results. One test runs a copied
 * helper in a child process to see the program folder it picks when its own folder is read-only.
 */
#include "platform/path.h"

#include <dlfcn.h>
#include <errno.h>
#include <link.h>
#include <fcntl.h>
#include <grp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support/files.h"
#include "test_support/scoped_env.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// "日本" in CP932 and in UTF-8.
const std::string kNihonCp932 = "\x93\xFA\x96\x7B";
// These two constants are the same text in two encodings. Cp932NamesAreUtf8OnDisk creates files
// with the CP932 form through the platform and checks the disk with the UTF-8 form.
const std::string kNihonUtf8 = "\xE6\x97\xA5\xE6\x9C\xAC";
// "表": its second CP932 byte is 0x5C, the code of '\'.
const std::string kHyouCp932 = "\x95\x5C";

// FullPath resolves relative names against this directory, so the expected results are built from
// it.
std::string Cwd() { return fs::current_path().string(); }

using test_support::ScopedEnv;

// A fresh folder under the temporary directory, by its canonical name, removed afterwards.
class PathTest : public ::testing::Test {
 protected:
  // TempFolder gives an empty path when it could not make the folder, and every fixture test needs
  // the folder.
  void SetUp() override {
    ASSERT_FALSE(folder_.path().empty());
    // fs::canonical resolves symbolic links in the temporary directory's own path. ShortPath
    // returns resolved names, and its results are compared with strings built from root_, so root_
    // must be resolved too.
    root_ = fs::canonical(folder_.path()).string();
  }
  void TearDown() override {
    std::error_code ec;
    // A test may leave read-only folders behind: give them back write access so that the folder
    // can be removed.
    for (auto& entry : fs::recursive_directory_iterator(root_, ec)) {
      // Adds owner permissions to every entry, so the folder's later removal can delete what a
      // read-only folder holds. Errors go to ec and are ignored.
      fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
  }
  // The name may itself hold separators, e.g. At("a/b") gives root_ + "/a/b".
  std::string At(const std::string& name) const { return root_ + "/" + name; }
  // The temporary stream writes one byte and closes the file at the end of the full expression.
  static void Touch(const std::string& path) { std::ofstream(path) << "x"; }

  test_support::TempFolder folder_{"ovalin-path"};
  std::string root_;
};

TEST(PathStringTest, ToNativeSeparators) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"a\\b\\c", "a/b/c"},
      {"\\\\server\\share", "//server/share"},
      {"already/native", "already/native"},
      {"", ""},
      // The trail byte of a double-byte character is not a separator.
      {"dir\\" + kHyouCp932 + "\\x", "dir/" + kHyouCp932 + "/x"},
      {kHyouCp932 + kHyouCp932, kHyouCp932 + kHyouCp932},
  };
  // The trail byte 0x5C of a double-byte character is kept. In the last case, both 0x5C bytes of
  // the four-byte string survive.
  for (const Case& c : cases) EXPECT_EQ(ToNativeSeparators(c.in), c.want) << c.in;
}

TEST(PathStringTest, JoinPathPutsExactlyOneSeparator) {
  struct Case {
    const char* folder;
    const char* name;
    const char* want;
  } cases[] = {
      {"/a", "b", "/a/b"},     {"/a/", "b", "/a/b"},   {"/a", "/b", "/a/b"},
      {"/a//", "//b", "/a/b"}, {"/", "b", "/b"},       {"", "b", "b"},
      {"/a", "", "/a"},        {"rel", "x/y", "rel/x/y"}, {"", "", ""},
  };
  for (const Case& c : cases) {
    // Extra separators on either side of the join collapse to one. An empty folder gives the name
    // alone, and an empty name gives the folder unchanged.
    EXPECT_EQ(JoinPath(c.folder, c.name), c.want) << c.folder << " + " << c.name;
  }
}

TEST(PathStringTest, FolderOfAndFileNameOf) {
  struct Case {
    std::string path, folder, name;
  } cases[] = {
      {"/a/b/c.txt", "/a/b/", "c.txt"},
      {"c.txt", "", "c.txt"},
      {"/a/b/", "/a/b/", ""},
      {"/", "/", ""},
      {"dir/" + kHyouCp932, "dir/", kHyouCp932},
  };
  for (const Case& c : cases) {
    // FolderOf keeps the trailing separator, so FolderOf + FileNameOf rebuilds the path. A path
    // that ends in a separator has an empty file name.
    EXPECT_EQ(FolderOf(c.path), c.folder) << c.path;
    EXPECT_EQ(FileNameOf(c.path), c.name) << c.path;
  }
}

TEST(PathStringTest, FullPathNormalises) {
  const std::string cwd = Cwd();
  auto under = [](const fs::path& folder, const char* name) { return (folder / name).string(); };
  const fs::path parent = fs::path(cwd).parent_path();
  struct Case {
    std::string in, want;
  } cases[] = {
      {"/a/b/c", "/a/b/c"},
      {"/a/./b/../c", "/a/c"},
      {"/a//b///c", "/a/b/c"},
      {"//server/share", "/server/share"},
      {"/", "/"},
      {"/..", "/"},
      {"/../../x", "/x"},
      {"/a/b/..", "/a"},
      {"/a/b/", "/a/b/"},
      {"/a/b/./", "/a/b/"},
      {"/a/" + kHyouCp932 + "/../b", "/a/b"},
      {"x/y", under(cwd, "x/y")},
      {"./x/./y/", under(cwd, "x/y/")},
      {"", cwd},
      {".", cwd},
      {"../z", under(parent, "z")},
  };
  // Leading ".." at the root stays at the root, and a trailing separator survives. Relative input,
  // including "" and ".", is resolved against the current directory, and "" and "." give it back
  // without a trailing separator.
  for (const Case& c : cases) {
    // The "stale" value shows that FullPath replaces the output rather than appending to it.
    std::string out = "stale";
    ASSERT_TRUE(FullPath(c.in, &out)) << c.in;
    EXPECT_EQ(out, c.want) << c.in;
  }
}

TEST_F(PathTest, ShortPathGivesOneNameForEverySpelling) {
  ASSERT_TRUE(CreateDirectories(At("a/b")));
  // "link" points at the folder a, so spellings through it must resolve to the real folder a.
  fs::create_directory_symlink(At("a"), At("link"));
  Touch(At("a/b/f"));
  const std::string want = root_ + "/a/b/f";
  // Every spelling goes through the link, ".", "..", or doubled separators, and all must give the
  // same resolved name.
  for (const std::string& spelling :
       {At("a/b/f"), At("link/b/f"), At("a/./b/../b/f"), At("a//b/f"), At("link/../a/b/f")}) {
    std::string out;
    ASSERT_TRUE(ShortPath(spelling, &out)) << spelling;
    EXPECT_EQ(out, want) << spelling;
  }
  // The file itself need not exist; a folder given with its separator keeps it.
  std::string out;
  // Only the folder part must exist. The last name is kept as given.
  ASSERT_TRUE(ShortPath(At("link/b/missing"), &out));
  EXPECT_EQ(out, root_ + "/a/b/missing");
  ASSERT_TRUE(ShortPath(At("link/b/"), &out));
  EXPECT_EQ(out, root_ + "/a/b/");
}

TEST_F(PathTest, ShortPathNeedsAnExistingFolder) {
  Touch(At("file"));
  // The call fails when the folder part is missing or is a file, and the output is cleared to "".
  for (const std::string& bad : {At("nofolder/f"), At("file/f")}) {
    std::string out = "stale";
    EXPECT_FALSE(ShortPath(bad, &out)) << bad;
    EXPECT_EQ(out, "") << bad;
  }
}

TEST_F(PathTest, ShortPathOfARelativeName) {
  const std::string cwd = Cwd();
  ASSERT_EQ(chdir(root_.c_str()), 0);
  ASSERT_TRUE(CreateDirectory("d"));
  std::string out;
  // The result is kept in ok so the test can change back to the old directory before any assertion
  // can return from the test.
  bool ok = ShortPath("d/../d/f", &out);
  ASSERT_EQ(chdir(cwd.c_str()), 0);
  ASSERT_TRUE(ok);
  EXPECT_EQ(out, root_ + "/d/f");
}

// An empty function whose address lies in the test executable rather than in the library.
void FunctionInTestExecutable() {}

TEST(ModuleTest, ModuleFileOfALibraryFunction) {
  std::string module = ModuleFileOf(reinterpret_cast<const void*>(&FullPath));
  ASSERT_FALSE(module.empty());
  EXPECT_EQ(module.front(), '/');
  // FullPath lives in the shared library, so the module is that library's file and not the
  // executable.
  EXPECT_EQ(FileNameOf(module), "libqb7platform.so");
  EXPECT_TRUE(fs::is_regular_file(module)) << module;
}

TEST(ModuleTest, ModuleFileOfAnExecutableFunction) {
  std::string module = ModuleFileOf(reinterpret_cast<const void*>(&FunctionInTestExecutable));
  ASSERT_FALSE(module.empty());
  EXPECT_EQ(module.front(), '/');
  // argv[0], as the test was started: the same file by another route.
  EXPECT_TRUE(fs::equivalent(module, program_invocation_name)) << module;
  // ExecutableFolder is the folder part of the executable's file, with its trailing separator.
  EXPECT_EQ(ExecutableFolder(), FolderOf(module));
  // Data in the executable belongs to it too; an address in no module has no file.
  static int data_in_executable = 0;
  EXPECT_EQ(ModuleFileOf(&data_in_executable), module);
  EXPECT_EQ(ModuleFileOf(nullptr), "");
}

TEST_F(PathTest, ModuleFileOfAModuleLoadedByARelativeName) {
  // Copies the platform library into the test folder so it can be loaded a second time under a
  // relative name.
  fs::copy_file(ModuleFileOf(reinterpret_cast<const void*>(&FullPath)), At("copy.so"));
  const std::string cwd = Cwd();
  ASSERT_EQ(chdir(root_.c_str()), 0);
  // RTLD_LOCAL keeps the copy's symbols out of the global scope, so they do not mix with the
  // already loaded library.
  void* handle = dlopen("./copy.so", RTLD_NOW | RTLD_LOCAL);
  // Away from the folder it was loaded from, the relative name no longer leads to it.
  ASSERT_EQ(chdir(cwd.c_str()), 0);
  ASSERT_NE(handle, nullptr) << dlerror();
  link_map* map = nullptr;
  std::string module;
  // RTLD_DI_LINKMAP gives the copy's link_map. l_ld is the address of its dynamic section, so it
  // lies inside the copy. ModuleFileOf must still name the copy absolutely after the directory has
  // changed back.
  if (dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0) module = ModuleFileOf(map->l_ld);
  // Unloads the copy before the check, so the handle is released even when the expectation fails.
  dlclose(handle);
  EXPECT_EQ(module, root_ + "/copy.so");
}

TEST_F(PathTest, ProgramFolderHonoursOvalinHome) {
  {
    // The variable names a folder that does not exist yet. ProgramFolder answers it with a
    // trailing separator and creates it.
    ScopedEnv home("OVALIN_HOME", At("home/sub").c_str());
    EXPECT_EQ(ProgramFolder(), root_ + "/home/sub/");
    EXPECT_TRUE(fs::is_directory(At("home/sub")));
  }
  {
    // A relative setting is taken from the current directory and made absolute.
    const std::string cwd = Cwd();
    ASSERT_EQ(chdir(root_.c_str()), 0);
    std::string folder;
    {
      ScopedEnv home("OVALIN_HOME", "rel/");
      // Called while the current directory is root_, so "rel/" becomes root_ + "/rel/".
      folder = ProgramFolder();
    }
    ASSERT_EQ(chdir(cwd.c_str()), 0);
    EXPECT_EQ(folder, root_ + "/rel/");
  }
  {
    // Without it, the executable's folder when writable (the build folder is).
    ScopedEnv home("OVALIN_HOME", nullptr);
    EXPECT_EQ(ProgramFolder(), ExecutableFolder());
  }
}

// Runs a copy of the helper from a read-only folder, as an unprivileged user when we are root
// (root may write anywhere), and answers its program folder.
std::string ProgramFolderFromReadOnlyCopy(const std::string& ro, const std::vector<std::string>& env) {
  const std::string helper = ro + "/helper";
  // envp points into these strings, so they must stay alive until execve has copied them.
  std::vector<std::string> env_storage = env;
  // Makes the helper load the library copy from the read-only folder, so ModuleFileOf inside it
  // names that folder.
  env_storage.push_back("LD_LIBRARY_PATH=" + ro);
  std::vector<char*> envp;
  for (std::string& e : env_storage) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string command = "program-folder";
  char* argv[] = {const_cast<char*>(helper.c_str()), command.data(), nullptr};

  int out[2];
  // O_CLOEXEC keeps the pipe's own descriptors from passing through exec. dup2 below gives the
  // child a stdout copy without that flag.
  if (pipe2(out, O_CLOEXEC) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid == 0) {
    // Drops supplementary groups, then the group, then the user. The order matters, because after
    // setuid the process may no longer change its groups. Exit status 3 marks a failed drop.
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
    dup2(out[1], 1);
    execve(helper.c_str(), argv, envp.data());
    // Reached only when execve fails.
    _exit(4);
  }
  // The parent closes its write end so read sees end of file once the child exits.
  close(out[1]);
  std::string answer;
  char buffer[512];
  ssize_t n;
  // Reads until end of file or an error other than EINTR, which is retried.
  while ((n = read(out[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) answer.append(buffer, static_cast<size_t>(n));
  }
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A signal or a non-zero exit gives a message that no expected folder equals, so the test fails
  // with it.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "helper failed";
  return answer;
}

TEST_F(PathTest, ProgramFolderFallsBackToUserDataFolder) {
  // The copy and everything it makes must be reachable by the unprivileged user.
  fs::permissions(root_, fs::perms::all, fs::perm_options::replace);
  const std::string ro = At("ro");
  ASSERT_TRUE(CreateDirectory(ro));
  fs::copy_file(PLATFORM_TEST_HELPER, ro + "/helper");
  fs::copy_file(ModuleFileOf(reinterpret_cast<const void*>(&FullPath)), ro + "/libqb7platform.so");
  // Read and execute only, so the helper's own folder cannot be written and ProgramFolder must
  // fall back.
  fs::permissions(ro, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                          fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec,
                  fs::perm_options::replace);
  ASSERT_TRUE(CreateDirectory(At("xdg")));
  ASSERT_TRUE(CreateDirectory(At("home")));
  if (geteuid() == 0) {
    // Gives both candidate data folders to the same id the child switches to, so it can create its
    // folder in them.
    ASSERT_EQ(chown(At("xdg").c_str(), 65534, 65534), 0);
    ASSERT_EQ(chown(At("home").c_str(), 65534, 65534), 0);
  }

  // An absolute XDG_DATA_HOME is used first, with the program's folder name appended.
  EXPECT_EQ(ProgramFolderFromReadOnlyCopy(ro, {"XDG_DATA_HOME=" + At("xdg"), "HOME=" + At("home")}),
            root_ + "/xdg/ovalin/");
  EXPECT_TRUE(fs::is_directory(At("xdg/ovalin")));
  // A relative XDG_DATA_HOME is not valid and is ignored.
  EXPECT_EQ(ProgramFolderFromReadOnlyCopy(ro, {"XDG_DATA_HOME=relative", "HOME=" + At("home")}),
            root_ + "/home/.local/share/ovalin/");
  // The fallback folder is created readable, writable and searchable only by its owner.
  EXPECT_EQ(fs::status(At("home/.local/share/ovalin")).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(PathTest, Cp932NamesAreUtf8OnDisk) {
  const std::string folder = At(kNihonCp932);
  ASSERT_TRUE(CreateDirectory(folder));
  // The CP932 name given to CreateDirectory shows up on disk under the UTF-8 name.
  EXPECT_TRUE(fs::is_directory(At(kNihonUtf8)));
  EXPECT_TRUE(IsDirectory(folder));

  Touch(At(kNihonUtf8 + "/plain.txt"));  // outside the platform: the disk's own name
  const std::string file = folder + "/" + kNihonCp932 + ".txt";
  ASSERT_TRUE(RenameFile(folder + "/plain.txt", file));
  EXPECT_TRUE(fs::is_regular_file(At(kNihonUtf8 + "/" + kNihonUtf8 + ".txt")));
  EXPECT_TRUE(FileExists(file));

  std::vector<std::string> names;
  ASSERT_TRUE(ListDirectory(folder, &names));
  // Listing converts disk names back to CP932.
  EXPECT_EQ(names, std::vector<std::string>{kNihonCp932 + ".txt"});

  std::string short_path;
  ASSERT_TRUE(ShortPath(folder + "/./" + kNihonCp932 + ".txt", &short_path));
  EXPECT_EQ(short_path, file);

  EXPECT_TRUE(RemoveFile(file));
  EXPECT_FALSE(fs::exists(At(kNihonUtf8 + "/" + kNihonUtf8 + ".txt")));
  EXPECT_TRUE(RemoveDirectory(folder));
  // Removal through the CP932 name deletes the UTF-8 entry on disk.
  EXPECT_FALSE(fs::exists(At(kNihonUtf8)));
}

TEST_F(PathTest, FolderCreationAndRemoval) {
  EXPECT_TRUE(CreateDirectories(At("x/y/z")));
  EXPECT_TRUE(fs::is_directory(At("x/y/z")));
  // Creating folders that already exist still succeeds, with or without a trailing separator.
  EXPECT_TRUE(CreateDirectories(At("x/y/z/")));  // already there
  EXPECT_TRUE(CreateDirectory(At("x")));          // already there
  EXPECT_FALSE(CreateDirectory(At("none/one")));  // one level only

  Touch(At("file"));
  EXPECT_FALSE(CreateDirectory(At("file")));
  // A file in the way makes both calls fail, even for a deeper path.
  EXPECT_FALSE(CreateDirectories(At("file/sub")));
  EXPECT_FALSE(IsDirectory(At("file")));
  EXPECT_TRUE(FileExists(At("file")));

  EXPECT_FALSE(RemoveDirectory(At("x/y")));  // not empty
  EXPECT_FALSE(RemoveFile(At("x/y/z")));     // a folder is not a file
  EXPECT_TRUE(RemoveDirectory(At("x/y/z")));
  EXPECT_FALSE(FileExists(At("x/y/z")));
  EXPECT_FALSE(RemoveFile(At("missing")));
}

TEST_F(PathTest, RenameReplacesTheTarget) {
  std::ofstream(At("from")) << "new";
  std::ofstream(At("to")) << "old";
  // The target already exists and is replaced, not kept.
  ASSERT_TRUE(RenameFile(At("from"), At("to")));
  EXPECT_FALSE(FileExists(At("from")));
  std::ifstream in(At("to"));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "new");
  // A missing source fails.
  EXPECT_FALSE(RenameFile(At("missing"), At("to")));
}

TEST_F(PathTest, ListDirectoryNamesEntriesInOneOrder) {
  for (const char* name : {"b", "a", "c"}) Touch(At(name));
  ASSERT_TRUE(CreateDirectory(At("sub")));
  fs::create_symlink(At("nowhere"), At("dangling"));
  std::vector<std::string> names;
  ASSERT_TRUE(ListDirectory(root_, &names));
  // Names come back sorted, whatever order they were created in, and folders and links are mixed
  // in with files.
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c", "dangling", "sub"}));
  // A dangling link is still an entry that takes its name.
  EXPECT_TRUE(FileExists(At("dangling")));
  EXPECT_FALSE(IsDirectory(At("dangling")));

  names = {"stale"};
  EXPECT_FALSE(ListDirectory(At("missing"), &names));
  // On failure the output is cleared, not left as it was.
  EXPECT_TRUE(names.empty());
  // A file is not a folder, so listing it fails.
  EXPECT_FALSE(ListDirectory(At("a"), &names));  // a file is not a folder
}

}  // namespace
}  // namespace platform

namespace platform {
namespace {

TEST(CurrentDirectoryTest, SetAndGetRoundTrip) {
  const std::string before = GetCurrentDirectory();
  ASSERT_FALSE(before.empty());
  // The result is compared through ShortPath because /tmp itself may be a link, and
  // GetCurrentDirectory reports the resolved folder.
  ASSERT_TRUE(SetCurrentDirectory("/tmp"));
  std::string expected;
  ASSERT_TRUE(ShortPath("/tmp/x", &expected));
  EXPECT_EQ(GetCurrentDirectory() + "/x", expected);
  EXPECT_FALSE(SetCurrentDirectory("/no/such/folder/anywhere"));
  // A failed change leaves the current directory where it was.
  EXPECT_EQ(GetCurrentDirectory() + "/x", expected);
  // Restores the directory this test started in, so later tests see it unchanged.
  ASSERT_TRUE(SetCurrentDirectory(before));
}

}  // namespace
}  // namespace platform
