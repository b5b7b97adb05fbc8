/*
 * Walks the jobs cache system by system and starts launch threads again for records that lack a
 * first tunnel or were left mid-launch. A system passes three gates first: a launcher with a user
 * and no earlier restart, at least one unfinished job, and an environment check if its variables
 * are still empty. The launcher's submitted_jobs_restarted flag keeps later calls from starting
 * the same jobs twice.
 */
#include "launcher/restart.h"

#include <fmt/format.h>

#include "comms/jobs_cache.h"
#include "logs/logger.h"

namespace vantrel::launcher {
namespace {

// Judges by the first application alone: a "local_port" that is absent, null or "" counts as no
// tunnel. A record without applications gives false, as there is nothing to launch.
bool never_tunnelled(const Json& record) {
  const Json apps = record.is_object() ? record.value("apps", Json::array()) : Json::array();
  if (!apps.is_array() || apps.empty() || !apps[0].is_object()) return false;
  const Json port = apps[0].value("local_port", Json(""));
  return port.is_null() || port == "";
}

// A launch or reconnect that the earlier run did not see to its end: an
// application whose tunnel was being built when that run ended.
bool cut_short(const Json& record) {
  const Json apps = record.is_object() ? record.value("apps", Json::array()) : Json::array();
  if (!apps.is_array()) return false;
  for (const Json& app : apps)
    if (app.is_object() && app.value("launching", false) == true && app.value("stopped", false) != true) return true;
  return false;
}

bool unfinished(const Json& record) { return never_tunnelled(record) || cut_short(record); }

SystemLauncher* launcher_named(const std::vector<SystemLauncher*>& launchers, const std::string& name) {
  for (auto& launcher : launchers)
    if (launcher->system_name() == name) return launcher;
  return nullptr;
}

}  // namespace

void restart_submitted_jobs(const std::vector<SystemLauncher*>& launchers,
                            const std::filesystem::path& jobs_cache_file, logs::Logger& utils) {
  const Json cache = comms::retrieve_jobs_cache_file(jobs_cache_file);
  for (auto& [system, jobs] : cache.items()) {
    if (!jobs.is_object() || jobs.empty()) continue;
    SystemLauncher* launcher = launcher_named(launchers, system);
    // A system whose user is not known yet waits for the sign-in; the
    // others are not held back by it.
    if (!launcher || launcher->user().empty() || launcher->submitted_jobs_restarted) continue;
    bool any = false;
    for (auto& [job_id, record] : jobs.items()) any |= unfinished(record);
    if (!any) continue;
    if (launcher->hpc_variables().empty() && !launcher->run_user_checks_set_hpc_vars(launcher->user(), 0)) {
      const std::string message =
          fmt::format("Environment check failed! See log '{}' for details.", launcher->output_log().string());
      launcher->update_job_status("", "qsub_stderr", message);
      launcher->log().error(message);
      continue;
    }
    // Set only after the environment check, so a system that failed it, or had nothing unfinished,
    // is looked at again on the next call.
    launcher->submitted_jobs_restarted = true;
    for (auto& [job_id, record] : jobs.items()) {
      if (!unfinished(record)) continue;
      utils.info(fmt::format("Attempting to restart job {} on {}.", job_id, system));
      if (!launcher->job_status().has_job(job_id)) launcher->job_status().set_job(job_id, SystemLauncher::_job_status_dict());
      // The const lookup needs the key to exist; unfinished() guarantees it, being true only for
      // an object whose "apps" array has entries.
      launcher->start_launch_thread(job_id, record["apps"]);
    }
  }
}

}  // namespace vantrel::launcher
