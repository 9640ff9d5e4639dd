/*
 * Tests CShareMem, a named message channel: opening with a second argument of 1 creates the
 * channel and starts a reader thread that calls OnRead for each message, while opening with 0
 * joins an existing channel as a writer that gets back the handler's value and a result code.
 * TestChannel records what its handler saw under a mutex and signals a condition variable, so a
 * test can wait for a message to start or finish; its Behaviour picks what the handler does. The
 * tests cover a writer in a child process, the header layout of the shared block, capacity and
 * name limits, reply time-outs and signs of life, duplicate creators, closing and shutting down, a
 * throwing handler, and calls made from the reader thread itself.
 */
#include "share/share_mem.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel_objects.h"
#include "share_test_support.h"

namespace {

using share_test::Child;

// What the test channel's handler does with a message.
enum class Behaviour {
  kAdd,            // answers value + length
  kSlowAndAlive,   // works 750 ms, telling the writer every 25 ms that it is alive
  kSlowAndSilent,  // works 300 ms without a word
  kThrow,          // ends by an exception
  kWriteToSelf,    // calls Write on its own reader thread
  kCloseSelf,      // calls Close on its own reader thread
};

class TestChannel : public CShareMem {
 public:
  explicit TestChannel(Behaviour behaviour = Behaviour::kAdd) : behaviour_(behaviour) {}
  // Closing here, before the mutex and fields below are destroyed, keeps the reader thread from
  // running OnRead on a half-destroyed object.
  ~TestChannel() override { Close(); }

  // `value` arrives holding the writer's value and goes back to it after the handler returns. The
  // payload and time-out are recorded, and `started_` is set, before the behaviour runs, so
  // WaitStarted can return while a slow handler is still working.
  void OnRead(const void* data, uint32_t length, int32_t* value, uint32_t reply_timeout) override {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      payload_.assign(static_cast<const char*>(data), length);
      reply_timeout_ = reply_timeout;
      started_ = true;
    }
    changed_.notify_all();
    switch (behaviour_) {
      case Behaviour::kAdd:
        *value += static_cast<int32_t>(length);
        break;
      case Behaviour::kSlowAndAlive:
        for (int i = 0; i < 30; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(25));
          // SetLiveEvent succeeds only on the reader thread, so all 30 ticks of 25 ms (750 ms in
          // all) count.
          live_answers_ += SetLiveEvent() ? 1 : 0;
        }
        *value = 4711;
        break;
      case Behaviour::kSlowAndSilent:
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        *value = 4711;
        break;
      case Behaviour::kThrow:
        // The second message therefore takes the kAdd path: 5 plus the four bytes of "fine" gives
        // 9.
        behaviour_ = Behaviour::kAdd;  // only the first message fails
        throw std::runtime_error("handler failed");
      case Behaviour::kWriteToSelf: {
        int32_t inner = 0;
        *value = Write("x", 1, &inner, 0, 0);
        break;
      }
      case Behaviour::kCloseSelf:
        *value = Close();
        break;
    }
    {
      std::lock_guard<std::mutex> hold(mutex_);
      ++handled_;
    }
    changed_.notify_all();
  }

  // Waits until the handler has started one message / has finished `count` messages.
  bool WaitStarted() {
    std::unique_lock<std::mutex> hold(mutex_);
    // The 20-second bound turns a stuck handler into a failed wait instead of a hung test.
    return changed_.wait_for(hold, std::chrono::seconds(20), [&] { return started_; });
  }
  bool WaitHandled(int count) {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, std::chrono::seconds(20), [&] { return handled_ >= count; });
  }
  std::string payload() {
    std::lock_guard<std::mutex> hold(mutex_);
    return payload_;
  }
  uint32_t reply_timeout() {
    std::lock_guard<std::mutex> hold(mutex_);
    return reply_timeout_;
  }
  int live_answers() const { return live_answers_; }
  int handled() {
    std::lock_guard<std::mutex> hold(mutex_);
    return handled_;
  }

 private:
  Behaviour behaviour_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string payload_;
  uint32_t reply_timeout_ = 0;
  bool started_ = false;
  int handled_ = 0;
  int live_answers_ = 0;
};

