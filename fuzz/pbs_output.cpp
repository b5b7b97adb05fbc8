// PBS's answers as a login host returns them.
#include "fuzz_support.h"
#include "schedulers/pbs_parse.h"

// Hands one text to each PBS reader and judges the job IDs that come out of qstat rows and qsub's
// answer. The other calls only have to return.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantrel::schedulers::pbs;
  const std::string text = vantrel::fuzz::as_text(data, size);
  for (const auto& row : parse_qstat_u(text).rows)
    if (!vantrel::schedulers::is_job_id(row.job_id)) vantrel::fuzz::property_broken("a qstat row without a job ID");
  if (auto id = qsub_job_id(text); id && !vantrel::schedulers::is_job_id(*id))
    vantrel::fuzz::property_broken("qsub's answer gave something else than a job ID");
  parse_qstat_f(text);
  queued_in_hie(text);
  auto lines = vantrel::fuzz::split_on(text, '\n');
  // The names come from the same text they are then looked up in, so a lookup has a chance to hit.
  addresses_of(cray_vnode_names(lines), text);
  for (const auto& line : lines) vnode_type(line);
  return 0;
}
