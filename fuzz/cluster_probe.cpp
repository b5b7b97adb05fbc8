// What a cluster answers when the user adds it: the probe's output, the
// scheduler listings inside it, and the user's ssh configuration.
// Property: every host read from an ssh configuration is a name the user
// may add a system by (it reaches ssh's command line as one word).
#include "fuzz_support.h"
#include "onboard/detected_system.h"
#include "onboard/probe.h"
#include "onboard/ssh_config_hosts.h"
#include "onboard/plain_names.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantrel::onboard;
  const std::string text = vantrel::fuzz::as_text(data, size);
  const ProbeReport report = read_probe_output(text);
  detect_system(report, "host");
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  slurm_partitions(lines);
  slurm_node_types(lines);
  pbs_queues(lines);
  pbs_has_gpus(lines);
  lsf_queues(lines);
  slurm_minutes(text);
  for (const std::string& host : read_ssh_config_text(text).hosts)
    if (!is_plain_host_name(host)) vantrel::fuzz::property_broken("an ssh configuration host that is no plain host name");
  return 0;
}
