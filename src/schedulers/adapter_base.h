#pragma once
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "comms/remote_communicator.h"
#include "schedulers/scheduler.h"

namespace vantrel::logs { class Logger; }

namespace vantrel::schedulers {

// State code -> state name, one table per scheduler.
using StateTable = std::map<std::string, std::string>;

// What the three adapters share: the system's channel (commands on its
// login hosts, its part of the jobs cache, its log), which is all an adapter
// needs of the launcher that owns it, the first login host, the state table, the purge after a
// listing and the common part of delete_job. Holds no state of its own
// beyond references fixed at construction; safe for concurrent use.
class AdapterBase : public Scheduler {
 public:
  AdapterBase(comms::RemoteCommunicator& channel, const SchedulerSettings& settings,
              const StateTable& job_states, std::string listing_tool);

  std::optional<bool> delete_job(const std::string& user, const std::string& job_id) override;

  const std::string& system_name() const { return system_name_; }
  const Json& hpc_data() const { return hpc_data_; }
  // Always 0: every adapter command starts at the first login host; the
  // channel moves on within a call when that host fails.
  int dns_index() const { return dns_index_; }
  std::string login_host() const;
  comms::RemoteCommunicator& channel();
  logs::Logger& log() const { return log_; }
  // The state name of a code, "Unknown State" for codes not in the table.
  std::string state_name(const std::string& code) const;

 protected:
  comms::CommandOutcome run(const std::string& user, const std::string& args, const std::string& job_id);

  // Runs a submission (qsub, sbatch, bsub) so that one request submits at
  // most one job: after a time-out or a connection that dropped, the job
  // may exist, so no other login host is asked. Only a login host that
  // could not be reached at all makes way for the next one.
  comms::CommandOutcome run_submission(const std::string& user, const std::string& args);

  // This system's cached records (job ID -> record), read from the file
  // once, for look-ups that do not grow with the number of jobs.
  using CachedJobs = std::unordered_map<std::string, Json>;
  CachedJobs cached_jobs();

  // After a successful listing: every cached job the scheduler did not
  // list (login-node jobs aside) leaves the cache, in one transaction.
  void purge(const std::string& user, const CachedJobs& cached, const std::set<std::string>& listed);

  // A cached record that delete_job treats as if the job were not cached.
  virtual bool counts_as_gone(const Json& record) const;
  // Runs the scheduler's cancel command; true when the job leaves the cache.
  virtual bool cancel(const std::string& user, const std::string& job_id) = 0;

  // The failure of a submission that succeeded by its exit status but
  // printed no job ID: logged, and the output shown in the reason (made
  // safe), since nothing else in it can be taken for a job.
  Submission no_job_id_in(const comms::CommandOutcome& result, const std::string& tool);

  Json fresh_record() const;
  const SchedulerSettings& settings() const { return settings_; }

  comms::RemoteCommunicator& channel_;  // the launcher's channel, cache and log

 private:
  const SchedulerSettings& settings_;
  const std::string system_name_;  // Constant after construction
  const Json& hpc_data_;           // the launcher's record, constant
  logs::Logger& log_;
  const int dns_index_ = 0;
  const StateTable& job_states_;
  const std::string listing_tool_;  // named in the purge message
};

// Puts a job script on the remote side: the texts of `content`, joined,
// copied to `launch_file` on the adapter's login host through a private
// temporary file, then made executable. Results are not examined: a failed
// copy shows up later as a failed submission or a missing environment file.
void launch_file_setup(AdapterBase& adapter, const std::string& user, const std::string& launch_file,
                       const std::vector<std::string>& content);

}  // namespace vantrel::schedulers
