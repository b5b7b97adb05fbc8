#include <gtest/gtest.h>

#include <atomic>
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

const WatchdogTiming kFast{10ms, 20ms, 10ms, 1ms};

// Runs the watchdog on a thread and tells whether it ended the process.
class WatchedProcess {
 public:
  WatchedProcess(double threshold, ConnectionCount& connections) {
    thread_ = std::jthread([this, threshold, &connections](std::stop_token stop) {
      check_connections(threshold, connections, kFast, [this] { exited_ = true; }, stop);
    });
  }
  bool exited_within(std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (exited_) return true;
      std::this_thread::sleep_for(5ms);
    }
    return exited_;
  }

 private:
  std::atomic<bool> exited_{false};
  std::jthread thread_;  // last: stopped and joined before exited_ goes
};

TEST(Watchdog, NeverConnectedKeepsRunning) {
  ConnectionCount connections;
  ::testing::internal::CaptureStdout();
  WatchedProcess watched(0.05, connections);
  EXPECT_FALSE(watched.exited_within(300ms));
  ::testing::internal::GetCapturedStdout();
}

TEST(Watchdog, LastTabClosingEndsTheProcessAndAReconnectCancels) {
  ConnectionCount connections;
  connections.opened();
  connections.opened();
  ::testing::internal::CaptureStdout();
  WatchedProcess watched(0.3, connections);
  connections.closed();
  EXPECT_FALSE(watched.exited_within(150ms));  // one tab still open
  connections.closed();
  std::this_thread::sleep_for(80ms);
  connections.opened();  // a reload during the countdown
  EXPECT_FALSE(watched.exited_within(400ms));
  connections.closed();
  EXPECT_TRUE(watched.exited_within(2000ms));
  std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("Setting threshold to 0.300000 seconds."), std::string::npos);
  EXPECT_NE(printed.find("Shutdown canceled. Detected new connection"), std::string::npos);
  EXPECT_NE(printed.find("No new connections have been made. Shutting down services!"), std::string::npos);
}

TEST(Watchdog, ZeroThresholdNeverIdlesOut) {
  ConnectionCount connections;
  connections.opened();
  connections.closed();
  ::testing::internal::CaptureStdout();
  WatchedProcess watched(0, connections);
  EXPECT_FALSE(watched.exited_within(300ms));
  ::testing::internal::GetCapturedStdout();
}

}  // namespace
}  // namespace vantrel::service
