// Protected settings values through the staged plug-in core and cipher module.
#include "plugin/protected_value.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/profile.h"
#include "platform/text.h"
#include "plugin/qb7_interfaces.h"
#include "plugin/qb7_plugin.h"
#include "test_support/files.h"

namespace {

// Each test gets a fresh temporary folder with qb7win.ini inside, and the plug-in core is
// initialized around every test so that QB7CreateClassObject can reach the cipher module.
class ProtectedValueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(folder_.path().empty());
    ASSERT_TRUE(QB7Initialize());
  }
  void TearDown() override { QB7Uninitialize(); }

  std::string Stored() { return platform::GetProfileString(ini_, "Dialup", "Pass", ""); }

  // Deciphers the stored buffer with the stored keys.
  std::string StoredPlain() {
    // Reverses the storing path by hand: the letter pairs go back to bytes, which are then
    // deciphered in place with the three keys from "Client Data". This lets a test inspect the
    // whole plaintext buffer, not just the value.
    std::string buffer;
    EXPECT_TRUE(qb7::DecodeLetterPairs(Stored(), &buffer));
    QB7Ptr<QB7Cryptogram> crypt;
    EXPECT_EQ(QB7CreateClassObject(nullptr, "QB7Cryptogram", crypt.out_void()), 0);
    std::string k[3];
    for (int i = 0; i < 3; ++i)
      k[i] = platform::GetProfileString(ini_, "Client Data", "Time Data" + std::to_string(i + 1), "");
    crypt->Decrypt(k[0].c_str(), k[1].c_str(), k[2].c_str(), reinterpret_cast<unsigned char*>(buffer.data()),
                   static_cast<uint32_t>(buffer.size()));
    return buffer;
  }

  // Stores a buffer whose length field is `length`, enciphered with fixed keys.
  void StoreRaw(uint32_t length, size_t size) {
    std::string buffer(size, 'x');
    // The length goes into the first four bytes, low byte first, so 257 becomes 01 01 00 00; the
    // remaining bytes stay 'x'.
    for (int i = 0; i < 4; ++i) buffer[i] = static_cast<char>(length >> (8 * i));
    QB7Ptr<QB7Cryptogram> crypt;
    ASSERT_EQ(QB7CreateClassObject(nullptr, "QB7Cryptogram", crypt.out_void()), 0);
    crypt->Encrypt("00000001", "00000002", "00000003", reinterpret_cast<unsigned char*>(buffer.data()),
                   static_cast<uint32_t>(buffer.size()));
    // The same fixed keys used for Encrypt are written where Read looks for them, so only the
    // length field decides the outcome.
    ASSERT_TRUE(platform::WriteProfileString(ini_, "Client Data", "Time Data1", "00000001"));
    ASSERT_TRUE(platform::WriteProfileString(ini_, "Client Data", "Time Data2", "00000002"));
    ASSERT_TRUE(platform::WriteProfileString(ini_, "Client Data", "Time Data3", "00000003"));
    ASSERT_TRUE(platform::WriteProfileString(ini_, "Dialup", "Pass", qb7::EncodeLetterPairs(buffer)));
  }

  std::string Read() { return qb7::GetProtectedProfileString(ini_, "Client Data", "Dialup", "Pass", "default"); }

  test_support::TempFolder folder_{"ovalin-protected"};
  const std::string ini_ = folder_.Child("qb7win.ini");
};

// The stored text has two letters per byte, so its size is twice the buffer. Values up to 256
// bytes fit the 260-byte buffer (4 length bytes plus 256), while 1000 bytes grow it to 1004. Every
// key comes out as eight decimal digits.
TEST_F(ProtectedValueTest, RoundTripsAndSizesTheBuffer) {
  struct Case {
    std::string value;
    size_t buffer_bytes;
  } cases[] = {
      {"", 260},
      {"secret", 260},
      {std::string(255, 'a'), 260},
      {std::string(256, 'b'), 260},
      {std::string(1000, 'c'), 1004},
      {platform::Cp932(u8"ダイヤルアップのパスワード"), 260},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.size());
    ASSERT_TRUE(qb7::WriteProtectedProfileString(ini_, "Client Data", "Dialup", "Pass", c.value));
    EXPECT_EQ(Stored().size(), 2 * c.buffer_bytes);
    EXPECT_EQ(Read(), c.value);
    for (int i = 1; i <= 3; ++i) {
      std::string key = platform::GetProfileString(ini_, "Client Data", "Time Data" + std::to_string(i), "");
      EXPECT_EQ(key.size(), 8u);
      EXPECT_EQ(key.find_first_not_of("0123456789"), std::string::npos) << key;
    }
  }
}

TEST_F(ProtectedValueTest, UnusedBufferBytesAreZero) {
  ASSERT_TRUE(qb7::WriteProtectedProfileString(ini_, "Client Data", "Dialup", "Pass", "abc"));
  std::string plain = StoredPlain();
  ASSERT_EQ(plain.size(), 260u);
  // "abc" is stored as the length 3 (03 00 00 00) followed by its letters, so 7 bytes carry data
  // and the other 253 of the 260 are zero.
  EXPECT_EQ(plain.substr(0, 7), std::string("\x03\0\0\0abc", 7));
  EXPECT_EQ(plain.substr(7), std::string(253, '\0'));
}

TEST_F(ProtectedValueTest, DamagedOrMissingValuesReadAsDefault) {
  EXPECT_EQ(Read(), "default");  // no file at all

  StoreRaw(0xFFFFFFFF, 260);  // negative length
  EXPECT_EQ(Read(), "default");
  StoreRaw(257, 260);  // one byte more than the buffer holds
  EXPECT_EQ(Read(), "default");
  // With a 260-byte buffer, 256 is the largest length accepted, because the first four bytes hold
  // the length itself.
  StoreRaw(256, 260);  // exactly fills the buffer
  EXPECT_EQ(Read(), std::string(256, 'x'));

  ASSERT_TRUE(platform::WriteProfileString(ini_, "Dialup", "Pass", "ABC"));  // shorter than a length
  EXPECT_EQ(Read(), "default");
  // An empty stored string fails to decode, as the letter-pair test shows, so it also falls back
  // to the default.
  ASSERT_TRUE(platform::WriteProfileString(ini_, "Dialup", "Pass", ""));
  EXPECT_EQ(Read(), "default");
}

TEST(LetterPairsTest, EncodesLowNibbleFirstAndDecodesAnyPair) {
  // Each byte becomes two letters from 'A' (0) to 'P' (15), low nibble first: 0x1F gives P (15)
  // then B (1), and 0xFF gives PP.
  EXPECT_EQ(qb7::EncodeLetterPairs(std::string("\x00\x1F\xFF", 3)), "AAPBPP");
  std::string bytes;
  ASSERT_TRUE(qb7::DecodeLetterPairs("AAPBPPQ", &bytes));  // the odd last letter is dropped
  EXPECT_EQ(bytes, std::string("\x00\x1F\xFF", 3));
  EXPECT_FALSE(qb7::DecodeLetterPairs("", &bytes));
}

}  // namespace
