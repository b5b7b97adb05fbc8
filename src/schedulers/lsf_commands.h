#pragma once
// The LSF adapter's command and job script texts. Pure functions; values
// from requests are quoted here, once, for the inner bash that runs them.
#include <optional>
#include <string>
#include <vector>

#include "platform/json_file.h"

namespace vantrel::schedulers::lsf {

using platform::Json;

struct WallTime {
  long minutes;          // -W takes minutes
  long sleep_seconds;    // h × 3600
  std::string walltime;  // "<hours>:00:00", the request's text unchanged
};

// Nothing when `hours` is not a whole number.
std::optional<WallTime> wall_time(const std::string& hours);

// The slot count per node: the digits after the last "${num_nodes}*".
std::optional<long> slots_per_node(const std::string& batch_opts);

// Every "${num_nodes}*<slots>" replaced by the slot total.
std::string with_slot_total(const std::string& batch_opts, long total);

// "default" becomes "HIE" when the record has a queue of that name; ""
// and nothing mean the scheduler's own default queue (no -q option).
std::optional<std::string> queue_for(const std::optional<std::string>& requested, const Json& hpc_data);

struct ScriptOptions {
  std::string launch_file;
  std::string bashrc_path;
  long sleep_seconds = 0;
};
std::vector<std::string> job_script(const ScriptOptions& options);

struct BsubOptions {
  std::string bsub;
  std::string batch_options;
  long minutes = 0;
  std::optional<std::string> queue;
  std::string account;
  std::string launch_file;
};
std::string bsub_command(const BsubOptions& options);

std::string bjobs_listing_command(const std::string& bjobs, const std::string& user);
std::string bjobs_exec_host_command(const std::string& bjobs, const std::string& job_id);
// The hosts of several jobs in one question; records carry JOBID.
std::string bjobs_exec_hosts_command(const std::string& bjobs, const std::vector<std::string>& job_ids);
std::string bkill_command(const std::string& bkill, const std::string& job_id);

}  // namespace vantrel::schedulers::lsf
