// Slurm's answers as a login host returns them.
#include "fuzz_support.h"
#include "schedulers/slurm_parse.h"

// Runs one input through the squeue, sbatch and scontrol readers in turn and reports a job ID that
// is_job_id rejects. The remaining results are dropped, as those calls only have to return.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantrel::schedulers::slurm;
  const std::string text = vantrel::fuzz::as_text(data, size);
  for (const auto& row : parse_squeue(text).rows) {
    if (!vantrel::schedulers::is_job_id(row.job_id)) vantrel::fuzz::property_broken("a squeue row without a job ID");
    start_time_as_utc(row.start_time);
  }
  start_time_as_utc(text);
  if (auto id = sbatch_job_id(text); id && !vantrel::schedulers::is_job_id(*id))
    vantrel::fuzz::property_broken("sbatch's answer gave something else than a job ID");
  auto nodes = parse_scontrol_nodes(text);
  if (nodes.node_list) expand_node_list(*nodes.node_list);
  // The whole text is expanded too, so the expansion is reached without a readable scontrol
  // answer.
  expand_node_list(text);
  for (const auto& [node, features] : parse_scontrol_node_features(text)) node_type_of(features, {"cpu", node});
  if (auto minutes = minutes_of_time(text)) minutes_left(text, *minutes);
  return 0;
}