// The fifth argument reaches the handler as its reply_timeout and is stored in the block header.
int32_t WriteText(CShareMem& channel, const std::string& text, int32_t* value,
                  uint32_t reply_timeout = 10000) {
  return channel.Write(text.data(), static_cast<uint32_t>(text.size()), value, 5000, reply_timeout);
}

TEST(ShareMem, AWriterInAnotherProcessGetsTheReadersAnswer) {
  Child server;
  // The child serves a 64-byte channel and prints "0" once it is ready; its handler adds the byte
  // values of the message rather than its length.
  ASSERT_TRUE(server.Start({"chan-serve", "cross process", "64"}));
  ASSERT_EQ(server.ReadLine(), "0");

  CShareMem writer;
  ASSERT_EQ(writer.Open("cross process", 0, 0, platform::kInfinite), kShareMemOpened);
  EXPECT_EQ(writer.GetSize(), 64u);
  EXPECT_STREQ(writer.GetName(), "cross process");
  EXPECT_FALSE(writer.IsReadThread());  // the reader runs in the other process
  for (int round = 0; round < 3; ++round) {
    int32_t value = 1000 * round;
    const std::string message = "message " + std::to_string(round);
    ASSERT_EQ(WriteText(writer, message, &value), kShareMemHandled);
    int32_t sum = 1000 * round;
    for (unsigned char c : message) sum += c;
    EXPECT_EQ(value, sum);
  }
  // Closing its input ends the child, and its reader ends with it.
  server.CloseInput();
  EXPECT_EQ(server.Wait(), 0);
  // Its reader stopped with it.
  int32_t value = 0;
  EXPECT_EQ(WriteText(writer, "late", &value), kShareMemStopped);
}

TEST(ShareMem, TheHandlerSeesThePayloadAndTheBlockHasTheHeaderLayout) {
  TestChannel reader;
  ASSERT_EQ(reader.Open("layout", 1, 100, 1000), kShareMemOpened);
  EXPECT_TRUE(reader.IsReadThread());
  // The data block holds the header before the 100 payload bytes, 120 bytes in all.
  platform::ScopedHandle block(platform::OpenRegion("layout Data Block"));
  ASSERT_TRUE(block);
  uint64_t size = 0;
  ASSERT_TRUE(platform::QueryRegionSize(block.get(), &size));
  EXPECT_EQ(size, 120u);

  CShareMem writer;
  ASSERT_EQ(writer.Open("layout", 0, 0, 1000), kShareMemOpened);
  int32_t value = -7;
  ASSERT_EQ(writer.Write("abc", 3, &value, 1000, 8765), kShareMemHandled);
  EXPECT_EQ(value, -4);
  EXPECT_EQ(reader.payload(), "abc");
  EXPECT_EQ(reader.reply_timeout(), 8765u);

  // After the reply the block still holds the last message: its time-out, the capacity, a clear
  // failure byte, the answered value and the payload.
  platform::RegionView view = platform::MapRegion(block.get());
  ASSERT_TRUE(view.valid());
  const auto* bytes = static_cast<const uint8_t*>(view.data());
  auto u32 = [&](size_t offset) {
    uint32_t v;
    std::memcpy(&v, bytes + offset, sizeof v);
    return v;
  };
  EXPECT_EQ(u32(kShareMemReplyTimeoutOffset), 8765u);
  EXPECT_EQ(u32(kShareMemCapacityOffset), 100u);
  EXPECT_EQ(bytes[kShareMemFailureOffset], 0);
  EXPECT_EQ(static_cast<int32_t>(u32(kShareMemValueOffset)), -4);
  EXPECT_EQ(u32(kShareMemLengthOffset), 3u);
  EXPECT_EQ(std::memcmp(bytes + kShareMemHeaderSize, "abc", 3), 0);
}

