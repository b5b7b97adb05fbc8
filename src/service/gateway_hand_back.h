#pragma once
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>

namespace vantrel::service {

// The cloud gateway's sign-in hands its token back through GET /?jwt=…,
// a plain navigation that any page the browser shows could also make. The
// hand-back is therefore taken only while a sign-in that the user started
// from the page (POST /gateway-sign-in, with the token) is pending: once
// per sign-in started, within ten minutes of its start. Safe for
// concurrent use.
class GatewayHandBack {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit GatewayHandBack(std::chrono::minutes window = std::chrono::minutes(10),
                           Clock now = [] { return std::chrono::steady_clock::now(); });

  // A sign-in was started from the page.
  void expect();
  // True once for a pending sign-in; it is no longer pending afterwards.
  bool take();

 private:
  const std::chrono::minutes window_;
  const Clock now_;
  std::mutex mutex_;
  std::optional<std::chrono::steady_clock::time_point> pending_until_;  // Guarded by mutex_
};

}  // namespace vantrel::service
