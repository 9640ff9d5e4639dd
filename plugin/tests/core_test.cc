#include <gtest/gtest.h>

#include <string>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "plugin/qb7_objects.h"
#include "plugin/qb7_plugin.h"
#include "probe.h"

namespace {

const std::string kModulesDir = PLUGIN_TEST_MODULES_DIR;

int Loaded(const char* module) { return ProbeRead(module, "loaded"); }
int Objects(const char* module) { return ProbeRead(module, "objects"); }

bool CoreInitialized() {
  char buffer[300];
  return QB7GetInterfaceIni(buffer, sizeof buffer) > 0;
}

// Leaves the core as a fresh process finds it: not initialised, no module loaded.
void ResetCore() {
  for (int i = 0; i < 100 && CoreInitialized(); ++i) QB7Uninitialize();
  ProbeResetEvents();
}

class CoreTest : public testing::Test {
 protected:
  void SetUp() override {
    ResetCore();
    ASSERT_TRUE(QB7Initialize());
  }
  void TearDown() override { ResetCore(); }

  // Creates `class_name`, expecting success.
  QB7Ptr<QB7Base> Create(const char* class_name) {
    QB7Ptr<QB7Base> object;
    EXPECT_EQ(QB7CreateInterface(class_name, object.out()), 0) << class_name;
    EXPECT_TRUE(object) << class_name;
    return object;
  }
};

TEST(CoreNotInitializedTest, AnswersBeforeInitialize) {
  ResetCore();
  static int not_an_object;
  QB7Base* const garbage = reinterpret_cast<QB7Base*>(&not_an_object);
  QB7Base* object = garbage;
  EXPECT_EQ(QB7CreateInterface("", &object), QB7_ERR_NO_CLASS);
  EXPECT_EQ(object, nullptr);
  EXPECT_EQ(QB7CreateInterface(nullptr, &object), QB7_ERR_NO_CLASS);
  object = garbage;
  EXPECT_EQ(QB7CreateInterface("Alpha", &object), QB7_ERR_NOT_INITIALIZED);
  EXPECT_EQ(object, nullptr);
  void* out = nullptr;
  EXPECT_EQ(QB7CreateClassObject("Alpha", "Alpha", &out), QB7_ERR_NOT_INITIALIZED);
  // Without a module folder there is no registry path to look the class up in.
  EXPECT_EQ(QB7CreateClassObject(nullptr, "Alpha", &out), QB7_ERR_PATH_OR_MEMORY);
  EXPECT_EQ(out, nullptr);
  EXPECT_FALSE(QB7UnloadLibray(nullptr));
  EXPECT_FALSE(QB7UnloadLibray("Alpha"));
  char buffer[300] = "untouched";
  EXPECT_EQ(QB7GetInterfaceIni(buffer, sizeof buffer), 0);
  EXPECT_TRUE(QB7Uninitialize());
  EXPECT_FALSE(CoreInitialized());
  EXPECT_EQ(Loaded("mod_a"), 0);
  EXPECT_EQ(ProbeRead("mod_a", "created"), 0);
}

TEST_F(CoreTest, RegistryLiesBesideTheCoreLibrary) {
  const std::string expected = kModulesDir + "interface.ini";
  char buffer[300];
  const int length = static_cast<int>(expected.size());
  ASSERT_EQ(QB7GetInterfaceIni(buffer, sizeof buffer), length);
  EXPECT_EQ(std::string(buffer), expected);
  // The path and its terminating zero must fit.
  EXPECT_EQ(QB7GetInterfaceIni(buffer, length + 1), length);
  EXPECT_EQ(QB7GetInterfaceIni(buffer, length), 0);
  EXPECT_EQ(QB7GetInterfaceIni(buffer, 1), 0);
  EXPECT_EQ(QB7GetInterfaceIni(buffer, 0), 0);
  EXPECT_EQ(QB7GetInterfaceIni(buffer, -1), 0);
  EXPECT_EQ(QB7GetInterfaceIni(nullptr, sizeof buffer), 0);
}

TEST_F(CoreTest, TwoClassesShareOneLoadedModule) {
  QB7Ptr<QB7Base> alpha = Create("Alpha");
  QB7Ptr<QB7Base> beta = Create("Beta");
  EXPECT_EQ(Loaded("mod_a"), 1);
  EXPECT_EQ(Objects("mod_a"), 2);
  // Each object is of the class asked for, with one reference for the caller.
  QB7Base* answer = nullptr;
  EXPECT_TRUE(alpha->QueryInterface("Alpha", &answer));
  answer->Destroy();
  EXPECT_FALSE(alpha->QueryInterface("Beta", &answer));
  EXPECT_TRUE(beta->QueryInterface("Beta", &answer));
  answer->Destroy();
  alpha.reset();
  beta.reset();
  EXPECT_EQ(Objects("mod_a"), 0);
  EXPECT_EQ(Loaded("mod_a"), 1);  // loaded modules stay until unloaded
}

TEST_F(CoreTest, SpellingsOfOneModuleShareIt) {
  // The upper-case name exists on no case-sensitive disk: it can only succeed by sharing.
  for (const char* class_name : {"Alpha", "AlphaSlash", "AlphaBack", "AlphaUpper"}) {
    Create(class_name);
  }
  EXPECT_EQ(ProbeRead("mod_a", "created"), 4);
  EXPECT_EQ(Loaded("mod_a"), 1);
  // One unload through any spelling releases the only hold on the module.
  EXPECT_TRUE(QB7UnloadLibray("AlphaUpper"));
  EXPECT_EQ(Loaded("mod_a"), 0);
  EXPECT_TRUE(QB7UnloadLibray("AlphaBack"));
}

TEST_F(CoreTest, UpperCaseSpellingFailsWhenItWouldLoad) {
  EXPECT_EQ(QB7CreateInterface("AlphaUpper", QB7Ptr<QB7Base>().out()), QB7_ERR_LOAD);
  EXPECT_EQ(Loaded("mod_a"), 0);
}

TEST_F(CoreTest, DoubleSlashValueIsAbsolute) {
  Create("Far");
  EXPECT_EQ(Loaded("far"), 1);
  EXPECT_TRUE(QB7UnloadLibray("Far"));
  EXPECT_EQ(Loaded("far"), 0);
}

TEST_F(CoreTest, UnknownOrEmptyClassIsMissing) {
  for (const char* class_name : {"NoSuchClass", "Empty"}) {
    QB7Ptr<QB7Base> object;
    EXPECT_EQ(QB7CreateInterface(class_name, object.out()), QB7_ERR_NO_CLASS) << class_name;
    EXPECT_FALSE(object);
  }
  EXPECT_EQ(Loaded("mod_a"), 0);
}

TEST_F(CoreTest, ModulesThatCannotServeFailToLoad) {
  struct Case {
    const char* class_name;
    const char* module;
    int loads;  // how often the two attempts got the module into memory
  };
  const Case cases[] = {
      {"Missing", "missing", 0},     // no such file
      {"Text", "not_a_module", 0},   // not a loadable module
      {"NoUnload", "no_unload", 2},  // lacks qb7_can_unloadnow
      {"NoCreate", "no_create", 2},  // lacks qb7_create_object
  };
  for (const Case& c : cases) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      QB7Ptr<QB7Base> object;
      EXPECT_EQ(QB7CreateInterface(c.class_name, object.out()), QB7_ERR_LOAD) << c.class_name;
      EXPECT_FALSE(object);
      EXPECT_EQ(Loaded(c.module), 0) << c.class_name;
    }
    EXPECT_EQ(ProbeRead(c.module, "load_events"), c.loads) << c.class_name;
    EXPECT_EQ(ProbeRead(c.module, "created"), 0) << c.class_name;
  }
}