TEST(ShareMem, AWriteEventWithoutAWriterIsDroppedAsStale) {
  TestChannel reader;
  ASSERT_EQ(reader.Open("stale", 1, 16, 1000), kShareMemOpened);
  platform::ScopedHandle write_event(platform::OpenEvent("stale Write Event"));
  ASSERT_TRUE(write_event);
  // Setting the write event while no writer holds the data mutex simulates a leftover signal.
  ASSERT_TRUE(platform::SetEvent(write_event.get()));
  // The reader resets the event; with the data mutex free it calls no handler.
  ASSERT_TRUE(share_test::WaitUntil([&] {
    return platform::WaitForSingleObject(write_event.get(), 0) == platform::kWaitTimeout;
  }));
  CShareMem writer;
  ASSERT_EQ(writer.Open("stale", 0, 0, 1000), kShareMemOpened);
  int32_t value = 0;
  ASSERT_EQ(WriteText(writer, "real", &value), kShareMemHandled);
  EXPECT_EQ(value, 4);
  // Only the real message reached the handler; the stale event did not count.
  EXPECT_EQ(reader.handled(), 1);
}

TEST(ShareMem, AMessageOfExactlyTheCapacityFitsAndOneByteMoreIsRefused) {
  TestChannel reader;
  ASSERT_EQ(reader.Open("capacity", 1, 16, 1000), kShareMemOpened);
  CShareMem writer;
  // A writer's capacity argument is ignored; the size comes from the creator.
  ASSERT_EQ(writer.Open("capacity", 0, 9999, 1000), kShareMemOpened);
  EXPECT_EQ(writer.GetSize(), 16u);  // the creator's capacity, not ours
  int32_t value = 0;
  EXPECT_EQ(WriteText(writer, std::string(16, 'c'), &value), kShareMemHandled);
  EXPECT_EQ(value, 16);
  EXPECT_EQ(reader.payload(), std::string(16, 'c'));
  // A refused message leaves the value untouched.
  EXPECT_EQ(WriteText(writer, std::string(17, 'c'), &value), kShareMemTooLong);
  EXPECT_EQ(value, 16);
  // An empty message still reaches the handler, which adds 0.
  EXPECT_EQ(WriteText(writer, "", &value), kShareMemHandled);
  EXPECT_EQ(value, 16);
}

TEST(ShareMem, AReaderThatSaysItIsAliveKeepsASlowWriterWaiting) {
  TestChannel alive(Behaviour::kSlowAndAlive);
  ASSERT_EQ(alive.Open("alive", 1, 16, 1000), kShareMemOpened);
  CShareMem writer;
  ASSERT_EQ(writer.Open("alive", 0, 0, 1000), kShareMemOpened);
  int32_t value = 0;
  // Three times the reply time-out, with a margin for a busy machine between the signs of life.
  EXPECT_EQ(WriteText(writer, "slow", &value, 250), kShareMemHandled);
  EXPECT_EQ(value, 4711);
  EXPECT_EQ(alive.live_answers(), 30);
  EXPECT_FALSE(writer.SetLiveEvent());  // only the reader thread may
  EXPECT_FALSE(alive.SetLiveEvent());
}

TEST(ShareMem, ASilentSlowReaderLetsTheWriterGiveUp) {
  TestChannel silent(Behaviour::kSlowAndSilent);
  ASSERT_EQ(silent.Open("silent", 1, 16, 1000), kShareMemOpened);
  CShareMem writer;
  ASSERT_EQ(writer.Open("silent", 0, 0, 1000), kShareMemOpened);
  int32_t value = 1;
  // The 300 ms silent handler outlasts the 100 ms time-out, so the value stays 1.
  EXPECT_EQ(WriteText(writer, "slow", &value, 100), kShareMemReplyTimeout);
  EXPECT_EQ(value, 1);
  // Waiting for the handler to finish before the reader is destroyed.
  ASSERT_TRUE(silent.WaitHandled(1));
}

