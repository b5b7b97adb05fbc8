#pragma once
// One jobs refresh per system per launch cycle, however many launch
// threads wait on that system: a thread that looks while a refresh runs
// waits for it and takes its listing, and one that looks soon after a
// refresh started takes that listing instead of asking the scheduler again.
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <utility>

#include "platform/json_file.h"

namespace vantrel::launcher {

class SharedRefresh {
 public:
  using Clock = std::chrono::steady_clock;

  // `fresh_for`: how long after it started a listing still serves a look;
  // `now`: the clock that measures it (tests give a manual one).
  explicit SharedRefresh(Clock::duration fresh_for, std::function<Clock::time_point()> now = Clock::now)
      : fresh_for_(fresh_for), now_(std::move(now)) {}

  // The listing of the refresh that runs now or started less than
  // `fresh_for` ago; otherwise runs `refresh` on the calling thread and
  // hands its listing to the threads that came meanwhile. What `refresh`
  // throws reaches every thread that waited for it.
  platform::Json look(const std::function<platform::Json()>& refresh);

  // How many looks wait for the refresh that runs now.
  int waiting();

 private:
  const Clock::duration fresh_for_;
  const std::function<Clock::time_point()> now_;
  std::mutex mutex_;
  int waiting_ = 0;                     // Guarded by mutex_
  std::condition_variable finished_;
  bool running_ = false;                // Guarded by mutex_
  unsigned long generation_ = 0;        // Guarded by mutex_: counts finished refreshes
  Clock::time_point started_;           // Guarded by mutex_: start of the last refresh
  platform::Json listing_;                  // Guarded by mutex_
  std::exception_ptr failure_;          // Guarded by mutex_
};

}  // namespace vantrel::launcher
