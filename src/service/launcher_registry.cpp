/*
 * Owns the launchers in a live and a retired list, both guarded by one shared mutex. Lookups take
 * it shared and see only the live list; add and retire take it exclusively. Retiring moves
 * ownership instead of destroying, so raw pointers handed out earlier still point to a launcher.
 */
#include "service/launcher_registry.h"

#include <mutex>

namespace vantrel::service {

void LauncherRegistry::add(std::unique_ptr<launcher::SystemLauncher> launcher) {
  std::unique_lock lock(mutex_);
  live_.push_back(std::move(launcher));
}

launcher::SystemLauncher* LauncherRegistry::retire(const std::string& system) {
  std::unique_lock lock(mutex_);
  for (auto it = live_.begin(); it != live_.end(); ++it) {
    if ((*it)->system_name() != system) continue;
    // Taken before the move, which leaves the slot in live_ null until the erase.
    launcher::SystemLauncher* retired = it->get();
    retired_.push_back(std::move(*it));
    live_.erase(it);
    return retired;
  }
  return nullptr;
}

launcher::SystemLauncher* LauncherRegistry::find(const std::string& system) const {
  std::shared_lock lock(mutex_);
  // Should two share a name, the one added first is found.
  for (const auto& launcher : live_)
    if (launcher->system_name() == system) return launcher.get();
  return nullptr;
}

std::vector<launcher::SystemLauncher*> LauncherRegistry::all() const {
  std::shared_lock lock(mutex_);
  std::vector<launcher::SystemLauncher*> launchers;
  for (const auto& launcher : live_) launchers.push_back(launcher.get());
  return launchers;
}

std::vector<std::string> LauncherRegistry::names() const {
  std::shared_lock lock(mutex_);
  std::vector<std::string> names;
  for (const auto& launcher : live_) names.push_back(launcher->system_name());
  return names;
}

size_t LauncherRegistry::size() const {
  std::shared_lock lock(mutex_);
  return live_.size();
}

}  // namespace vantrel::service
