#pragma once
#include <atomic>

namespace vantrel::service {

// The number of open "/connect" websockets. Before the first connection it
// is in a state of its own ("none seen yet"), which is not 0: only a real
// 0 means every tab has gone. Safe for concurrent use.
class ConnectionCount {
 public:
  void opened() {
    seen_.store(true);
    count_.fetch_add(1);
  }
  void closed() { count_.fetch_sub(1); }
  bool none_seen() const { return !seen_.load(); }
  // True only after a connection has been seen and all have closed.
  bool is_zero() const { return seen_.load() && count_.load() == 0; }
  int value() const { return count_.load(); }

 private:
  std::atomic<bool> seen_{false};
  std::atomic<int> count_{0};
};

}  // namespace vantrel::service
