#pragma once
// What Vantrel learns about a cluster in one login-shell command when the
// user adds it: the home folder, which commands the login shell finds, and
// what the scheduler commands it finds say about queues, nodes and
// accounts. The script and the reading of its answer are pure, so the
// answer's every odd form is tested without a cluster.
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::onboard {

// The commands the probe looks for: the schedulers', and the programs that
// the packaged applications start.
const std::vector<std::string>& probed_commands();

// The shell text of the probe, for a login shell on the cluster. Each
// scheduler query runs only when its command is there, under a time limit.
std::string probe_script();

// One query's answer: its lines and its exit status (-1: not run).
struct QueryAnswer {
  std::vector<std::string> lines;
  int rc = -1;
  bool ran() const { return rc != -1; }
};

struct ProbeReport {
  bool complete = false;   // the answer ended with the probe's end line
  std::string home;        // the remote $HOME
  std::string user;        // the remote login name
  std::map<std::string, std::string> commands;  // command -> where it is
  std::map<std::string, QueryAnswer> queries;   // "sinfo", "sacctmgr", "qstat-Q", "bqueues", "pbsnodes"
  bool has(const std::string& command) const { return commands.contains(command); }
  const QueryAnswer& query(const std::string& name) const;
};

// Reads the probe's output; lines it does not know are ignored, and at
// most 20,000 lines are read.
ProbeReport read_probe_output(std::string_view output);

}  // namespace vantrel::onboard
