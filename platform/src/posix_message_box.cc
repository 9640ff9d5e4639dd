/*
 * MessageBox calls the function installed through SetMessageBoxFunction. Without one, it writes
 * "caption: text" to stderr, converted from CP932 to UTF-8, and answers OK. The atomic lets
 * installing and calling happen on different threads.
 */
#include <atomic>
#include <cstdio>
#include <string>

#include "platform/message_box.h"
#include "platform/text.h"

namespace platform {
namespace {

std::atomic<MessageBoxFunction> g_message_box{nullptr};

}  // namespace

void SetMessageBoxFunction(MessageBoxFunction function) { g_message_box.store(function); }

int MessageBox(const char* text, const char* caption, uint32_t style) {
  const MessageBoxFunction function = g_message_box.load();
  if (function != nullptr) return function(text, caption, style);
  // A null caption or text is printed as empty.
  const std::string line = Cp932ToUtf8Lossy(caption != nullptr ? caption : "") + ": " +
                           Cp932ToUtf8Lossy(text != nullptr ? text : "") + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  return kMessageBoxAnswerOk;
}

}  // namespace platform
