#pragma once
// The PBS adapter's command and job script texts. Pure functions; values
// from requests are quoted here, once, for the inner bash that runs them.
#include <optional>
#include <string>
#include <vector>

#include "platform/json_file.h"

namespace vantrel::schedulers {
struct SchedulerSettings;
}

namespace vantrel::schedulers::pbs {

using platform::Json;

struct WallTime {
  std::string walltime;  // "00:30:00" for "0.5", else "<h>:00:00"
  long sleep_seconds;    // 1795, or h × 3600 − 5
};

// Nothing when `hours` is neither "0.5" nor a whole number.
std::optional<WallTime> wall_time(const std::string& hours);

// Cray jobs run their sleepers through ccmrun: "cray" 1, or 2 for every
// node type but "gpu".
bool is_cray_job(const Json& hpc_data, const std::string& node_type);

// The node selection of a gateway system (no job script).
std::string gateway_selection(const std::string& node_type, const std::string& num_nodes);

// The batch options with every "${num_nodes}" filled in; nothing when the
// placeholder is missing.
std::optional<std::string> selection(const std::string& batch_opts, const std::string& num_nodes);

struct ScriptOptions {
  std::string launch_file;
  std::string bashrc_path;
  long sleep_seconds = 0;
  bool cray = false;
  long num_nodes = 1;  // one sleeper per node in a Cray job
};
std::vector<std::string> job_script(const ScriptOptions& options);

// The queue for a request that names none (nothing, "") or "default",
// before the smart check; `smart_check` tells whether the smart default
// queue decides between "HIE" and "standard".
struct QueueChoice {
  std::string queue;
  bool smart_check = false;
};
QueueChoice default_queue(const std::optional<std::string>& requested, const std::string& num_nodes,
                          const std::string& node_type, const std::string& login_host,
                          const std::string& system_name, const SchedulerSettings& settings);

struct QsubOptions {
  std::string qsub;
  std::string account_option;  // "-A <account>" or ""
  std::string queue;
  std::string srd_option;      // "-l srd=vnc" or ""
  std::string ccm_option;      // "-l ccm=1" or ""
  std::string selection;
  std::string walltime;
  std::string launch_file;     // "" on gateway systems
};
std::string qsub_command(const QsubOptions& options);

// "-A <account>" when the account is not empty and the record requires one.
std::string account_option(const std::string& account, const Json& hpc_data);

std::string qstat_listing_command(const std::string& qstat, const std::string& user, bool gateway);
std::string qstat_full_command(const std::string& qstat, const std::string& job_id);
// One `qstat -f` for several jobs: PBS prints one record per job.
std::string qstat_full_command(const std::string& qstat, const std::vector<std::string>& job_ids);
std::string qdel_command(const std::string& qdel, const std::string& job_id);
std::string etc_hosts_command(const std::string& projects_home);
std::string node_hosts_command(const std::string& first_exec_host);

}  // namespace vantrel::schedulers::pbs
