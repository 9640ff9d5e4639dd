// A well-behaved test plug-in. It offers the classes that the test registry maps to it (but not
// "Ghost"); each object answers its class name, "QB7LastError" and "QB7Base". The module may go
// when no object is alive.
#include "plugin/qb7_objects.h"
#include "test_module.h"

namespace {

constinit qb7::LiveObjects g_live_objects;

class TestObject : public qb7::Object<QB7LastError> {
 public:
  TestObject(qb7::Lifetime lifetime, const char* class_name)
      : Object(lifetime, &g_live_objects), class_name_(class_name) {
    ProbeCount(MODULE_TAG, "objects", 1);
  }
  ~TestObject() override { ProbeCount(MODULE_TAG, "objects", -1); }

  bool QueryInterface(const char* name, QB7Base** out) override {
    return Answer(name, out, {{class_name_, this}, {"QB7LastError", this}, {"QB7Base", this}});
  }
  int32_t GetLastError() override { return last_error_; }
  void SetLastError(int32_t code) override { last_error_ = code; }
  int32_t Reserved(uint32_t, uint32_t) override { return 0; }

 private:
  const char* const class_name_;  // one of the literals below, not the caller's text
  int32_t last_error_ = 0;
};

}  // namespace

TEST_MODULE_EXPORT int qb7_create_object(const char* class_name, QB7Base** out) {
  ProbeCount(MODULE_TAG, "created", 1);
  for (const char* offered :
       {"Alpha", "Beta", "AlphaSlash", "AlphaBack", "AlphaUpper", "Middle", "Zed", "Far"}) {
    if (qb7::NameIs(class_name, offered))
      return qb7::CreateObject<TestObject>(class_name, out, offered);
  }
  if (out) *out = nullptr;
  return -2;
}

TEST_MODULE_EXPORT bool qb7_can_unloadnow() {
  ProbeCount(MODULE_TAG, "asked", 1);
  return g_live_objects.CanUnloadNow();
}
