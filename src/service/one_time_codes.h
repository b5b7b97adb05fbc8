#pragma once
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::service {

// Secrets that work once within a short lifetime: the codes of the links
// that sign a new tab in, and the addresses that send a tab on to an
// application. Each may carry what it stands for (its payload). Safe for
// concurrent use.
class OneTimeCodes {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit OneTimeCodes(std::chrono::seconds lifetime = std::chrono::seconds(60),
                        Clock now = [] { return std::chrono::steady_clock::now(); });

  // A fresh code of 128 random bits as hex.
  std::string issue(std::string payload = {});
  // The payload of a live code, once; the code is gone afterwards.
  std::optional<std::string> take(std::string_view code);
  bool redeem(std::string_view code) { return take(code).has_value(); }

 private:
  struct Entry {
    std::string code;
    std::string payload;
    std::chrono::steady_clock::time_point expires;
  };
  void forget_expired();  // REQUIRES: mutex_ held

  const std::chrono::seconds lifetime_;
  const Clock now_;
  std::mutex mutex_;
  std::vector<Entry> live_;  // Guarded by mutex_
};

}  // namespace vantrel::service
