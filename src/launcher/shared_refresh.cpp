/*
 * Lets concurrent callers share one refresh: the first runs it with the mutex released, while the
 * others wait on finished_ for its listing or exception.
 */
#include "launcher/shared_refresh.h"

namespace vantrel::launcher {

platform::Json SharedRefresh::look(const std::function<platform::Json()>& refresh) {
  std::unique_lock lock(mutex_);
  if (running_) {
    // With generation_ at 4 this waits for 5; the >= still holds if another refresh finishes
    // before this thread wakes.
    const unsigned long awaited = generation_ + 1;
    ++waiting_;
    finished_.wait(lock, [&] { return generation_ >= awaited; });
    --waiting_;
    if (failure_) std::rethrow_exception(failure_);
    return listing_;
  }
  // A failure is never reused: the next look refreshes at once.
  if (generation_ > 0 && !failure_ && now_() - started_ < fresh_for_) return listing_;

  running_ = true;
  started_ = now_();
  lock.unlock();
  platform::Json listing;
  std::exception_ptr failure;
  try {
    listing = refresh();
  } catch (...) {
    failure = std::current_exception();
  }
  lock.lock();
  running_ = false;
  ++generation_;
  listing_ = listing;
  failure_ = failure;
  finished_.notify_all();
  if (failure) std::rethrow_exception(failure);
  return listing;
}

int SharedRefresh::waiting() {
  std::lock_guard lock(mutex_);
  return waiting_;
}

}  // namespace vantrel::launcher
