#pragma once
// Readers of LSF's output: bjobs records in its JSON mode, bsub's answer.
// Pure functions; what should be logged comes back as notes.
#include <optional>
#include <string>
#include <vector>

#include "platform/json_file.h"
#include "schedulers/scheduler_helpers.h"

namespace vantrel::schedulers::lsf {

using platform::Json;

// The RECORDS of `bjobs ... -json` output. `decoded` is false for output
// that is not JSON; `records` is empty when there are none.
struct BjobsOutput {
  bool decoded = false;
  std::string decode_error;
  std::vector<Json> records;
};
BjobsOutput decode_bjobs(const std::string& output);

struct BjobsRow {
  std::string job_id;
  std::string stat;
  std::string queue;
  Json minutes_running;  // whole minutes, or "--"
  Json minutes_left;     // whole minutes, or "--"
};

struct BjobsListing {
  std::vector<BjobsRow> rows;
  Notes notes;
};
// A record without a JOBID that is a job ID (is_job_id) is skipped with
// a note.
BjobsListing parse_bjobs_records(const std::vector<Json>& records);

// "0:51 L" -> 51; nothing for a value that is not "h:m" before its blank.
std::optional<long> time_left_minutes(const std::string& value);
// "525 second(s)" -> 9: seconds to whole minutes, halves to the even neighbour.
std::optional<long> run_time_minutes(const std::string& value);

// "40*inf010:40*inf019" -> inf010, inf019; other parts are noted and skipped.
std::vector<std::string> exec_hosts(const std::string& exec_host, Notes& notes);

// The number in "Job <n>" at the very start of bsub's answer, when it is a
// job ID (is_job_id: not over 64 digits).
std::optional<std::string> bsub_job_id(const std::string& output);
// The queue in "... is submitted to queue <q>.".
std::optional<std::string> bsub_queue(const std::string& output);

}  // namespace vantrel::schedulers::lsf
