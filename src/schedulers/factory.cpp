/*
 * Picks the adapter for one system by comparing the "scheduler" value in the channel's system
 * record with three exact, case-sensitive names.
 */
#include <memory>

#include "comms/remote_communicator.h"
#include "logs/logger.h"
#include "schedulers/lsf.h"
#include "schedulers/pbs.h"
#include "schedulers/scheduler.h"
#include "schedulers/slurm.h"

namespace vantrel::schedulers {

std::unique_ptr<Scheduler> make_scheduler(comms::RemoteCommunicator& channel, const SchedulerSettings& settings) {
  const Json scheduler = channel.hpc_data().value("scheduler", Json());
  if (scheduler == "PBS") return std::make_unique<Pbs>(channel, settings);
  if (scheduler == "Slurm") return std::make_unique<Slurm>(channel, settings);
  if (scheduler == "LSF") return std::make_unique<LSF>(channel, settings);
  // Any other value, "slurm" for instance, or none ends here: the caller gets a null pointer and
  // must check for it.
  channel.log().critical("No scheduler defined in systems.json file!", Json{{"system", channel.system_name()}});
  return nullptr;
}

}  // namespace vantrel::schedulers
