// LSF's answers as a login host returns them.
#include "fuzz_support.h"
#include "schedulers/lsf_parse.h"

// Hands one text to each LSF reader, whichever command it was meant for. Job IDs are the judged
// results, both from bjobs records and from bsub's answer; the other calls only have to return.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantrel::schedulers::lsf;
  const std::string text = vantrel::fuzz::as_text(data, size);
  auto decoded = decode_bjobs(text);
  for (const auto& row : parse_bjobs_records(decoded.records).rows)
    if (!vantrel::schedulers::is_job_id(row.job_id)) vantrel::fuzz::property_broken("a bjobs record without a job ID");
  vantrel::schedulers::Notes notes;
  exec_hosts(text, notes);
  time_left_minutes(text);
  run_time_minutes(text);
  // Finding no ID is a valid outcome, so only an ID that was given is judged.
  if (auto id = bsub_job_id(text); id && !vantrel::schedulers::is_job_id(*id))
    vantrel::fuzz::property_broken("bsub's answer gave something else than a job ID");
  bsub_queue(text);
  return 0;
}
