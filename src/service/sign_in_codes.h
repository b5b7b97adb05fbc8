#pragma once
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::service {

// One-time codes that trade for the API token's cookie: each is good for
// one use within its lifetime. Safe for concurrent use.
class SignInCodes {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit SignInCodes(std::chrono::seconds lifetime = std::chrono::seconds(60),
                       Clock now = [] { return std::chrono::steady_clock::now(); });

  // A fresh code of 128 random bits as hex.
  std::string issue();
  // True once for a live code; the code is gone afterwards.
  bool redeem(std::string_view code);

 private:
  struct Entry {
    std::string code;
    std::chrono::steady_clock::time_point expires;
  };
  void forget_expired();  // REQUIRES: mutex_ held

  const std::chrono::seconds lifetime_;
  const Clock now_;
  std::mutex mutex_;
  std::vector<Entry> live_;  // Guarded by mutex_
};

}  // namespace vantrel::service
