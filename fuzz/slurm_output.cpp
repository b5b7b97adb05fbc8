// Slurm's answers as a login host returns them.
#include "fuzz_support.h"
#include "schedulers/slurm_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantrel::schedulers::slurm;
  const std::string text = vantrel::fuzz::as_text(data, size);
  for (const auto& row : parse_squeue(text).rows) start_time_as_utc(row.start_time);
  start_time_as_utc(text);
  sbatch_job_id(text);
  auto nodes = parse_scontrol_nodes(text);
  if (nodes.node_list) expand_node_list(*nodes.node_list);
  expand_node_list(text);
  for (const auto& [node, features] : parse_scontrol_node_features(text)) node_type_of(features, {"cpu", node});
  if (auto minutes = minutes_of_time(text)) minutes_left(text, *minutes);
  return 0;
}
