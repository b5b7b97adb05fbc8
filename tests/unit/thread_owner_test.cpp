#include "platform/thread_owner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

using namespace std::chrono_literals;
using vantrel::platform::ThreadOwner;

TEST(ThreadOwner, StopWakesPausesAndJoinsEveryThread) {
  ThreadOwner owner;
  std::atomic<int> woke{0};
  for (int i = 0; i < 4; ++i)
    ASSERT_TRUE(owner.start([&] {
      if (!owner.pause(1h)) ++woke;
    }));
  EXPECT_EQ(owner.stop_and_join(10s), 0u);
  EXPECT_EQ(woke.load(), 4);
  EXPECT_EQ(owner.running(), 0u);
  EXPECT_FALSE(owner.start([] {}));  // nothing starts once stopping
}

TEST(ThreadOwner, AThreadPastTheLimitIsReportedNotWaitedFor) {
  std::atomic<bool> release{false};
  {
    ThreadOwner owner;
    ASSERT_TRUE(owner.start([&] {
      while (!release) std::this_thread::sleep_for(1ms);
    }));
    EXPECT_EQ(owner.stop_and_join(50ms), 1u);
    release = true;  // the destructor then joins it
  }
}

TEST(ThreadOwner, FinishedThreadsAreJoinedAsNewOnesStart) {
  ThreadOwner owner;
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(owner.start([] {}));
  EXPECT_TRUE(owner.pause(0s));
  EXPECT_EQ(owner.stop_and_join(10s), 0u);
}

// The thread that ends the process may itself be one of the owner's: it
// stops the others without waiting out the limit for itself.
TEST(ThreadOwner, AMemberStoppingTheOwnerDoesNotWaitForItself) {
  ThreadOwner owner;
  std::atomic<bool> other_woke{false};
  ASSERT_TRUE(owner.start([&] { other_woke = !owner.pause(1h); }));
  std::promise<size_t> left;
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(owner.start([&] { left.set_value(owner.stop_and_join(1h)); }));
  auto result = left.get_future();
  ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(result.get(), 1u);  // only itself still runs
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  EXPECT_TRUE(other_woke);
}
