// Both picture plug-ins in one process through the plug-in core: the registry routes the
// picture interface to extpic, and a program that asks for a class by name still gets qb7pic.
#include <gtest/gtest.h>

#include <string>

#include "plugin/qb7_interfaces.h"
#include "platform/global_memory.h"
#include "plugin/qb7_plugin.h"
#include "test_images.h"
#include "test_support/files.h"

namespace {

QB7Ptr<QB7Picture> Picture(const char* class_name) {
  void* out = nullptr;
  EXPECT_EQ(QB7CreateClassObject(class_name, "QB7Picture", &out), 0) << (class_name ? class_name : "(no class)");
  return QB7Ptr<QB7Picture>(static_cast<QB7Picture*>(out));
}

TEST(ExtpicSideBySideTest, TheRegistryRoutesThePictureInterfaceAndBothRunTogether) {
  ASSERT_TRUE(QB7Initialize());
  {
    QB7Ptr<QB7Picture> routed = Picture(nullptr);
    QB7Ptr<QB7Picture> by_name = Picture("QB7Picture");
    QB7Ptr<QB7Picture> external = Picture("ExtPicture");
    ASSERT_TRUE(routed && by_name && external);
    EXPECT_EQ(routed->GetRevision(), 47);
    EXPECT_EQ(external->GetRevision(), 47);
    EXPECT_EQ(by_name->GetRevision(), 3);

    const test_support::TempFolder folder("extpic-side");
    const std::string source = folder.Child("s.ppm");
    ASSERT_TRUE(test_support::WriteTextFile(source, extpictest::Ppm(extpictest::Colourful(40, 30))));
    ASSERT_FALSE(extpictest::GmConvert(folder, source, {"-quality", "90"}, "jpeg:s.jpg").empty());
    const std::string jpeg = folder.Child("s.jpg");
    for (QB7Picture* picture : {routed.get(), by_name.get()}) {
      ASSERT_TRUE(picture->LoadFile(jpeg.c_str()));
      EXPECT_EQ(picture->GetWidth(), 40);
      EXPECT_EQ(picture->GetHeight(), 30);
    }
    // The same JPEG, decoded by either, agrees to within rounding.
    HGLOBAL a = routed->GetDIB(), b = by_name->GetDIB();
    std::vector<uint8_t> da, db;
    {
      platform::GlobalLockGuard la(a), lb(b);
      ASSERT_TRUE(la.data() && lb.data());
      da.assign(la.bytes(), la.bytes() + la.size());
      db.assign(lb.bytes(), lb.bytes() + lb.size());
    }
    platform::GlobalFree(a);
    platform::GlobalFree(b);
    EXPECT_LE(extpictest::Compare(extpictest::FromDib(da), extpictest::FromDib(db)).mean, 1.5);
  }
  QB7Uninitialize();
}

}  // namespace
