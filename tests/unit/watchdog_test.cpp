#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "service/connection_count.h"
#include "service/watchdog.h"
#include "test_support.h"

namespace vantrel::service {
namespace {

using namespace std::chrono_literals;

TEST(Watchdog, ThresholdFromTheSettings) {
  testing::TempDir dir;
  auto file = dir.path() / "user.json";
  EXPECT_EQ(read_idle_threshold(file), 15.0);
  const std::pair<const char*, double> cases[] = {
      {R"({"threshold": 2})", 2.0}, {R"({"threshold": "30"})", 30.0}, {R"({"threshold": 0.5})", 0.5},
      {R"({"threshold": "abc"})", 15.0}, {R"({"threshold": null})", 15.0}, {R"({"threshold": [1]})", 15.0},
      {R"({})", 15.0}};
  for (auto [text, expected] : cases) {
    testing::write_text(file, text);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(read_idle_threshold(file), expected) << text;
    std::string printed = ::testing::internal::GetCapturedStdout();
    if (std::string(text).find("abc") != std::string::npos)
      EXPECT_NE(printed.find("Invalid threshold: "), std::string::npos);
  }
}

// Time for the watchdog that moves only when the test moves it. The test
// runs the watchdog from one of its pauses to the next, so each check sees
// exactly the connections the test set, however slow the machine is.
class ManualClock {
 public:
  using Clock = WatchdogTiming::Clock;

  WatchdogTiming timing() {
    WatchdogTiming timing;  // the program's own pauses
    timing.now = [this] { return now(); };
    timing.sleep = [this](std::chrono::milliseconds span) { sleep(span); };
    return timing;
  }

  Clock::time_point now() {
    std::lock_guard lock(mutex_);
    return now_;
  }

  // Moves time on by `span`, waking the watchdog at each pause that ends
  // on the way; returns once the watchdog sleeps past the new time or has
  // ended. False when the watchdog did not get there within a real minute.
  bool run_for(std::chrono::milliseconds span) {
    std::unique_lock lock(mutex_);
    const auto target = now_ + span;
    for (;;) {
      if (!changed_.wait_for(lock, 60s, [&] { return ended_ || (wakes_at_ && *wakes_at_ > now_); })) return false;
      if (ended_ || *wakes_at_ > target) {
        now_ = target;
        return true;
      }
      now_ = *wakes_at_;
      changed_.notify_all();
    }
  }

  // The watchdog returned; from now on nobody sleeps here.
  void ended() {
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }

  // Lets time run freely, so that a watchdog being stopped never blocks.
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  void sleep(std::chrono::milliseconds span) {
    std::unique_lock lock(mutex_);
    const auto until = now_ + span;
    if (released_) {
      now_ = until;
      return;
    }
    wakes_at_ = until;
    changed_.notify_all();
    changed_.wait(lock, [&] { return now_ >= until || released_; });
    wakes_at_.reset();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  Clock::time_point now_{};                  // Guarded by mutex_
  std::optional<Clock::time_point> wakes_at_;  // Guarded by mutex_: the watchdog's pause
  bool ended_ = false;                       // Guarded by mutex_
  bool released_ = false;                    // Guarded by mutex_
};

// Runs the watchdog on a thread with a manual clock and tells whether it
// ended the process.
class WatchedProcess {
 public:
  WatchedProcess(double threshold, ConnectionCount& connections) {
    thread_ = std::jthread([this, threshold, &connections](std::stop_token stop) {
      check_connections(threshold, connections, clock_.timing(), [this] { exited_ = true; }, stop);
      clock_.ended();
    });
  }
  ~WatchedProcess() {
    thread_.request_stop();
    clock_.release();
  }
  // Whether the process was ended by the time `span` of watchdog time
  // has passed.
  bool exited_after(std::chrono::milliseconds span) {
    EXPECT_TRUE(clock_.run_for(span)) << "the watchdog thread never reached its next pause";
    return exited_;
  }

 private:
  std::atomic<bool> exited_{false};
  ManualClock clock_;
  std::jthread thread_;  // last: stopped and joined before the clock goes
};

TEST(Watchdog, NeverConnectedKeepsRunning) {
  ConnectionCount connections;
  ::testing::internal::CaptureStdout();
  WatchedProcess watched(2, connections);
  EXPECT_FALSE(watched.exited_after(1h));
  ::testing::internal::GetCapturedStdout();
}

// With the program's own pauses: an idle check every 2 s, a countdown
// ticking every second, half a second before the exit.
TEST(Watchdog, LastTabClosingEndsTheProcessAfterTheThresholdAndAReconnectCancels) {
  ConnectionCount connections;
  connections.opened();
  connections.opened();
  ::testing::internal::CaptureStdout();
  WatchedProcess watched(15, connections);
  EXPECT_FALSE(watched.exited_after(10s));
  connections.closed();
  EXPECT_FALSE(watched.exited_after(60s));  // one tab still open
  connections.closed();
  EXPECT_FALSE(watched.exited_after(10s));  // counting down
  connections.opened();                     // a reload during the countdown
  EXPECT_FALSE(watched.exited_after(10min));
  connections.closed();
  // The countdown starts at the next idle check (within 2 s) and lasts
  // the threshold: never sooner than 15 s, at the latest 2 + 15 + 1 + 0.5.
  EXPECT_FALSE(watched.exited_after(15s));
  EXPECT_TRUE(watched.exited_after(4s));
  std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("Setting threshold to 15.000000 seconds."), std::string::npos);
  EXPECT_NE(printed.find("Shutdown canceled. Detected new connection"), std::string::npos);
  EXPECT_NE(printed.find("No new connections have been made. Shutting down services!"), std::string::npos);
}

TEST(Watchdog, ZeroThresholdNeverIdlesOut) {
  ConnectionCount connections;
  connections.opened();
  connections.closed();
  ::testing::internal::CaptureStdout();
  WatchedProcess watched(0, connections);
  EXPECT_FALSE(watched.exited_after(1h));
  ::testing::internal::GetCapturedStdout();
}

}  // namespace
}  // namespace vantrel::service
