#pragma once
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/json_file.h"

namespace vantrel::comms {
class RemoteCommunicator;
}  // namespace vantrel::comms

namespace vantrel::schedulers {

using platform::Json;

// The name every submission gives its job; listings look for it.
inline constexpr const char* kJobName = "Vantrel";

// What submit_job gives: the scheduler's job ID as printed (empty on
// failure) and the reason when there is none, and the job's first record
// as the submission knows it (queue, walltime, node count; null on
// failure). The adapter writes no record: the caller stores it.
struct Submission {
  std::string job_id;
  std::string error;
  Json record;
};

// The job's hosts, what tunnels address, and each vnode's node type.
struct ExecNodes {
  std::vector<std::string> exec_host;
  std::vector<std::string> exec_vnode;
  std::vector<std::string> exec_vnode_types;
};

// One listing of the user's jobs. `listed` is false when the scheduler
// could not be asked or its answer could not be read: `jobs` then holds
// whatever was parsed and nothing was purged from the cache.
struct JobListing {
  Json jobs = Json::object();  // job ID -> listing entry
  bool listed = false;
  std::string error;
  // The nodes of running jobs where the listing itself shows them (Slurm),
  // so a refresh needs no node query for them.
  std::map<std::string, ExecNodes> nodes;
};

// Deployment settings that steer default queues and node naming; an empty
// marker matches nothing. Constant after start-up.
struct SchedulerSettings {
  std::vector<std::string> standard_queue_system_markers;  // STANDARD_QUEUE_SYSTEM_MARKERS
  std::vector<std::string> standard_queue_host_markers;    // STANDARD_QUEUE_HOST_MARKERS
  std::string gpu_queue_host_marker;                       // GPU_QUEUE_HOST_MARKER
  std::string pbs_vnode_hosts_system;                      // PBS_VNODE_HOSTS_SYSTEM
  std::string job_cleanup_system;                          // JOB_CLEANUP_SYSTEM

  // From the deployment settings object; missing keys give empty values.
  static SchedulerSettings from_deployment(const Json& values);
};

// One batch scheduler behind the contract the launch engine uses. Each
// adapter runs its commands over ssh on the system's first login host,
// parses their text, and keeps the jobs cache in step with the scheduler.
// Operations run on several threads at once and hold no lock of their own.
class Scheduler {
 public:
  virtual ~Scheduler() = default;

  // `queue` nothing, "" or "default" lets the adapter choose. On success
  // the job has a fresh cache record ("Queued"). Every failure is a value:
  // no job ID and the reason, which names the value the scheduler would not
  // take when `hours` (or a count the script needs) is not a number for it.
  virtual Submission submit_job(const std::string& user, const std::string& account, const std::string& hours,
                                const std::string& node_type, const std::string& num_nodes,
                                const std::optional<std::string>& queue = std::nullopt) = 0;

  // Job ID -> listing entry ("state", "exec_host", "exec_vnode",
  // "minutes_running", "minutes_left", "queue") for the user's jobs whose
  // listing line holds `job_filter` or that are cached. After a successful
  // listing, cached jobs the scheduler no longer lists leave the cache.
  virtual JobListing list_jobs(const std::string& user, const std::string& job_filter) = 0;
  Json get_jobs(const std::string& user, const std::string& job_filter = kJobName) {
    return list_jobs(user, job_filter).jobs;
  }

  virtual ExecNodes get_exec_host_and_exec_vnode(const std::string& user, const std::string& job_id) = 0;

  // The nodes of jobs that turned running, for one refresh: from the
  // listing where it shows them, the rest asked of the scheduler.
  virtual std::map<std::string, ExecNodes> exec_nodes_of(const std::string& user,
                                                         const std::vector<std::string>& job_ids,
                                                         const JobListing& listing);

  // True, or nothing when `user` is empty. Ends the job and removes it
  // from the cache (a job whose cancellation failed stays cached).
  virtual std::optional<bool> delete_job(const std::string& user, const std::string& job_id) = 0;
};

// The adapter the system record names ("PBS", "Slurm", "LSF"); nothing
// (and a critical log) for anything else. Called while the launcher is
// being built: the adapter keeps the references and calls nothing virtual.
std::unique_ptr<Scheduler> make_scheduler(comms::RemoteCommunicator& channel, const SchedulerSettings& settings);

}  // namespace vantrel::schedulers