TEST_F(CoreTest, PluginFailureArrivesAsUnsignedLowByteAndUnloads) {
  struct Case {
    const char* class_name;
    const char* module;
    int code;
  };
  // "alpha" finds Alpha's registry entry, but the module knows only the exact name.
  for (const Case& c : {Case{"Refuser", "refuse", 254}, Case{"Reserved", "reserved", 250},
                        Case{"Ghost", "mod_a", 254}, Case{"alpha", "mod_a", 254}}) {
    ProbeResetEvents();
    QB7Ptr<QB7Base> object;
    EXPECT_EQ(QB7CreateInterface(c.class_name, object.out()), c.code) << c.class_name;
    EXPECT_FALSE(object);
    EXPECT_EQ(ProbeRead(c.module, "created"), 1) << c.class_name;  // it was loaded and asked
    EXPECT_EQ(Loaded(c.module), 0) << c.class_name;                // and left again
  }
}

TEST_F(CoreTest, FailedCreationKeepsAModuleLoadedBefore) {
  QB7Ptr<QB7Base> alpha = Create("Alpha");
  alpha.reset();
  QB7Ptr<QB7Base> object;
  EXPECT_EQ(QB7CreateInterface("Ghost", object.out()), 254);
  EXPECT_EQ(Loaded("mod_a"), 1);
  Create("Beta");
}

