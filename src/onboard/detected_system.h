#pragma once
// What a probe's answer says about a cluster: its scheduler, queues, node
// types, the user's accounts and the programs the packaged applications
// need that are not there. Pure.
#include <map>
#include <string>
#include <vector>

#include "onboard/probe.h"

namespace vantrel::onboard {

struct DetectedQueue {
  std::string name;
  int max_walltime_minutes = 0;  // 0: the scheduler gave no limit
  bool is_default = false;
  bool operator==(const DetectedQueue&) const = default;
};

struct NodeType {
  std::string name;        // "cpu", "gpu"
  std::string batch_opts;  // the scheduler options, with ${num_nodes} (and ${partition} on Slurm)
  bool operator==(const NodeType&) const = default;
};

struct DetectedSystem {
  std::string scheduler;  // "Slurm", "PBS", "LSF"; "" when none answers
  std::string error;      // why no scheduler could be used, when scheduler is ""
  std::vector<DetectedQueue> queues;
  std::vector<NodeType> node_types;
  std::vector<std::string> accounts;  // empty: the scheduler does not say
  // Launch script of a packaged application -> the programs it needs that
  // the login shell does not find.
  std::map<std::string, std::vector<std::string>> missing_programs;
};

DetectedSystem detect_system(const ProbeReport& report, const std::string& host);

// The readers of the scheduler answers, for the tests and the fuzzer.
std::vector<DetectedQueue> slurm_partitions(const std::vector<std::string>& sinfo_lines);
std::vector<NodeType> slurm_node_types(const std::vector<std::string>& sinfo_lines);
std::vector<DetectedQueue> pbs_queues(const std::vector<std::string>& qstat_q_lines);
bool pbs_has_gpus(const std::vector<std::string>& pbsnodes_lines);
std::vector<DetectedQueue> lsf_queues(const std::vector<std::string>& bqueues_lines);
// Slurm's time limit text ("7-00:00:00", "1:00:00", "30", "infinite") in
// minutes; 0 for no limit or a text it cannot read.
int slurm_minutes(const std::string& text);

}  // namespace vantrel::onboard
