#pragma once
// The jobs cache refresh: this system's part of the jobs cache brought up
// to date with what the scheduler lists.
#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "comms/remote_communicator.h"
#include "launcher/launcher_context.h"
#include "launcher/remote_account.h"
#include "schedulers/scheduler.h"

namespace vantrel::launcher {

class JobsRefresh {
 public:
  // `scheduler` may be null (a system whose scheduler Vantrel does not
  // know); `running` is the launcher's flag of a refresh under way.
  JobsRefresh(comms::RemoteCommunicator& channel, RemoteAccount& account, schedulers::Scheduler* scheduler,
              std::atomic<bool>& running)
      : channel_(channel), account_(account), scheduler_(scheduler), running_(running) {}

  // Brings this system's part of the jobs cache up to date with the
  // scheduler and returns the listing (job ID -> entry, with the nodes of
  // running jobs), or null when the launcher has no user. A refresh that
  // is skipped (another runs and `force` is false) or whose listing fails
  // returns `old_jobs_cache` when it is not empty, else a copy of the
  // cached records. `job_filter` nothing means the adapter's default.
  // One pass is one listing, at most one node query for the jobs that
  // turned running (none where the listing shows nodes) and one jobs cache
  // transaction, linear in the number of jobs. Throws what the adapter
  // throws while nodes are fetched, after writing what the pass learnt.
  Json update_jobs_cache(const Json& old_jobs_cache, bool force = false,
                         const std::optional<std::string>& job_filter = std::nullopt,
                         bool retry_on_failure = false);

 private:
  // Fills `listing` from the scheduler; returns why it could not.
  std::optional<std::string> list_jobs(const std::string& user_name, const std::optional<std::string>& job_filter,
                                       schedulers::JobListing& listing);
  std::vector<std::string> jobs_needing_nodes(Json& jobs, const Json& old_jobs_cache);
  void write_refresh(const Json& jobs, const std::map<std::string, schedulers::ExecNodes>& nodes);
  static void patch_listed_job(Json& record, const Json& entry, bool nodes_fetched);

  comms::RemoteCommunicator& channel_;
  RemoteAccount& account_;
  schedulers::Scheduler* const scheduler_;
  std::atomic<bool>& running_;
};

}  // namespace vantrel::launcher
