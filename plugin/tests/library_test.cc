/*
 * Tests platform::Library, which loads a shared module, looks up its exported symbols and unloads
 * it. The checks read the probe tallies that each test module keeps. A module's constructor
 * function raises "loaded" and its destructor function lowers it, so Loaded() returning 0 shows
 * that the module really left the process. The cases cover a full load, lookup and unload, loads
 * that fail, a loaded module moving between Library objects, and a path given through Cp932.
 */
#include "platform/library.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "platform/text.h"
#include "plugin/qb7_interfaces.h"
#include "probe.h"

namespace platform {
namespace {

// Paths below are built by appending a file name straight onto this value, so it must end with a
// separator.
const std::string kModulesDir = PLUGIN_TEST_MODULES_DIR;

int Loaded(const char* module) { return ProbeRead(module, "loaded"); }

TEST(LibraryTest, LoadsResolvesAndUnloads) {
  Library library;
  EXPECT_FALSE(library.IsLoaded());
  ASSERT_TRUE(library.Load(kModulesDir + "mod_z.so")) << library.LastError();
  EXPECT_TRUE(library.IsLoaded());
  EXPECT_EQ(Loaded("mod_z"), 1);

  auto create = reinterpret_cast<QB7CreateObjectFunc>(library.Symbol(QB7_CREATE_OBJECT_EXPORT));
  ASSERT_NE(create, nullptr);
  QB7Base* object = nullptr;
  ASSERT_EQ(create("Alpha", &object), 0);
  // The object is destroyed before the module is asked whether it can unload, because the object
  // made above would otherwise still be alive inside the module.
  object->Destroy();
  auto can_unload = reinterpret_cast<QB7CanUnloadNowFunc>(library.Symbol(QB7_CAN_UNLOADNOW_EXPORT));
  ASSERT_NE(can_unload, nullptr);
  EXPECT_TRUE(can_unload());

  EXPECT_EQ(library.Symbol("no_such_symbol"), nullptr);
  // A failed lookup leaves a reason in LastError, just as a failed load does.
  EXPECT_NE(library.LastError(), "");
  // Symbols the module keeps to itself are not found.
  EXPECT_EQ(library.Symbol("CountModuleLoaded"), nullptr);

  // Unload is followed by a lookup, which must return null and not resolve from a module that has
  // already left memory.
  library.Unload();
  EXPECT_FALSE(library.IsLoaded());
  EXPECT_EQ(Loaded("mod_z"), 0);
  EXPECT_EQ(library.Symbol(QB7_CREATE_OBJECT_EXPORT), nullptr);
}

// Three paths that cannot load: a file that is absent, a file that is not a loadable module, and
// an empty path. Each must leave the object unloaded with a reason set.
TEST(LibraryTest, FailuresSayWhy) {
  for (const std::string& path :
       {kModulesDir + "missing.so", kModulesDir + "not_a_module.so", std::string()}) {
    Library library;
    EXPECT_FALSE(library.Load(path)) << path;
    EXPECT_FALSE(library.IsLoaded()) << path;
    EXPECT_NE(library.LastError(), "") << path;
  }
}

TEST(LibraryTest, OneHoldFollowsTheObject) {
  {
    Library first;
    ASSERT_TRUE(first.Load(kModulesDir + "mod_z.so"));
    Library second(std::move(first));
    EXPECT_FALSE(first.IsLoaded());
    EXPECT_TRUE(second.IsLoaded());
    Library third;
    ASSERT_TRUE(third.Load(kModulesDir + "mod_m.so"));
    third = std::move(second);  // gives up mod_m, takes mod_z
    EXPECT_EQ(Loaded("mod_m"), 0);
    EXPECT_EQ(Loaded("mod_z"), 1);
    // Loading again gives up the module held before.
    ASSERT_TRUE(third.Load(kModulesDir + "mod_m.so"));
    EXPECT_EQ(Loaded("mod_z"), 0);
    EXPECT_EQ(Loaded("mod_m"), 1);
  }
  EXPECT_EQ(Loaded("mod_m"), 0);
}

TEST(LibraryTest, LoadsFromAFolderWithAJapaneseName) {
  // The folder name is UTF-8 on disk; callers name it in system text.
  const std::string path = Cp932(PLUGIN_TEST_JAPANESE_DIR) + "kanji.so";
  Library library;
  // LastError is streamed on failure, so a failed conversion or load shows its cause in the test
  // output.
  ASSERT_TRUE(library.Load(path)) << library.LastError();
  EXPECT_EQ(Loaded("kanji"), 1);
}

}  // namespace
}  // namespace platform
