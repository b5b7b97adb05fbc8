// Launch threads waiting on one system share one jobs listing per cycle.
#include "launcher/shared_refresh.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vantrel::launcher {
namespace {

using namespace std::chrono_literals;
using platform::Json;

// Polls until `count` looks wait for the running refresh (a real
// deadline, only so that a fault fails instead of hanging).
bool waiters_reach(SharedRefresh& shared, int count) {
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (shared.waiting() < count) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(SharedRefresh, ThreadsThatLookWhileOneRefreshRunsTakeItsListing) {
  SharedRefresh shared(10s);
  std::atomic<int> calls{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> started{false};
  auto slow = [&] {
    int n = ++calls;
    started = true;
    released.wait();
    return Json{{"listing", n}};
  };
  auto first = std::async(std::launch::async, [&] { return shared.look(slow); });
  while (!started) std::this_thread::sleep_for(1ms);
  std::vector<std::future<Json>> waiting;
  for (int i = 0; i < 3; ++i) waiting.push_back(std::async(std::launch::async, [&] { return shared.look(slow); }));
  EXPECT_TRUE(waiters_reach(shared, 3));  // released either way, so nothing hangs
  release.set_value();
  EXPECT_EQ(first.get(), (Json{{"listing", 1}}));
  for (auto& w : waiting) EXPECT_EQ(w.get(), (Json{{"listing", 1}}));
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(shared.waiting(), 0);
}

TEST(SharedRefresh, AListingServesLooksForOneCycleThenIsAskedAgain) {
  SharedRefresh::Clock::time_point now{};
  SharedRefresh shared(10s, [&] { return now; });
  int calls = 0;
  auto count = [&] { return Json{{"listing", ++calls}}; };
  EXPECT_EQ(shared.look(count)["listing"], 1);
  now += 9999ms;
  EXPECT_EQ(shared.look(count)["listing"], 1);  // within the cycle
  now += 1ms;
  EXPECT_EQ(shared.look(count)["listing"], 2);  // a cycle after the first began
  now += 5s;
  EXPECT_EQ(shared.look(count)["listing"], 2);
  EXPECT_EQ(calls, 2);
}

TEST(SharedRefresh, AFailureReachesItsWaitersAndIsNotServedLater) {
  SharedRefresh shared(10s);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> started{false};
  auto failing = [&]() -> Json {
    started = true;
    released.wait();
    throw std::runtime_error("node query failed");
  };
  auto first = std::async(std::launch::async, [&] { return shared.look(failing); });
  while (!started) std::this_thread::sleep_for(1ms);
  auto waiter = std::async(std::launch::async, [&] { return shared.look(failing); });
  EXPECT_TRUE(waiters_reach(shared, 1));  // released either way, so nothing hangs
  release.set_value();
  EXPECT_THROW(first.get(), std::runtime_error);
  EXPECT_THROW(waiter.get(), std::runtime_error);
  // The next look asks again rather than repeating the failure.
  EXPECT_EQ(shared.look([] { return Json{{"listing", 2}}; })["listing"], 2);
}

}  // namespace
}  // namespace vantrel::launcher