TEST(ShareMem, ASecondCreatorIsRefusedAndTheFirstKeepsWorking) {
  TestChannel first;
  ASSERT_EQ(first.Open("twice", 1, 16, 1000), kShareMemOpened);
  TestChannel second;
  // A refused creator stays closed: no name, size 0 and no reader thread.
  EXPECT_EQ(second.Open("twice", 1, 16, 1000), kShareMemExists);
  EXPECT_EQ(second.GetName(), nullptr);
  EXPECT_EQ(second.GetSize(), 0u);
  EXPECT_FALSE(second.IsReadThread());
  // An object that is already open refuses a second Open whatever the name.
  EXPECT_EQ(first.Open("other", 1, 16, 1000), kShareMemAlreadyOpen);

  CShareMem writer;
  ASSERT_EQ(writer.Open("twice", 0, 0, 1000), kShareMemOpened);
  int32_t value = 1;
  EXPECT_EQ(WriteText(writer, "still here", &value), kShareMemHandled);
  // 1 plus the ten bytes of "still here".
  EXPECT_EQ(value, 11);
  EXPECT_EQ(first.payload(), "still here");
}

TEST(ShareMem, OpeningAChannelThatNobodyCreatedFails) {
  CShareMem writer;
  EXPECT_EQ(writer.Open("nobody made this", 0, 16, 1000), kShareMemObjectFailed);
  EXPECT_EQ(writer.GetName(), nullptr);
  int32_t value = 0;
  // With no capacity even one byte is too long, so the length check comes before any locking.
  EXPECT_EQ(writer.Write("x", 1, &value, 0, 0),
            kShareMemTooLong);  // a closed channel holds nothing
  // A zero length passes the length check and fails on the lock of the closed channel.
  EXPECT_EQ(writer.Write(nullptr, 0, &value, 0, 0), kShareMemLockFailed);
}

struct NameCase {
  size_t length;
  int32_t code;
};

// Lets gtest name each case by its length instead of dumping the struct bytes.
void PrintTo(const NameCase& c, std::ostream* out) { *out << c.length << " bytes"; }

class ShareMemName : public testing::TestWithParam<NameCase> {};

TEST_P(ShareMemName, NamesAreOneTo245Bytes) {
  TestChannel channel;
  EXPECT_EQ(channel.Open(std::string(GetParam().length, 'q').c_str(), 1, 8, 1000), GetParam().code);
}

INSTANTIATE_TEST_SUITE_P(Cases, ShareMemName,
                         testing::Values(NameCase{0, kShareMemBadName},
                                         NameCase{1, kShareMemOpened},
                                         NameCase{245, kShareMemOpened},
                                         NameCase{246, kShareMemBadName}));

TEST(ShareMem, AWriterOfAClosedCreatorIsToldTheReaderStopped) {
  TestChannel creator;
  ASSERT_EQ(creator.Open("closed", 1, 16, 1000), kShareMemOpened);
  CShareMem writer;
  ASSERT_EQ(writer.Open("closed", 0, 0, 1000), kShareMemOpened);
  EXPECT_TRUE(creator.IsReadThread());
  // Close answers 1 when it closed an open channel.
  EXPECT_EQ(creator.Close(), 1);
  EXPECT_FALSE(creator.IsReadThread());
  EXPECT_EQ(creator.GetName(), nullptr);
  int32_t value = 0;
  EXPECT_EQ(WriteText(writer, "anyone?", &value), kShareMemStopped);
  // The objects live on through the writer, so the name cannot be created anew yet.
  TestChannel again;
  EXPECT_EQ(again.Open("closed", 1, 16, 1000), kShareMemExists);
  // Only when the last holder closes do the kernel objects vanish and the name become free.
  EXPECT_EQ(writer.Close(), 1);
  EXPECT_EQ(again.Open("closed", 1, 16, 1000), kShareMemOpened);
}

