// LSF's answers as a login host returns them.
#include "fuzz_support.h"
#include "schedulers/lsf_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantrel::schedulers::lsf;
  const std::string text = vantrel::fuzz::as_text(data, size);
  auto decoded = decode_bjobs(text);
  parse_bjobs_records(decoded.records);
  vantrel::schedulers::Notes notes;
  exec_hosts(text, notes);
  time_left_minutes(text);
  run_time_minutes(text);
  bsub_job_id(text);
  bsub_queue(text);
  return 0;
}
