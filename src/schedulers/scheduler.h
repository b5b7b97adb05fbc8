#pragma once
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/json_file.h"

namespace vantrel::launcher { class SystemLauncher; }

namespace vantrel::schedulers {

using host::Json;

// What submit_job gives: the scheduler's job ID as printed (empty on
// failure) and the reason when there is none.
struct Submission {
  std::string job_id;
  std::string error;
};

// The job's hosts, what tunnels address, and each vnode's node type.
struct ExecNodes {
  std::vector<std::string> exec_host;
  std::vector<std::string> exec_vnode;
  std::vector<std::string> exec_vnode_types;
};

// One batch scheduler behind the contract the launch engine uses. Each
// adapter runs its commands over ssh on the system's first login host,
// parses their text, and keeps the jobs cache in step with the scheduler.
// Operations run on several threads at once and hold no lock of their own.
class Scheduler {
 public:
  virtual ~Scheduler() = default;

  // `queue` nothing or "default" lets the adapter choose.
  virtual Submission submit_job(const std::string& user, const std::string& account, const std::string& hours,
                                const std::string& node_type, const std::string& num_nodes,
                                const std::optional<std::string>& queue = std::nullopt) = 0;

  // Job ID -> listing entry ("state", "exec_host", "exec_vnode",
  // "minutes_running", "minutes_left", "queue") for the user's jobs whose
  // listing line holds `job_filter` or that are cached. After a successful
  // listing, cached jobs the scheduler no longer lists leave the cache.
  virtual Json get_jobs(const std::string& user, const std::string& job_filter = "Vantrel") = 0;

  virtual ExecNodes get_exec_host_and_exec_vnode(const std::string& user, const std::string& job_id) = 0;

  // True, or nothing when `user` is empty. Ends the job and removes it
  // from the cache (a job whose cancellation failed stays cached).
  virtual std::optional<bool> delete_job(const std::string& user, const std::string& job_id) = 0;
};

// The adapter the system record names ("PBS", "Slurm", "LSF"); nothing
// (and a critical log) for anything else.
std::unique_ptr<Scheduler> make_scheduler(launcher::SystemLauncher& launcher);

}  // namespace vantrel::schedulers