TEST(ShareMem, ShutDownStopsTheReaderThread) {
  TestChannel creator;
  CShareMem writer;
  // Shutting down needs an open creator; a writer is refused too.
  EXPECT_FALSE(creator.ShutDownReadThread());
  ASSERT_EQ(creator.Open("shut down", 1, 16, 1000), kShareMemOpened);
  ASSERT_EQ(writer.Open("shut down", 0, 0, 1000), kShareMemOpened);
  EXPECT_FALSE(writer.ShutDownReadThread());
  EXPECT_TRUE(creator.ShutDownReadThread());
  // The reader thread stops on its own after the request, so the test polls.
  EXPECT_TRUE(share_test::WaitUntil([&] { return !creator.IsReadThread(); }));
  int32_t value = 0;
  EXPECT_EQ(WriteText(writer, "x", &value), kShareMemStopped);
}

TEST(ShareMem, AnExceptionInTheHandlerIsReportedAndTheReaderGoesOn) {
  TestChannel reader(Behaviour::kThrow);
  ASSERT_EQ(reader.Open("throws", 1, 16, 1000), kShareMemOpened);
  CShareMem writer;
  ASSERT_EQ(writer.Open("throws", 0, 0, 1000), kShareMemOpened);
  int32_t value = 5;
  // The failure leaves the value at 5 and the reader thread alive.
  EXPECT_EQ(WriteText(writer, "boom", &value), kShareMemHandlerFailed);
  EXPECT_EQ(value, 5);
  EXPECT_TRUE(reader.IsReadThread());
  EXPECT_EQ(WriteText(writer, "fine", &value), kShareMemHandled);
  EXPECT_EQ(value, 9);
}

TEST(ShareMem, TheReaderThreadCannotWriteToOrCloseItsOwnChannel) {
  for (Behaviour behaviour : {Behaviour::kWriteToSelf, Behaviour::kCloseSelf}) {
    TestChannel reader(behaviour);
    ASSERT_EQ(reader.Open("self", 1, 16, 1000), kShareMemOpened);
    CShareMem writer;
    ASSERT_EQ(writer.Open("self", 0, 0, 1000), kShareMemOpened);
    int32_t value = -1;
    ASSERT_EQ(WriteText(writer, "x", &value), kShareMemHandled);
    EXPECT_EQ(value, behaviour == Behaviour::kWriteToSelf ? kShareMemOnReadThread : 0);
    EXPECT_TRUE(reader.IsReadThread());
  }
}

TEST(ShareMem, AnOpenerWaitsForTheChannelUpToItsTimeout) {
  TestChannel reader(Behaviour::kSlowAndSilent);
  ASSERT_EQ(reader.Open("busy", 1, 16, 1000), kShareMemOpened);
  CShareMem writer;
  ASSERT_EQ(writer.Open("busy", 0, 0, 1000), kShareMemOpened);
  int32_t value = 0;
  int32_t code = -1;
  // The message holds the channel for the handler's 300 ms; `code` is read only after the join.
  std::thread busy([&] { code = WriteText(writer, "hold the channel", &value, 10000); });
  ASSERT_TRUE(reader.WaitStarted());
  // The writer holds the data mutex for its whole message.
  CShareMem late;
  // Open waits for the data mutex, so a 10 ms setup limit runs out while the other message is
  // held.
  EXPECT_EQ(late.Open("busy", 0, 0, 10), kShareMemSetupTimeout);
  int32_t late_value = 0;
  busy.join();
  EXPECT_EQ(code, kShareMemHandled);
  ASSERT_EQ(late.Open("busy", 0, 0, 1000), kShareMemOpened);
  // A reply time-out of 0 does not wait for the 300 ms handler.
  EXPECT_EQ(late.Write("x", 1, &late_value, 0, 0), kShareMemReplyTimeout);
}

}  // namespace
