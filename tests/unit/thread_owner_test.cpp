#include "platform/thread_owner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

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
