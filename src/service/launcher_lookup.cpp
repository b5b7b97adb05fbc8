// Finding a system's launcher: every route looks it up here.
#include <stdexcept>

#include "service/application.h"

namespace vantrel::service {

launcher::SystemLauncher* Application::find_launcher(const std::string& system) {
  for (auto& launcher : HPC_OBJECTS)
    if (launcher->system_name() == system) return launcher.get();
  return nullptr;
}

launcher::SystemLauncher* Application::find_launcher_by_key_or_name(const std::string& name) {
  if (launcher::SystemLauncher* by_key = find_launcher(name)) return by_key;
  for (auto& launcher : HPC_OBJECTS)
    if (launcher->hpc_data().value("name", Json(nullptr)) == name) return launcher.get();
  return nullptr;
}

launcher::SystemLauncher& Application::launcher_for(const std::string& system) {
  if (launcher::SystemLauncher* found = find_launcher(system)) return *found;
  throw std::out_of_range("no system named " + system);
}

}  // namespace vantrel::service
