#pragma once
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/json_file.h"

namespace vantrel::service {

using platform::Json;

// The reachability of each checked system: -1 (unknown or being checked),
// "up" or "down". Check threads write single entries while routes read the
// map or replace it whole. Safe for concurrent use.
class SystemStatus {
 public:
  Json snapshot() const;
  void set(const std::string& system, Json status);
  void replace(Json all);
  // Adds the system as unknown (-1) unless it has an entry already.
  void add_if_missing(const std::string& system);
  void erase(const std::string& system);
  // Every existing entry back to -1; the set of names stays.
  void reset_all();

 private:
  mutable std::mutex mutex_;
  Json status_ = Json::object();  // Guarded by mutex_
};

// Application-wide state shared by all request threads.
struct AppState {
  std::atomic<bool> checking_system_status{false};
  std::atomic<bool> system_status_check{true};
  SystemStatus SYSTEM_STATUS;

  // When the last check was started or asked for; nothing before the first.
  std::optional<std::chrono::steady_clock::time_point> last_system_status_check() const;
  void touch_last_system_status_check();

 private:
  mutable std::mutex mutex_;
  std::optional<std::chrono::steady_clock::time_point> last_check_;  // Guarded by mutex_
};

}  // namespace vantrel::service
