// The message box hook: the installed function sees every box; without one the text goes to
// standard error as UTF-8.
#include <gtest/gtest.h>

#include <string>

#include "platform/message_box.h"
#include "platform/text.h"

namespace {

// Record fills these three so a test can check what the hook was given. They keep their values
// across tests, so the second test clears g_text before it relies on it.
std::string g_text;
std::string g_caption;
uint32_t g_style = 0;

// Hook that stores its arguments and answers 7, which the first test expects MessageBox to pass
// back to its caller unchanged.
int Record(const char* text, const char* caption, uint32_t style) {
  g_text = text;
  g_caption = caption;
  g_style = style;
  return 7;
}

TEST(MessageBoxTest, TheInstalledFunctionShowsTheBox) {
  platform::SetMessageBoxFunction(Record);
  EXPECT_EQ(platform::MessageBox("text", "caption", platform::kMessageBoxSystemModal), 7);
  EXPECT_EQ(g_text, "text");
  EXPECT_EQ(g_caption, "caption");
  EXPECT_EQ(g_style, platform::kMessageBoxSystemModal);
  // Uninstalls the hook so that later tests take the standard-error path.
  platform::SetMessageBoxFunction(nullptr);
}

TEST(MessageBoxTest, WithoutOneTheTextGoesToStandardError) {
  g_text.clear();
  platform::SetMessageBoxFunction(nullptr);
  const std::string cp932 = platform::Cp932(u8"接続エラー");
  testing::internal::CaptureStderr();
  EXPECT_EQ(platform::MessageBox(cp932.c_str(), "Ovalin Folder", platform::kMessageBoxOk),
            platform::kMessageBoxAnswerOk);
  const std::string written = testing::internal::GetCapturedStderr();
  // The caption comes first, then ": ", then the text converted from CP932 to UTF-8, then one
  // newline.
  EXPECT_EQ(written, "Ovalin Folder: \xE6\x8E\xA5\xE7\xB6\x9A\xE3\x82\xA8\xE3\x83\xA9\xE3\x83\xBC\n");
  // The hook was removed, so Record never ran and g_text is still empty.
  EXPECT_TRUE(g_text.empty());
}

}  // namespace
