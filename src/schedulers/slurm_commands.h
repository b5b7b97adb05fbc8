#pragma once
// The Slurm adapter's command and job script texts. Pure functions: the
// values they receive from requests are quoted here, once, for the inner
// bash that runs them.
#include <optional>
#include <string>
#include <vector>

namespace vantrel::schedulers::slurm {

struct WallTime {
  std::string walltime;  // "<h>:00:00"
  long sleep_seconds;    // h × 3600 − 5
};

// Nothing when `hours` is not a whole number.
std::optional<WallTime> wall_time(const std::string& hours);

struct ScriptOptions {
  std::string launch_file;
  std::string bashrc_path;
  std::string projects_home;
  long sleep_seconds = 0;
  bool job_cleanup = false;  // the system is JOB_CLEANUP_SYSTEM
};

// The job script's lines: it holds the nodes for the wall time and writes
// the job's Slurm variables, PBS_JOBID and PBS_NODES to the environment file.
std::vector<std::string> job_script(const ScriptOptions& options);

// The partition: "standard" for nothing, "" or "default".
std::string partition(const std::optional<std::string>& queue);

// The node definition's batch options with "${num_nodes}" and
// "${partition}" filled in; nothing when either placeholder is missing.
std::optional<std::string> batch_options(const std::string& batch_opts, const std::string& num_nodes,
                                         const std::string& partition);

// "-A <account>", or "" for an empty account or "n/a", "none", "no".
std::string account_option(const std::string& account);

std::string sbatch_command(const std::string& sbatch, const std::string& batch_options,
                           const std::string& walltime, const std::string& account_option,
                           const std::string& launch_file);
std::string squeue_command(const std::string& squeue, const std::string& user);
// The columns squeue_command asks for.
std::string squeue_format();
std::string scontrol_command(const std::string& scontrol, const std::string& job_id);
// One query for the features of all the nodes given (a comma list).
std::string scontrol_nodes_command(const std::string& scontrol, const std::vector<std::string>& nodes);
std::string scancel_command(const std::string& scancel, const std::string& job_id);

}  // namespace vantrel::schedulers::slurm
