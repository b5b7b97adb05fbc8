#pragma once
#include "schedulers/adapter_base.h"
#include "schedulers/pbs_parse.h"

namespace vantrel::schedulers {

// PBS Pro: qsub with a job script (or a bare node selection on gateway
// systems), qstat -u, qstat -f (with addresses on Cray systems), qdel.
class Pbs : public AdapterBase {
 public:
  Pbs(comms::RemoteCommunicator& channel, const SchedulerSettings& settings);

  static const StateTable& states();

  Submission submit_job(const std::string& user, const std::string& account, const std::string& hours,
                        const std::string& node_type, const std::string& num_nodes,
                        const std::optional<std::string>& queue = std::nullopt) override;
  JobListing list_jobs(const std::string& user, const std::string& job_filter) override;
  ExecNodes get_exec_host_and_exec_vnode(const std::string& user, const std::string& pbs_id) override;
  // One `qstat -f` for every job the listing shows no nodes of; the Cray
  // and vnode-host rules then apply to each job as when asked alone.
  std::map<std::string, ExecNodes> exec_nodes_of(const std::string& user, const std::vector<std::string>& job_ids,
                                                 const JobListing& listing) override;

  // "standard" when jobs are queued in HIE right now, else "HIE".
  std::string _smart_default_queue(const std::string& user);

 protected:
  bool counts_as_gone(const Json& record) const override;
  bool cancel(const std::string& user, const std::string& job_id) override;

 private:
  bool gateway() const;
  void keep_own_jobs(Json& jobs, const CachedJobs& cached);
  ExecNodes nodes_of(const std::string& user, const std::string& pbs_id, const pbs::FullStatus& status);
  void replace_with_addresses(const std::string& pbs_id, const std::string& user, bool vnode_hosts,
                              ExecNodes& nodes);
};

}  // namespace vantrel::schedulers
