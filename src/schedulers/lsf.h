#pragma once
#include "schedulers/adapter_base.h"

namespace vantrel::schedulers {

// LSF: bsub with a job script, bjobs in its JSON mode, bkill. The listing
// returns every job bjobs shows for the user; the filter has no effect.
class LSF : public AdapterBase {
 public:
  LSF(comms::RemoteCommunicator& channel, const SchedulerSettings& settings);

  static const StateTable& states();

  Submission submit_job(const std::string& user, const std::string& account, const std::string& hours,
                        const std::string& node_type, const std::string& num_nodes,
                        const std::optional<std::string>& queue = std::nullopt) override;
  JobListing list_jobs(const std::string& user, const std::string& job_filter) override;
  ExecNodes get_exec_host_and_exec_vnode(const std::string& user, const std::string& job_id) override;
  // Several jobs in one bjobs question.
  std::map<std::string, ExecNodes> exec_nodes_of(const std::string& user, const std::vector<std::string>& job_ids,
                                                 const JobListing& listing) override;

 protected:
  bool cancel(const std::string& user, const std::string& job_id) override;
};

}  // namespace vantrel::schedulers
