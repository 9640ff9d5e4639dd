// The request layer's parsing, composing and settings, and its waits, repeats and error reports
// against a transport double.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "net_test_support.h"
#include "online/qb7_request.h"
#include "platform/kernel_objects.h"
#include "platform/message_box.h"
#include "platform/text.h"
#include "plugin/qb7_objects.h"

namespace {

using platform::Handle;
using platform::kInfinite;
using platform::ScopedHandle;

TEST(RequestHeader, StatusAndFields) {
  QB7HttpResponse response;
  // The status line ends at the first line break; X-Time splits at its first colon only, so its
  // value keeps "10:20".
  EXPECT_EQ(QB7ParseHttpHeader("HTTP/1.0 200 OK\r\n content-type : text/html\r\n"
                               "no colon here\r\nX-Time: 10:20\r\n\r\n",
                               &response),
            200);
  EXPECT_EQ(response.status_line, "HTTP/1.0 200 OK");
  // "no colon here" has no colon and is dropped, leaving two fields.
  EXPECT_EQ(response.fields.size(), 2u);
  // Keys trimmed and upper case; values as sent, their leading blank kept.
  EXPECT_EQ(response.fields["CONTENT-TYPE"], " text/html");
  // Field strips the leading blank that the fields map keeps.
  EXPECT_EQ(response.Field("CONTENT-TYPE"), "text/html");
  EXPECT_EQ(response.fields["X-TIME"], " 10:20");
  EXPECT_FALSE(response.Has("NO COLON HERE"));

  // The same response object is reused; only the returned status is checked per case.
  const struct {
    const char* head;
    int32_t status;
  } cases[] = {
      {"HTTP/1.1 404 Not Found\n\n", 404},   // LF only
      {"http/1.1    302 Found\r\n", 302},    // any case, leading blanks skipped
      {"HTTP/1.0 304\r\n", 304},             // no reason text
      {"ICY 200 OK\r\n\r\n", -1},            // not HTTP
      {"", -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QB7ParseHttpHeader(c.head, &response), c.status) << c.head;
  }
}

TEST(RequestDate, ParsesTheUsualFormsAndRefusesTheRest) {
  constexpr int64_t k1994 = 784111777;  // 1994-11-06 08:49:37 UTC
  // Accepted: full day and month names, a month cut to four letters, a numeric month, runs of
  // blanks, a lower-case zone. Refused: no comma after the day, two-letter, lower-case or overlong
  // month names, month 13, day 32, years 1969 and 2039, hour 24, minute 60, and a missing seconds
  // field or time.
  const struct {
    const char* text;
    bool ok;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", true},
      {"Sunday, 06 November 1994 08:49:37 GMT", true},
      {"Sun,   6   Nove 1994 08:49:37 gmt", true},
      {"Sun, 06 11 1994 08:49:37 GMT", true},
      {"Sun, 06 Nov 1969 08:49:37 GMT", false},
      {"Sun 06 Nov 1994 08:49:37 GMT", false},
      {"Sun, 06 No 1994 08:49:37 GMT", false},
      {"Sun, 06 nov 1994 08:49:37 GMT", false},
      {"Sun, 06 Novembers 1994 08:49:37 GMT", false},
      {"Sun, 06 13 1994 08:49:37 GMT", false},
      {"Sun, 32 Nov 1994 08:49:37 GMT", false},
      {"Sun, 06 Nov 2039 08:49:37 GMT", false},
      {"Sun, 06 Nov 1994 24:49:37 GMT", false},
      {"Sun, 06 Nov 1994 08:60:37 GMT", false},
      {"Sun, 06 Nov 1994 08:49 GMT", false},
      {"Sun, 06 Nov 1994", false},
      {"", false},
  };
  for (const auto& c : cases) {
    int64_t seconds = 0;
    EXPECT_EQ(QB7ParseHttpDate(c.text, &seconds), c.ok) << c.text;
    // Every accepted form names the same instant, so each must give k1994.
    if (c.ok) {
      EXPECT_EQ(seconds, k1994) << c.text;
    }
  }
  int64_t seconds = 0;
  // Null text is refused rather than read.
  EXPECT_FALSE(QB7ParseHttpDate(nullptr, &seconds));
  EXPECT_EQ(QB7FormatHttpDate(k1994), "Sun, 06 Nov 1994 08:49:37 GMT");
  // Zero formats as the epoch itself, and 951782400 lands on the leap day of 2000.
  EXPECT_EQ(QB7FormatHttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(QB7FormatHttpDate(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
}

TEST(RequestAccept, ChosenByTheEndingOfThePath) {
  const struct {
    const char* path;
    const char* accept;
  } cases[] = {
      {"/img/a.JPG", "image/*, */*"},  {"/a.gif", "image/*, */*"},
      {"/a.Tif", "image/*, */*"},      {"/a.bmp", "image/*, */*"},
      {"/index.htm", "text/*, */*"},   {"/index.HTML", "text/*, */*"},
      {"/a.jpeg", "text/*, image/*, */*"}, {"/", "text/*, image/*, */*"},
      {"jpg", "text/*, image/*, */*"},
  };
  // Endings match in any case; .jpeg, a bare "/" and "jpg" without a dot fall to the general list.
  for (const auto& c : cases) EXPECT_STREQ(QB7AcceptList(c.path), c.accept) << c.path;
}

TEST(RequestSettings, FixedValuesWithoutAFileAndReadValuesWithOne) {
  // No file gives built-in values: 10 s connect, 30 s send and receive, 3 repeats and no proxy.
  const QB7NetSettings fixed = QB7ReadNetSettings(nullptr);
  EXPECT_FALSE(fixed.use_proxy);
  EXPECT_FALSE(fixed.no_cache);
  EXPECT_EQ(fixed.connect_timeout_ms, 10000u);
  EXPECT_EQ(fixed.send_recv_timeout_ms, 30000u);
  EXPECT_EQ(fixed.connect_repeats, 3);

  net_test::TempDir dir;
  const std::string ini = dir.Child("qb7win.ini");
  // With a file, missing keys differ from the no-file values: an empty file gives kInfinite for
  // both limits and 0 repeats. Seconds become milliseconds (Connect=5 gives 5000), [Net Try]
  // Connect sets the repeats, Connect=0 means no limit, and section and key names match in any
  // case.
  const struct {
    const char* contents;
    bool proxy;
    uint16_t proxy_port;
    bool no_cache;
    uint32_t connect_ms;
    uint32_t send_recv_ms;
    int32_t repeats;
  } cases[] = {
      {"", false, 0, false, kInfinite, kInfinite, 0},
      {"[Net Timeout]\nConnect=5\nSend And Recv=7\n[Net Try]\nConnect=2\n", false, 0, false, 5000,
       7000, 2},
      {"[Net Timeout]\nConnect=0\n", false, 0, false, kInfinite, kInfinite, 0},
      {"[proxy]\nenable=1\nAddress=127.0.0.1\nPort=8080\nNoCache=1\n", true, 8080, true,
       kInfinite, kInfinite, 0},
      // An empty address counts as no proxy; a disabled proxy is not read at all.
      {"[Proxy]\nEnable=1\nAddress=\nPort=8080\n", false, 8080, false, kInfinite, kInfinite, 0},
      {"[Proxy]\nEnable=0\nAddress=127.0.0.1\nPort=8080\nNoCache=1\n", false, 0, false,
       kInfinite, kInfinite, 0},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(test_support::WriteTextFile(ini, c.contents));
    const QB7NetSettings s = QB7ReadNetSettings(ini.c_str());
    EXPECT_EQ(s.use_proxy, c.proxy) << c.contents;
    // proxy_host is checked only where the proxy is in use.
    if (c.proxy) {
      EXPECT_EQ(s.proxy_host, "127.0.0.1");
    }
    EXPECT_EQ(s.proxy_port, c.proxy_port) << c.contents;
    EXPECT_EQ(s.no_cache, c.no_cache) << c.contents;
    EXPECT_EQ(s.connect_timeout_ms, c.connect_ms) << c.contents;
    EXPECT_EQ(s.send_recv_timeout_ms, c.send_recv_ms) << c.contents;
    EXPECT_EQ(s.connect_repeats, c.repeats) << c.contents;
  }
}

// ---- Error callbacks -----------------------------------------------------------------------

struct ShownBox {
  std::string text;
  std::string caption;
  uint32_t style = 0;
};
// Every box shown while the hook is set, in order.
std::vector<ShownBox> g_boxes;

// Stands in for the system message box: records the call and answers OK without showing anything.
int RecordBox(const char* text, const char* caption, uint32_t style) {
  g_boxes.push_back({text, caption, style});
  return platform::kMessageBoxAnswerOk;
}

class LastErrorDouble final : public qb7::Object<QB7LastError> {
 public:
  // Uncounted lifetime, so it can live on the stack; it answers only for QB7LastError.
  explicit LastErrorDouble(int32_t code) : Object(qb7::Lifetime::kUncounted), code_(code) {}
  bool QueryInterface(const char* name, QB7Base** out) override {
    return Answer(name, out, {{"QB7LastError", this}});
  }
  int32_t GetLastError() override { return code_; }
  void SetLastError(int32_t code) override { code_ = code; }
  int32_t Reserved(uint32_t, uint32_t) override { return 0; }

 private:
  int32_t code_;
};

class RequestErrorBox : public ::testing::Test {
 protected:
  void SetUp() override {
    g_boxes.clear();
    // Routes message boxes to RecordBox for this test; TearDown passes nullptr to remove the hook
    // again.
    platform::SetMessageBoxFunction(RecordBox);
  }
  void TearDown() override { platform::SetMessageBoxFunction(nullptr); }
};

TEST_F(RequestErrorBox, ShowsTheCodeInTheSystemsTextsButNeverACancel) {
  LastErrorDouble refused(10061);
  LastErrorDouble cancelled(10004);
  QB7ResourceNetError(&refused);
  QB7ServiceNetError(&refused);
  QB7ResourceNetError(&cancelled);
  QB7ServiceNetError(&cancelled);
  QB7ResourceNetError(nullptr);
  // Five calls, two boxes: only the two calls with code 10061 show one, once per function; code
  // 10004 and a null error show nothing.
  ASSERT_EQ(g_boxes.size(), 2u);

  // The resource text is the converted message, then 70 ASCII spaces and the code in brackets.
  const std::string resource =
      platform::Cp932(u8"ネットワーク接続エラーが発生しました。\nインターネットに接続されているかど"
                      u8"うかを確認してください。\n問題が解決しない場合は、「オンラインヘルプ」を"
                      u8"ごらんください。\n\n") +
      std::string(70, ' ') + "[10061]";
  std::string ideographic_spaces;
  // 30 copies of the two-byte pair, 60 bytes, stand before the code in the service text.
  for (int i = 0; i < 30; ++i) ideographic_spaces += "\x81\x40";
  const std::string service =
      platform::Cp932(u8"サーバーに接続されていないので、オフラインで作業します。\nこのメッセージ"
                      u8"はダイヤルアップ環境で接続がキャンセルされた場合にも表示されます。\n詳細に"
                      u8"ついては「オンラインヘルプ」を参照してください。\n") +
      ideographic_spaces + "[10061]";
  EXPECT_EQ(g_boxes[0].text, resource);
  EXPECT_EQ(g_boxes[1].text, service);
  for (const ShownBox& box : g_boxes) {
    EXPECT_EQ(box.caption, "Ovalin Folder");
    // Both boxes are system modal.
    EXPECT_NE(box.style & platform::kMessageBoxSystemModal, 0u);
    // The exclamation mark (0x30), which the system's errors carry; not the stop sign (0x10).
    EXPECT_EQ(box.style & 0xF0u, platform::kMessageBoxIconWarning);
  }
}

// ---- Waits, repeats and reports against a transport double ---------------------------------

// A QB7Http whose Connect fails a given number of times and records what it was given. With a
// completion event, Connect "runs" until the cancel event is set (or `finish_async` says done).
class HttpDouble final : public qb7::Object<QB7Http> {
 public:
  // error_ forwards to this object, so the QB7LastError interface reads and writes the same code.
  HttpDouble() : Object(qb7::Lifetime::kUncounted), error_(this) {}
  ~HttpDouble() override {
    if (worker_.joinable()) worker_.join();
  }

  bool QueryInterface(const char* name, QB7Base** out) override {
    // QB7LastError is answered with the nested error_, a second interface over the same state.
    return Answer(name, out, {{"QB7Http", this}, {"QB7Base", this}, {"QB7LastError", &error_}});
  }
  bool Connect(const char*, uint16_t, const char*, uint16_t, void* abort_event,
               void* completion_event, bool* done, uint32_t timeout_ms) override {
    ++connects;
    timeouts.push_back(timeout_ms);
    // Without a completion event Connect is synchronous and succeeds only once connects exceeds
    // fail_connects, so the default 1000 fails every call in these tests, each leaving 10061.
    if (completion_event == nullptr) {
      *done = connects > fail_connects;
      if (!*done) code = 10061;
      return *done;
    }
    // Assigning to a std::thread that is still joinable ends the program, so an earlier worker is
    // joined first.
    if (worker_.joinable()) worker_.join();
    // With a completion event the call only starts: the worker waits for the abort event, then
    // leaves 10004, a false done and the completion signal, which is how a cancelled connect looks
    // to the layer.
    worker_ = std::thread([=, this] {
      platform::WaitForSingleObject(abort_event, kInfinite);
      code = 10004;
      *done = false;
      platform::SetEvent(completion_event);
    });
    // true means started, not connected.
    return true;
  }
  // Every step after Connect fails, so a request against this double never gets past connecting.
  bool StartClientTls(const char*, const char*, void*, void*, bool*, uint32_t) override {
    return false;
  }
  bool StartServerTls(const char*, const char*, void*, void*, bool*, uint32_t) override {
    return false;
  }
  bool SendRequest(const char*, QB7Malloc*, void*, void*, bool*, uint32_t) override {
    return false;
  }
  bool SendRequestWithFile(const char*, const char*, QB7Malloc*, void*, void*, bool*,
                           uint32_t) override {
    return false;
  }
  bool SendRequestWithMemory(const char*, const void*, uint32_t, QB7Malloc*, void*, void*, bool*,
                             uint32_t) override {
    return false;
  }
  bool ReceiveToFile(const char*, uint32_t, void*, void*, bool*, uint32_t) override {
    return false;
  }
  bool ReceiveToMemory(QB7Malloc*, uint32_t, void*, void*, bool*, uint32_t) override {
    return false;
  }
  bool ReceiveToFileObject(QB7File*, uint32_t, void*, void*, bool*, uint32_t) override {
    return false;
  }
  void Disconnect() override { ++disconnects; }
  // Does nothing, since the tests own the double on the stack.
  void DeleteObject() override {}
  void SetTlsHostName(const char*) override {}

  int connects = 0;
  int disconnects = 0;
  int fail_connects = 1000;
  std::vector<uint32_t> timeouts;
  // Atomic because the worker thread writes it while the test thread reads it.
  std::atomic<int32_t> code{0};

 private:
  // Routes every call to the owner, QueryInterface and Destroy included, so it keeps no state of
  // its own.
  class Error final : public QB7LastError {
   public:
    explicit Error(HttpDouble* owner) : owner_(owner) {}
    bool QueryInterface(const char* name, QB7Base** out) override {
      return owner_->QueryInterface(name, out);
    }
    void Destroy() override { owner_->Destroy(); }
    int32_t GetLastError() override { return owner_->code; }
    void SetLastError(int32_t value) override { owner_->code = value; }
    int32_t Reserved(uint32_t, uint32_t) override { return 0; }

   private:
    HttpDouble* owner_;
  };
  Error error_;
  std::thread worker_;
};

std::vector<int32_t> g_reported;
void RecordError(QB7LastError* error) { g_reported.push_back(error->GetLastError()); }

TEST(RequestConnect, RepeatsAsTheSettingsSayAndReportsTheLastError) {
  net_test::TempDir dir;
  const std::string ini = dir.Child("qb7win.ini");
  // Two repeats and Connect=0, for the second case.
  ASSERT_TRUE(test_support::WriteTextFile(ini, "[Net Try]\nConnect=2\n[Net Timeout]\nConnect=0\n"));
  // With nullptr the three built-in repeats give 4 connects at 10000 ms each; the file's two
  // repeats give 3 connects with kInfinite.
  const struct {
    const char* settings;
    int fail_connects;
    int connects;
    uint32_t timeout;
    int32_t result;
  } cases[] = {
      {nullptr, 1000, 4, 10000, 0},       // fixed values: three repeats, 10 s
      {ini.c_str(), 1000, 3, kInfinite, 0},  // "Connect" 0 waits without limit
  };
  for (const auto& c : cases) {
    HttpDouble http;
    http.fail_connects = c.fail_connects;
    g_reported.clear();
    QB7NetWait wait;
    EXPECT_EQ(QB7HttpResourceRequest(&http, false, "127.0.0.1", 80, "/", nullptr, c.settings,
                                     wait, RecordError, nullptr),
              c.result);
    EXPECT_EQ(http.connects, c.connects);
    // Every attempt got the same timeout.
    for (uint32_t timeout : http.timeouts) EXPECT_EQ(timeout, c.timeout);
    // Only the last failure is reported, once, not once per attempt.
    EXPECT_EQ(g_reported, std::vector<int32_t>{10061});
  }
}

TEST(RequestWait, AnAbortHandleEndsTheExchangeWithItsNegatedPosition) {
  HttpDouble http;
  ScopedHandle aborts[3] = {ScopedHandle(platform::CreateEvent(nullptr, true, false)),
                            ScopedHandle(platform::CreateEvent(nullptr, true, false)),
                            ScopedHandle(platform::CreateEvent(nullptr, true, false))};
  Handle handles[3] = {aborts[0].get(), aborts[1].get(), aborts[2].get()};
  // Sets the third handle after 50 ms, while the double's connect is still running.
  net_test::DelayedSignal signal(handles[2], 50);
  QB7NetWait wait;
  wait.abort_count = 3;
  wait.abort_handles = handles;
  g_reported.clear();
  // Index 2 gives -2.
  EXPECT_EQ(QB7HttpResourceRequest(&http, false, "127.0.0.1", 80, "/", nullptr, nullptr, wait,
                                   RecordError, nullptr),
            -2);
  // The running call was cancelled and waited for; an abort is no error to report.
  EXPECT_EQ(http.code.load(), 10004);
  EXPECT_TRUE(g_reported.empty());
  // An abort is not repeated, though the built-in settings allow three repeats.
  EXPECT_EQ(http.connects, 1);
}

int32_t g_pump_calls = 0;
int32_t PumpTwice(int32_t reason, int32_t cookie) {
  EXPECT_EQ(reason, 0);
  EXPECT_EQ(cookie, 77);
  // True on calls 1 and 2 (1<3, 2<3), false on call 3, which cancels.
  return ++g_pump_calls < 3;
}

TEST(RequestWait, ThePumpIsAskedOnEachTimeOutAndItsNoCancels) {
  HttpDouble http;
  QB7NetWait wait;
  // A 1 ms time-out so the pump is asked soon and often.
  wait.timeout_ms = 1;
  wait.pump = PumpTwice;
  wait.cookie = 77;
  g_pump_calls = 0;
  g_reported.clear();
  EXPECT_EQ(QB7HttpResourceRequest(&http, false, "127.0.0.1", 80, "/", nullptr, nullptr, wait,
                                   RecordError, nullptr),
            0);
  // Three calls: two that keep waiting and the third that cancels.
  EXPECT_EQ(g_pump_calls, 3);
  EXPECT_EQ(http.connects, 1);  // a cancel is not repeated
  // Unlike an abort handle, a cancel by the pump reports the code the cancelled connect left.
  EXPECT_EQ(g_reported, std::vector<int32_t>{10004});
}

}  // namespace
