#pragma once
// Readers of Slurm's text output. Pure functions; what should be logged
// comes back as notes.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "schedulers/scheduler_helpers.h"

namespace vantrel::schedulers::slurm {

struct SqueueRow {
  std::string job_id;
  std::string queue;       // the partition
  std::string state_code;  // "R", "PD", ...
  long minutes_running = 0;
  std::string line;        // the whole line, for the job filter
  // The NODELIST(REASON) field: the nodes of a running job, "(Reason)" or
  // nothing before it runs.
  std::string node_list;
  // The START_TIME field where the listing has one: the expected start of
  // a pending job ("N/A" when the scheduler has no estimate), the actual
  // start of a running one.
  std::string start_time;
};

struct SqueueListing {
  std::vector<SqueueRow> rows;
  Notes notes;  // lines that were skipped, and why
};

// `squeue -u` output: parsing starts after the heading line (JOBID ...
// NODELIST), or on the second line when there is none. A heading with
// START_TIME before NODELIST(REASON) means the listing of
// squeue_format(); otherwise squeue's default columns. A line whose JOBID
// is not a job ID (is_job_id) is passed over.
SqueueListing parse_squeue(const std::string& output);

// A START_TIME value ("2026-12-16T01:49:27", the site's clock, read as
// the workstation's zone) as ISO-8601 UTC text; "" for "N/A", "Unknown"
// and anything else that is not such a time.
std::string start_time_as_utc(const std::string& start_time);

// Minutes of a TIME value: "d-h:m:s", "h:m:s" or "m:s" (seconds dropped).
std::optional<long> minutes_of_time(const std::string& time);

// Minutes left of a running job from its cached walltime "h:m:s";
// nothing when the walltime does not split into three numbers.
std::optional<long> minutes_left(const std::string& walltime, long minutes_running);

// The job ID sbatch printed on its last line: "Submitted batch job 864",
// or "864" / "864;cluster" with --parsable. Nothing when that line holds
// no job ID (is_job_id).
std::optional<std::string> sbatch_job_id(const std::string& output);

// The values of the last NodeList and BatchHost lines of
// `scontrol show job`; nothing for a missing or empty value.
struct ScontrolNodes {
  std::optional<std::string> node_list;
  std::optional<std::string> batch_host;
};
ScontrolNodes parse_scontrol_nodes(const std::string& output);

// Each node's features from `scontrol show node`: node name -> its active
// features (the available ones when a record shows no active list); a
// node without features ("(null)") has an empty list.
std::map<std::string, std::vector<std::string>> parse_scontrol_node_features(const std::string& output);

// A node's type: the first of its features that names one of the site's
// node types, else its first feature, else "".
std::string node_type_of(const std::vector<std::string>& features, const std::vector<std::string>& known_types);

// The host names of a node list as Slurm writes it: "node[01-02,05]"
// gives node01, node02, node05; several items separated by commas at the
// top level are each expanded; a range keeps the width of its first number.
std::vector<std::string> expand_node_list(const std::string& node_list);

}  // namespace vantrel::schedulers::slurm