TEST_F(CoreTest, NullOutPointerIsRefused) {
  EXPECT_EQ(QB7CreateInterface("Alpha", nullptr), QB7_ERR_PATH_OR_MEMORY);
  EXPECT_EQ(QB7CreateClassObject("Alpha", "Alpha", nullptr), QB7_ERR_PATH_OR_MEMORY);
  EXPECT_EQ(ProbeRead("mod_a", "created"), 0);
}

TEST_F(CoreTest, CreateClassObjectFindsTheClassOfAnInterface) {
  struct Case {
    const char* class_name;
    const char* interface_name;
    int code;
    const char* made;  // the class of the object handed out, if any
  };
  const Case cases[] = {
      {nullptr, "Alpha", 0, "Alpha"},        // no section: the class of the same name
      {nullptr, "QB7LastError", 0, "Beta"},  // [QB7LastError] 0=Beta
      {"", "QB7LastError", 0, "Beta"},
      {"Alpha", "QB7LastError", 0, "Alpha"},  // a given class is used as it is
      {"Alpha", "QB7Base", 0, "Alpha"},
      {nullptr, "Unanswered", QB7_ERR_REFUSED, nullptr},  // Alpha does not answer "Unanswered"
      {"Beta", "Alpha", QB7_ERR_REFUSED, nullptr},
      {"Beta", nullptr, QB7_ERR_REFUSED, nullptr},
      {nullptr, "Nowhere", QB7_ERR_NO_CLASS, nullptr},  // [Nowhere] names an unknown class
      {nullptr, "NoSuchInterface", QB7_ERR_NO_CLASS, nullptr},
      {nullptr, "Refuser", 254, nullptr},
      {nullptr, "Missing", QB7_ERR_LOAD, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.class_name ? c.class_name : "(null)") + " / " +
                 (c.interface_name ? c.interface_name : "(null)"));
    QB7Ptr<QB7Base> object;
    ASSERT_EQ(QB7CreateClassObject(c.class_name, c.interface_name, object.out_void()), c.code);
    if (!c.made) {
      EXPECT_FALSE(object);
      EXPECT_EQ(Objects("mod_a"), 0);  // a refused object is destroyed again
      continue;
    }
    ASSERT_TRUE(object);
    EXPECT_EQ(Objects("mod_a"), 1);
    QB7Base* answer = nullptr;
    EXPECT_TRUE(object->QueryInterface(c.made, &answer));
    answer->Destroy();
    // The caller holds exactly one reference.
    object.reset();
    EXPECT_EQ(Objects("mod_a"), 0);
  }
  EXPECT_EQ(Loaded("mod_a"), 1);
}

TEST_F(CoreTest, InterfacePointerIsTheAskedInterface) {
  QB7Ptr<QB7LastError> last_error;
  ASSERT_EQ(QB7CreateClassObject(nullptr, "QB7LastError", last_error.out_void()), 0);
  last_error->SetLastError(42);
  EXPECT_EQ(last_error->GetLastError(), 42);
  EXPECT_EQ(last_error->Reserved(1, 2), 0);
}

