// The staged qb7cryp.so as the plug-in core sees it: loaded with dlopen, reached only
// through its two exports and the QB7Cryptogram table.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "plugin/qb7_interfaces.h"
#include "test_support/staged_module.h"

namespace {

// The module file name is a template argument. The StagedModuleTest base supplies create_ and
// can_unload_ for the staged copy.
constexpr char kModuleFile[] = "qb7cryp.so";

class Qb7crypModuleTest : public test_support::StagedModuleTest<kModuleFile> {
 protected:
  // Any non-zero code from create_ gives nullptr. Otherwise the QB7Base pointer is cast to the
  // class table the module built.
  static QB7Cryptogram* Create() {
    QB7Base* base = nullptr;
    if (create_("QB7Cryptogram", &base) != 0) return nullptr;
    return static_cast<QB7Cryptogram*>(base);
  }
};

TEST_F(Qb7crypModuleTest, CreatesTheClassByItsExactNameWithOneReference) {
  // Seeded with a non-null junk pointer, so the test sees create_ write a fresh value rather than
  // keep the old one.
  QB7Base* base = reinterpret_cast<QB7Base*>(this);  // must be cleared
  ASSERT_EQ(create_("QB7Cryptogram", &base), 0);
  ASSERT_NE(base, nullptr);
  EXPECT_FALSE(can_unload_());
  // One reference: a single Destroy ends the object.
  base->Destroy();
  EXPECT_TRUE(can_unload_());
}

TEST_F(Qb7crypModuleTest, RefusesEveryOtherClassName) {
  // Each name differs from the class name by case, a trailing space, being another interface, or
  // being empty. Each must give -2 and a cleared pointer.
  for (const char* name : {"qb7cryptogram", "QB7CRYPTOGRAM", "QB7Cryptogram ", "QB7Base", "QB7Picture", ""}) {
    QB7Base* base = reinterpret_cast<QB7Base*>(this);
    EXPECT_EQ(create_(name, &base), -2) << name;
    EXPECT_EQ(base, nullptr) << name;
  }
  EXPECT_TRUE(can_unload_());
}

TEST_F(Qb7crypModuleTest, QueryInterfaceAnswersOnlyItsOwnNameAndCountsReferences) {
  QB7Cryptogram* object = Create();
  ASSERT_NE(object, nullptr);

  for (const char* name : {"QB7Base", "qb7cryptogram", "QB7Picture", "QB7LastError"}) {
    // Pre-set to a non-null value, so a refusal is seen to clear it.
    QB7Base* out = reinterpret_cast<QB7Base*>(this);
    EXPECT_FALSE(object->QueryInterface(name, &out)) << name;
    EXPECT_EQ(out, nullptr) << name;
  }

  QB7Base* again = nullptr;
  ASSERT_TRUE(object->QueryInterface("QB7Cryptogram", &again));
  EXPECT_EQ(again, static_cast<QB7Base*>(object));

  // Two references now (the refused names added none): the first Destroy keeps it alive.
  object->Destroy();
  EXPECT_FALSE(can_unload_());
  again->Destroy();
  EXPECT_TRUE(can_unload_());
}

TEST_F(Qb7crypModuleTest, CanUnloadOnlyWhenEveryObjectIsGone) {
  QB7Cryptogram* first = Create();
  QB7Cryptogram* second = Create();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_FALSE(can_unload_());
  first->Destroy();
  EXPECT_FALSE(can_unload_());
  second->Destroy();
  EXPECT_TRUE(can_unload_());
}

TEST_F(Qb7crypModuleTest, ObjectsMadeAndDestroyedOnManyThreadsAreAllCounted) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 2000; ++i) {
        QB7Cryptogram* object = Create();
        if (object != nullptr) object->Destroy();
      }
    });
  }
  // The held object is made while the threads create and destroy theirs. It must keep the module
  // loaded after every thread has finished its 2000 rounds.
  QB7Cryptogram* held = Create();
  for (std::thread& thread : threads) thread.join();
  EXPECT_FALSE(can_unload_());
  held->Destroy();
  EXPECT_TRUE(can_unload_());
}

TEST_F(Qb7crypModuleTest, EncryptAndDecryptThroughTheTable) {
  QB7Cryptogram* object = Create();
  ASSERT_NE(object, nullptr);
  std::vector<unsigned char> plain(260);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<unsigned char>(i * 31 + 7);
  std::vector<unsigned char> buffer = plain;

  ASSERT_TRUE(object->Encrypt("00012345", "00000042", "00031999", buffer.data(), 260));
  EXPECT_NE(buffer, plain);
  ASSERT_TRUE(object->Decrypt("00012345", "00000042", "00031999", buffer.data(), 260));
  EXPECT_EQ(buffer, plain);
  // A null buffer with length 0 is accepted and succeeds.
  EXPECT_TRUE(object->Encrypt("a", "b", "c", nullptr, 0));

  EXPECT_FALSE(object->Reserved4("text"));
  EXPECT_FALSE(object->Reserved5(buffer.data(), 260, 1, 2, 1));
  // The reserved calls were given the decrypted buffer; it must be unchanged.
  EXPECT_EQ(buffer, plain);
  object->Destroy();
}

}  // namespace
