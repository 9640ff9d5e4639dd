/*
 * Tests the moveable global-memory block API through its public calls (allocate, lock, unlock,
 * resize, free), the owning wrapper GlobalMemory, the scoped GlobalLockGuard and the copy helpers.
 * Tests pair each lock with an unlock before resizing or freeing, because a locked block refuses
 * to move. Freed, made-up and null handles must be refused with null, zero or false rather than
 * followed, and a freed handle must not come back from a later allocation.
 */
#include "platform/global_memory.h"

#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(GlobalMemoryTest, AllocateLockWriteAndFree) {
  HGLOBAL block = GlobalAlloc(kGlobalMoveable | kGlobalZeroInit, 100);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(GlobalSize(block), 100u);
  auto* bytes = static_cast<uint8_t*>(GlobalLock(block));
  ASSERT_NE(bytes, nullptr);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(bytes[i], 0) << i;
  std::memset(bytes, 0xAB, 100);
  EXPECT_TRUE(GlobalUnlock(block));
  // The lock count is back at zero after the first unlock, so the second must answer false.
  EXPECT_FALSE(GlobalUnlock(block)) << "unlocked more often than locked";
  EXPECT_EQ(GlobalFree(block), nullptr);
}

TEST(GlobalMemoryTest, BadHandlesAreRefusedNeverFollowed) {
  HGLOBAL freed = GlobalAlloc(kGlobalMoveable, 8);
  ASSERT_EQ(GlobalFree(freed), nullptr);
  // A made-up handle value; each call below must refuse it without reading memory at that address.
  HGLOBAL made_up = reinterpret_cast<HGLOBAL>(uintptr_t{0x12345678});
  for (HGLOBAL bad : {freed, made_up}) {
    EXPECT_EQ(GlobalLock(bad), nullptr);
    EXPECT_FALSE(GlobalUnlock(bad));
    EXPECT_EQ(GlobalSize(bad), 0u);
    EXPECT_EQ(GlobalReAlloc(bad, 16, kGlobalMoveable), nullptr);
    // GlobalFree answers its argument when it could not free it, and null on success.
    EXPECT_EQ(GlobalFree(bad), bad) << "a second free is reported, not done";
  }
  EXPECT_EQ(GlobalLock(nullptr), nullptr);
  EXPECT_EQ(GlobalSize(nullptr), 0u);
}

TEST(GlobalMemoryTest, HandlesAreNotReusedAfterFree) {
  HGLOBAL first = GlobalAlloc(kGlobalMoveable, 4);
  ASSERT_EQ(GlobalFree(first), nullptr);
  HGLOBAL second = GlobalAlloc(kGlobalMoveable, 4);
  EXPECT_NE(first, second);
  EXPECT_EQ(GlobalLock(first), nullptr);
  GlobalFree(second);
}

TEST(GlobalMemoryTest, ReAllocKeepsContentsAndZeroFillsGrowth) {
  HGLOBAL block = GlobalAlloc(kGlobalMoveable, 4);
  ASSERT_NE(block, nullptr);
  std::memcpy(GlobalLock(block), "abcd", 4);
  GlobalUnlock(block);
  // Growing from 4 to 4096 bytes with zero-init keeps the same handle and the first four bytes,
  // and clears bytes 4 to 4095.
  ASSERT_EQ(GlobalReAlloc(block, 4096, kGlobalMoveable | kGlobalZeroInit), block);
  EXPECT_EQ(GlobalSize(block), 4096u);
  {
    GlobalLockGuard lock(block);
    ASSERT_NE(lock.data(), nullptr);
    EXPECT_EQ(std::memcmp(lock.data(), "abcd", 4), 0);
    for (size_t i = 4; i < 4096; ++i) ASSERT_EQ(lock.bytes()[i], 0) << i;
    // A locked block does not move.
    EXPECT_EQ(GlobalReAlloc(block, 8, kGlobalMoveable), nullptr);
    EXPECT_EQ(GlobalSize(block), 4096u);
  }
  // The guard's scope has ended, so the block is unlocked and shrinking to 2 bytes is allowed.
  ASSERT_EQ(GlobalReAlloc(block, 2, kGlobalMoveable), block);
  EXPECT_EQ(GlobalSize(block), 2u);
  GlobalFree(block);
}

TEST(GlobalMemoryTest, EmptyBlockIsValid) {
  GlobalMemory block(GlobalAlloc(kGlobalMoveable, 0));
  ASSERT_TRUE(block);
  EXPECT_EQ(GlobalSize(block.get()), 0u);
  GlobalLockGuard lock(block.get());
  // A zero-byte block still locks to a non-null pointer, so null keeps meaning failure.
  EXPECT_NE(lock.data(), nullptr);
}

TEST(GlobalMemoryTest, OwnerFreesOnDestructionAndReleaseHandsOver) {
  HGLOBAL kept = nullptr;
  HGLOBAL dropped = nullptr;
  {
    GlobalMemory a(GlobalAlloc(kGlobalMoveable, 1));
    GlobalMemory b(GlobalAlloc(kGlobalMoveable, 1));
    dropped = a.get();
    kept = b.release();
    // After the move, a is empty and c frees dropped at scope end, while kept outlives the scope
    // because release gave up ownership.
    GlobalMemory c = std::move(a);
    EXPECT_FALSE(a);
    EXPECT_EQ(c.get(), dropped);
  }
  EXPECT_EQ(GlobalSize(dropped), 0u);
  EXPECT_EQ(GlobalLock(dropped), nullptr);
  EXPECT_EQ(GlobalSize(kept), 1u);
  EXPECT_EQ(GlobalFree(kept), nullptr);
}

TEST(GlobalMemoryTest, CopiesInAndOut) {
  for (const std::vector<uint8_t>& bytes : {std::vector<uint8_t>{}, std::vector<uint8_t>{1, 2, 3},
                                            std::vector<uint8_t>(70000, 0xA5)}) {
    GlobalMemory block(GlobalAllocCopy(bytes));
    ASSERT_TRUE(block) << bytes.size();
    EXPECT_EQ(GlobalSize(block.get()), bytes.size());
    EXPECT_EQ(GlobalBlockBytes(block.get()), bytes);
  }
  EXPECT_TRUE(GlobalBlockBytes(reinterpret_cast<HGLOBAL>(uintptr_t{0x1234})).empty());
}

// Four threads each run 2000 allocate-lock-free cycles with sizes 0 to 63; zero-size blocks are
// locked but never written.
TEST(GlobalMemoryTest, BlocksMadeAndFreedOnManyThreads) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 2000; ++i) {
        HGLOBAL block = GlobalAlloc(kGlobalMoveable, static_cast<size_t>(i % 64));
        ASSERT_NE(block, nullptr);
        auto* bytes = static_cast<uint8_t*>(GlobalLock(block));
        ASSERT_NE(bytes, nullptr);
        if (i % 64) bytes[0] = static_cast<uint8_t>(t);
        GlobalUnlock(block);
        ASSERT_EQ(GlobalFree(block), nullptr);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
}

}  // namespace
}  // namespace platform
