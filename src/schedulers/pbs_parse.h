#pragma once
// Readers of PBS Pro's text output. Pure functions; what should be logged
// comes back as notes.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "schedulers/scheduler_helpers.h"

namespace vantrel::schedulers::pbs {

struct QstatRow {
  std::string job_id;      // up to the first "."
  std::string state_code;  // field 9
  std::string queue;       // field 2
  long minutes_allowed = 0;
  long minutes_running = 0;
  std::string line;
};

struct QstatListing {
  std::vector<QstatRow> rows;
  Notes notes;
};

// `qstat -u` lines: fields 0 job ID, 2 queue, 8 requested "hh:mm", 9 state,
// 10 elapsed. PBS's heading lines are passed over quietly; any other line
// that does not parse, or whose first field holds no job ID (is_job_id), is
// skipped with a warning note.
QstatListing parse_qstat_u(const std::string& output);

// What `qstat -f` tells about a job's nodes.
struct FullStatus {
  std::vector<std::string> exec_host;   // host names, first-seen order
  std::vector<std::string> exec_vnode;  // vnode names, first-seen order
  std::vector<std::string> exec_vnode_types;
  Notes notes;
};
FullStatus parse_qstat_f(const std::string& output);

// `qstat -f` of several jobs: one record per job, each starting with a
// "Job Id: <id>" line, blank lines between them. The records by short job
// ID (up to the first "."); text before the first record is ignored. A job
// PBS printed twice keeps its first record.
std::map<std::string, FullStatus> parse_qstat_f_records(const std::string& output);

// The value of an attribute joined with the continuation lines `qstat -f`
// folds long values onto: lines up to the next "name = value" line.
std::string cat_text(const std::string& text, const std::vector<std::string>& lines, size_t index);

// A vnode's type from its part of exec_vnode: "cpu", "bigmem", "gpu" or
// "gpu-<n>".
std::string vnode_type(const std::string& part);

// Cray vnode names: "x1000c0s0b0n0_7" becomes "nid00007"; others stay.
// Duplicates are removed.
std::vector<std::string> cray_vnode_names(const std::vector<std::string>& vnodes);

// Each name replaced by the first field of the first hosts-file line that
// contains it; names without a line stay.
std::vector<std::string> addresses_of(const std::vector<std::string>& names, const std::string& hosts_text);

// Elements in their first-seen order without duplicates.
std::vector<std::string> _f7(const std::vector<std::string>& seq);

// The job ID qsub printed on its last line ("96.pbs01"); nothing when
// that line is not a job ID (is_job_id).
std::optional<std::string> qsub_job_id(const std::string& output);

// Lines of plain `qstat` output showing a job queued in HIE.
long queued_in_hie(const std::string& qstat_output);

}  // namespace vantrel::schedulers::pbs
