// Finding a system's launcher: every route looks it up here.
#include <stdexcept>

#include "service/application.h"

namespace vantrel::service {

launcher::SystemLauncher* Application::find_launcher(const std::string& system) { return HPC_OBJECTS.find(system); }

launcher::SystemLauncher* Application::find_launcher_by_key_or_name(const std::string& name) {
  // A key match wins, even over an earlier launcher whose display name is the same text.
  if (launcher::SystemLauncher* by_key = find_launcher(name)) return by_key;
  // A launcher without a "name" yields null, which equals no string, so it is passed over.
  for (launcher::SystemLauncher* launcher : HPC_OBJECTS.all())
    if (launcher->hpc_data().value("name", Json(nullptr)) == name) return launcher;
  return nullptr;
}

launcher::SystemLauncher& Application::launcher_for(const std::string& system) {
  if (launcher::SystemLauncher* found = find_launcher(system)) return *found;
  // Not a BadRequest: a route that lets this escape is logged and answers 500.
  throw std::out_of_range("no system named " + system);
}

}  // namespace vantrel::service