TEST_F(CoreTest, UnloadNamedLibraryAsksItFirst) {
  QB7Ptr<QB7Base> alpha = Create("Alpha");
  Create("Zed");
  // Beta lives in Alpha's module, which still has an object.
  EXPECT_FALSE(QB7UnloadLibray("Beta"));
  EXPECT_EQ(Loaded("mod_a"), 1);
  alpha.reset();
  EXPECT_TRUE(QB7UnloadLibray("Beta"));
  EXPECT_EQ(Loaded("mod_a"), 0);
  EXPECT_EQ(Loaded("mod_z"), 1);  // only the named module goes
  EXPECT_EQ(ProbeRead("mod_z", "asked"), 0);
  // A module that is not loaded is already unloaded; an unknown class is a failure.
  EXPECT_TRUE(QB7UnloadLibray("Alpha"));
  EXPECT_TRUE(QB7UnloadLibray("Middle"));
  EXPECT_FALSE(QB7UnloadLibray("NoSuchClass"));
  EXPECT_FALSE(QB7UnloadLibray("Empty"));
  EXPECT_FALSE(QB7UnloadLibray(""));
  EXPECT_EQ(Loaded("mod_z"), 1);
}

TEST_F(CoreTest, UnloadAllStopsAtTheFirstRefusal) {
  // The table is walked in path order: mod_a, mod_m, mod_z.
  Create("Alpha");
  QB7Ptr<QB7Base> middle = Create("Middle");
  Create("Zed");
  EXPECT_FALSE(QB7UnloadLibray(nullptr));
  EXPECT_EQ(Loaded("mod_a"), 0);
  EXPECT_EQ(Loaded("mod_m"), 1);
  EXPECT_EQ(Loaded("mod_z"), 1);
  EXPECT_EQ(ProbeRead("mod_z", "asked"), 0);
  middle.reset();
  EXPECT_TRUE(QB7UnloadLibray(nullptr));
  EXPECT_EQ(Loaded("mod_m"), 0);
  EXPECT_EQ(Loaded("mod_z"), 0);
  EXPECT_TRUE(QB7UnloadLibray(nullptr));  // nothing left to ask
}

TEST_F(CoreTest, InitializationIsCounted) {
  ASSERT_TRUE(QB7Initialize());
  Create("Alpha");
  EXPECT_TRUE(QB7Uninitialize());
  EXPECT_TRUE(CoreInitialized());
  EXPECT_EQ(Loaded("mod_a"), 1);
  Create("Beta");
  EXPECT_TRUE(QB7Uninitialize());
  EXPECT_FALSE(CoreInitialized());
  EXPECT_EQ(Loaded("mod_a"), 0);
  EXPECT_TRUE(QB7Uninitialize());  // nothing to do
  EXPECT_FALSE(CoreInitialized());
  EXPECT_EQ(QB7CreateInterface("Alpha", QB7Ptr<QB7Base>().out()), QB7_ERR_NOT_INITIALIZED);
  // Starting again works from scratch.
  ASSERT_TRUE(QB7Initialize());
  Create("Alpha");
  EXPECT_EQ(Loaded("mod_a"), 1);
}

TEST_F(CoreTest, LastUninitializeUnloadsWithoutAsking) {
  QB7Base* kept = nullptr;
  ASSERT_EQ(QB7CreateInterface("Middle", &kept), 0);
  Create("Alpha");
  EXPECT_TRUE(QB7Uninitialize());
  EXPECT_EQ(Loaded("mod_m"), 0);
  EXPECT_EQ(Loaded("mod_a"), 0);
  EXPECT_EQ(ProbeRead("mod_m", "asked"), 0);
  EXPECT_EQ(ProbeRead("mod_a", "asked"), 0);
  // `kept` went with its module and must not be touched; its memory is lost on purpose.
#if defined(__SANITIZE_ADDRESS__)
  __lsan_ignore_object(kept);
#endif
}

}  // namespace
