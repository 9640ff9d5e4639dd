/*
 * Builds the two network error messages, one for resource fetches and one for the online service,
 * and shows them in a system-modal warning box. The box shows the transport's last error code,
 * unless the code marks a cancelled call.
 */
#include "online/net_errors.h"

#include "platform/message_box.h"
#include "platform/text.h"
#include "request_text.h"

namespace {

using qb7online::Format;

// A cancelled call: the user asked for it, nothing to tell.
constexpr int32_t kCancelledCode = 10004;

// A null error object shows nothing. The code picks no text of its own, it is only appended to the
// message.
void ShowNetError(QB7LastError* error, bool service) {
  if (error == nullptr) return;
  const int32_t code = error->GetLastError();
  if (code == kCancelledCode) return;
  const std::string text = service ? QB7ServiceNetErrorText(code) : QB7ResourceNetErrorText(code);
  // The exclamation mark, as on every error box of the system.
  platform::MessageBox(text.c_str(), QB7MessageCaption(),
                       platform::kMessageBoxOk | platform::kMessageBoxIconWarning |
                           platform::kMessageBoxSystemModal);
}

}  // namespace

// The message is converted to code page 932, then followed by 70 ASCII blanks and the code in
// brackets, such as "[5]".
std::string QB7ResourceNetErrorText(int32_t code) {
  return platform::Cp932(
             u8"ネットワーク接続エラーが発生しました。\nインターネットに接続されているかどうかを"
             u8"確認してください。\n問題が解決しない場合は、「オンラインヘルプ」をごらんください。"
             u8"\n\n") +
         std::string(70, ' ') + Format("[%ld]", static_cast<long>(code));
}

std::string QB7ServiceNetErrorText(int32_t code) {
  std::string spaces;
  // The padding is 30 ideographic spaces converted to code page 932, not ASCII blanks.
  for (int i = 0; i < 30; ++i) spaces += platform::Cp932(u8"\u3000");
  return platform::Cp932(
             u8"サーバーに接続されていないので、オフラインで作業します。\nこのメッセージは"
             u8"ダイヤルアップ環境で接続がキャンセルされた場合にも表示されます。\n詳細については"
             u8"「オンラインヘルプ」を参照してください。\n") +
         spaces + Format("[%ld]", static_cast<long>(code));
}

const char* QB7MessageCaption() { return "Ovalin Folder"; }

void QB7ResourceNetError(QB7LastError* error) { ShowNetError(error, false); }

void QB7ServiceNetError(QB7LastError* error) { ShowNetError(error, true); }
