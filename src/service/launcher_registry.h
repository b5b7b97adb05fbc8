#pragma once
// Every system's launcher, in catalogue order. Systems the user adds or
// removes while Vantrel runs come and go here; a removed system's launcher
// is kept (idle, out of every list) until the process ends, so a request
// that found it a moment earlier never holds a dangling reference. Safe for
// concurrent use.
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "launcher/system_launcher.h"

namespace vantrel::service {

class LauncherRegistry {
 public:
  void add(std::unique_ptr<launcher::SystemLauncher> launcher);
  // Takes the launcher of `system` out of the lists; nullptr when there is
  // none. The launcher itself lives on until the registry goes.
  launcher::SystemLauncher* retire(const std::string& system);

  launcher::SystemLauncher* find(const std::string& system) const;
  // The launchers now, in order: a copy, safe to walk while systems change.
  std::vector<launcher::SystemLauncher*> all() const;
  std::vector<std::string> names() const;
  size_t size() const;

 private:
  mutable std::shared_mutex mutex_;
  std::vector<std::unique_ptr<launcher::SystemLauncher>> live_;     // Guarded by mutex_
  std::vector<std::unique_ptr<launcher::SystemLauncher>> retired_;  // Guarded by mutex_
};

}  // namespace vantrel::service
