#pragma once
#include "schedulers/adapter_base.h"

namespace vantrel::schedulers {

// Slurm: sbatch with a job script, squeue -u, scontrol show job, scancel.
class Slurm : public AdapterBase {
 public:
  Slurm(comms::RemoteCommunicator& channel, const SchedulerSettings& settings);

  static const StateTable& states();

  Submission submit_job(const std::string& user, const std::string& account, const std::string& hours,
                        const std::string& node_type, const std::string& num_nodes,
                        const std::optional<std::string>& queue = std::nullopt) override;
  JobListing list_jobs(const std::string& user, const std::string& job_filter) override;
  ExecNodes get_exec_host_and_exec_vnode(const std::string& user, const std::string& job_id) override;

 protected:
  bool cancel(const std::string& user, const std::string& job_id) override;

 private:
  Json listing_entry(const std::string& job_id, const std::string& state, long minutes_running,
                     const std::string& queue, const CachedJobs& cached, bool* keep);
  static ExecNodes nodes_of(const std::string& node_list);
};

}  // namespace vantrel::schedulers
