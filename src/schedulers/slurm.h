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
  // The nodes as the base class finds them, with each node's type from
  // its features, read for all the jobs' nodes in one scontrol query.
  std::map<std::string, ExecNodes> exec_nodes_of(const std::string& user, const std::vector<std::string>& job_ids,
                                                 const JobListing& listing) override;

 protected:
  bool cancel(const std::string& user, const std::string& job_id) override;

 private:
  Json listing_entry(const std::string& job_id, const std::string& state, long minutes_running,
                     const std::string& queue, const CachedJobs& cached, bool* keep);
  static ExecNodes nodes_of(const std::string& node_list);
  std::vector<std::string> node_type_names() const;
};

}  // namespace vantrel::schedulers
