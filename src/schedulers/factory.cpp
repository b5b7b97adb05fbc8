#include <memory>

#include "launcher/system_launcher.h"
#include "logs/logger.h"
#include "schedulers/lsf.h"
#include "schedulers/pbs.h"
#include "schedulers/scheduler.h"
#include "schedulers/slurm.h"

namespace vantrel::schedulers {

std::unique_ptr<Scheduler> make_scheduler(launcher::SystemLauncher& launcher,
                                          const launcher::LauncherContext& context) {
  const Json scheduler = launcher.hpc_data().value("scheduler", Json());
  if (scheduler == "PBS") return std::make_unique<Pbs>(launcher, context);
  if (scheduler == "Slurm") return std::make_unique<Slurm>(launcher, context);
  if (scheduler == "LSF") return std::make_unique<LSF>(launcher, context);
  launcher.log().critical("No scheduler defined in systems.json file!");
  return nullptr;
}

}  // namespace vantrel::schedulers
