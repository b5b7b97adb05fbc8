#include <memory>

#include "launcher/system_launcher.h"
#include "logs/logger.h"
#include "schedulers/scheduler.h"

namespace vantrel::schedulers {

std::unique_ptr<Scheduler> make_scheduler(launcher::SystemLauncher& launcher) {
  // The adapters are added here as they are built.
  launcher.log().critical("No scheduler defined in systems.json file!");
  return nullptr;
}

}  // namespace vantrel::schedulers
