/*
 * Keeps the systems' reachability and the time of the last check, each behind its own mutex held
 * for one call. Readers get copies, which later changes do not touch.
 */
#include "service/app_state.h"

namespace vantrel::service {

Json SystemStatus::snapshot() const {
  std::lock_guard lock(mutex_);
  return status_;
}

void SystemStatus::set(const std::string& system, Json status) {
  std::lock_guard lock(mutex_);
  status_[system] = std::move(status);
}

void SystemStatus::replace(Json all) {
  std::lock_guard lock(mutex_);
  status_ = std::move(all);
}

void SystemStatus::add_if_missing(const std::string& system) {
  std::lock_guard lock(mutex_);
  // Test and insertion share one lock, so a result set by a check thread in between cannot be
  // overwritten with -1.
  if (!status_.contains(system)) status_[system] = -1;
}

void SystemStatus::erase(const std::string& system) {
  std::lock_guard lock(mutex_);
  status_.erase(system);
}

void SystemStatus::reset_all() {
  std::lock_guard lock(mutex_);
  // `value` refers to the stored element, so the assignment changes status_ itself.
  for (auto& [name, value] : status_.items()) value = -1;
}

std::optional<std::chrono::steady_clock::time_point> AppState::last_system_status_check() const {
  std::lock_guard lock(mutex_);
  return last_check_;
}

void AppState::touch_last_system_status_check() {
  std::lock_guard lock(mutex_);
  last_check_ = std::chrono::steady_clock::now();
}

}  // namespace vantrel::service
