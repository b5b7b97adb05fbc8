#include "launcher/shared_refresh.h"

namespace vantrel::launcher {

host::Json SharedRefresh::look(const std::function<host::Json()>& refresh) {
  std::unique_lock lock(mutex_);
  if (running_) {
    const unsigned long awaited = generation_ + 1;
    finished_.wait(lock, [&] { return generation_ >= awaited; });
    if (failure_) std::rethrow_exception(failure_);
    return listing_;
  }
  if (generation_ > 0 && !failure_ && Clock::now() - started_ < fresh_for_) return listing_;

  running_ = true;
  started_ = Clock::now();
  lock.unlock();
  host::Json listing;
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

}  // namespace vantrel::launcher
