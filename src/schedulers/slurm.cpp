/*
 * Drives Slurm by building command texts, running them in the user's login shell over the remote
 * channel and parsing what they print. Submission first sets up a job script and then passes its
 * path to sbatch; on success it returns a record with the wall time, from which a later listing
 * works out the minutes left. Listing combines squeue's rows with the cached job records, collects
 * the nodes of running jobs and, only when squeue succeeded, purges the cache. Node types need a
 * further scontrol query, made once for the nodes of all jobs together.
 */
#include "schedulers/slurm.h"

#include <fmt/format.h>

#include <ctime>
#include <set>

#include "comms/remote_communicator.h"
#include "logs/logger.h"
#include "schedulers/scheduler_helpers.h"
#include "schedulers/slurm_commands.h"
#include "schedulers/slurm_parse.h"

namespace vantrel::schedulers {

// The keys are the short codes squeue prints in its ST column. The listing code compares the names
// with "RUNNING" and "PENDING", so these two spellings cannot change alone. Being static, the
// function can be called by the constructor while the base class is not yet built.
const StateTable& Slurm::states() {
  static const StateTable table = {
      {"CA", "CANCELLED"}, {"CD", "COMPLETED"}, {"CF", "CONFIGURING"}, {"CG", "COMPLETING"},
      {"F", "FAILED"},     {"NF", "NODE_FAIL"}, {"PD", "PENDING"},     {"PR", "PREEMPTED"},
      {"R", "RUNNING"},    {"S", "SUSPENDED"},  {"TO", "TIMEOUT"},
  };
  return table;
}

Slurm::Slurm(comms::RemoteCommunicator& channel, const SchedulerSettings& settings)
    : AdapterBase(channel, settings, states(), "qstat") {}

Submission Slurm::submit_job(const std::string& user, const std::string& account, const std::string& hours,
                             const std::string& node_type, const std::string& num_nodes,
                             const std::optional<std::string>& queue) {
  // Checked before anything else, so that bad input causes no remote work.
  const std::optional<slurm::WallTime> time = slurm::wall_time(hours);
  if (!time) return {"", fmt::format("hours must be a whole number, not '{}'", hours)};
  const std::string launch_file = launch_file_path(unique_launch_seconds());
  // The members are filled by position: launch file, bashrc path, projects home, sleep time,
  // cleanup flag.
  slurm::ScriptOptions script{launch_file, hpc_data().value("bashrc_path", ""), hpc_data().value("projects_home", ""),
                              time->sleep_seconds, system_name() == settings().job_cleanup_system};
  // This has to come before sbatch, which reads the script from the path named in its command.
  launch_file_setup(*this, user, launch_file, {script_text(slurm::job_script(script))});

  const std::string partition = slurm::partition(queue);
  auto node = node_definition(node_type, hpc_data());
  if (!node) {
    std::string message = fmt::format("Node definition not found for '{}'. Please update systems.json file!", node_type);
    log().critical(message, Json{{"system", system_name()}, {"node_type", node_type}});
    return {"", message};
  }
  // The value is first read as Json to learn its type, because asking for text directly fails on
  // another type. Missing or non-text options become "", which holds neither placeholder and so
  // ends in the error below.
  auto options = slurm::batch_options(node->value("batch_opts", Json("")).is_string() ? node->value("batch_opts", "") : "",
                                      num_nodes, partition);
  if (!options) {
    std::string message =
        "Cannot modify batch_opts since 'num_nodes' or 'partition' replacement string was NOT found. Please update "
        "systems.json file!";
    log().critical(message, Json{{"system", system_name()}, {"node_type", node_type}});
    return {"", message};
  }
  const std::string command = slurm::sbatch_command(command_path(hpc_data(), "sbatch"), *options, time->walltime,
                                                    slurm::account_option(account), launch_file);
  comms::CommandOutcome result = run_submission(user, login_shell_command(command));
  // A failed sbatch has no job, whatever its output holds.
  if (result.rc != 0) return {"", result.err.empty() ? result.out : result.err, Json()};
  const std::optional<std::string> job_id = slurm::sbatch_job_id(result.out);
  if (!job_id) return no_job_id_in(result, "sbatch");
  // The error output goes along with a successful submission too, so that warnings from sbatch are
  // not lost. The record stores the partition actually used, such as "standard" when no queue was
  // given.
  return {*job_id, result.err, submitted_job_record(fresh_record(), partition, node_type, num_nodes, time->walltime)};
}

// Builds the listing's entry for one job. `keep` is set to false only for a running job whose
// cached wall time cannot be read; the caller then leaves the job out of the listing.
Json Slurm::listing_entry(const std::string& job_id, const std::string& state, long minutes_running,
                          const std::string& queue, const CachedJobs& cached, bool* keep) {
  // The value shown for jobs that are not running and for running jobs without a cached wall time.
  Json left = "--";
  *keep = true;
  if (state == "RUNNING") {
    auto found = cached.find(job_id);
    // The cache may have no record for the job, or one that is not an object; both lead to an
    // empty wall time and the default value.
    Json walltime = found != cached.end() && found->second.is_object() ? found->second.value("walltime", Json(""))
                                                                        : Json("");
    if (walltime.is_string() && !walltime.get<std::string>().empty()) {
      // With a wall time of "2:00:00" and 45 minutes running, 75 minutes are left.
      auto minutes = slurm::minutes_left(walltime.get<std::string>(), minutes_running);
      if (!minutes) {
        log().warning(fmt::format("Could not calc minutes left for job '{}': walltime '{}' is not h:m:s", job_id,
                                  walltime.get<std::string>()),
                      Json{{"job_id", job_id}, {"system", system_name()}, {"walltime", walltime}});
        *keep = false;
      } else {
        left = *minutes;
      }
    } else {
      log().warning(fmt::format("No job info for '{}'. Setting default min_left value.", job_id),
                    Json{{"job_id", job_id}, {"system", system_name()}});
    }
  }
  Json entry = Json::object();
  entry["state"] = state;
  // Both host lists stay empty here; list_jobs puts a running job's nodes into listing.nodes
  // instead.
  entry["exec_host"] = Json::array();
  entry["exec_vnode"] = Json::array();
  entry["minutes_running"] = minutes_running;
  entry["minutes_left"] = left;
  entry["queue"] = queue;
  return entry;
}

JobListing Slurm::list_jobs(const std::string& user, const std::string& job_filter) {
  // Read before asking: a job submitted while squeue runs is not purged.
  const CachedJobs cached = cached_jobs();
  const std::string command = slurm::squeue_command(command_path(hpc_data(), "squeue"), user);
  comms::CommandOutcome result = run(user, login_shell_command(command), "system");
  slurm::SqueueListing parsed = slurm::parse_squeue(result.out);
  // The parser has no logger, so the lines it could not use are reported here.
  log_notes(log(), parsed.notes);

  JobListing listing;
  std::set<std::string> listed;
  // squeue cuts job names to 8 characters, so a longer filter could never match: "Simulation" has
  // to be searched as "Simulati".
  const std::string filter = job_filter.substr(0, 8);  // the width of squeue's NAME column
  for (const auto& row : parsed.rows) {
    // Recorded before the filter and before `keep` is looked at, so that purge sees a job that is
    // merely hidden as still listed. The flag also tells whether this ID is new.
    const bool first_line_of_job = listed.insert(row.job_id).second;
    // The filter is searched in the whole line, not just in the name column. A job in the cache is
    // kept whether or not it matches.
    if (row.line.find(filter) == std::string::npos && !cached.contains(row.job_id)) continue;
    bool keep = true;
    const std::string state = state_name(row.state_code);
    Json entry = listing_entry(row.job_id, state, row.minutes_running, row.queue, cached, &keep);
    if (!keep) continue;
    // Only a job that waits has an expected start; a running one's is past.
    entry["estimated_start"] = state == "PENDING" ? slurm::start_time_as_utc(row.start_time) : "";
    // Each ID once: a repeated line must not make the search quadratic.
    if (first_line_of_job) comms::append_member(listing.jobs, row.job_id, std::move(entry));
    else listing.jobs[row.job_id] = std::move(entry);
    // In this column squeue prints either node names or a reason in parentheses, such as
    // "(Resources)"; the latter must not be expanded as nodes.
    if (state == "RUNNING" && !row.node_list.empty() && row.node_list.front() != '(')
      listing.nodes[row.job_id] = nodes_of(row.node_list);
  }
  if (result.out.empty() && result.rc != 0)
    log().error(fmt::format("Failed to parse output of '{}': {}", command, result.out),
                Json{{"system", system_name()}, {"command", command}, {"rc", result.rc}});
  listing.listed = result.rc == 0;
  // Purging after a failed squeue would treat its missing rows as finished jobs and drop records
  // of jobs that still exist.
  if (listing.listed) purge(user, cached, listed);
  else listing.error = result.err.empty() ? fmt::format("squeue returned {}", result.rc) : result.err;
  return listing;
}

// squeue shows a running job's nodes; the batch script runs on the first
// node of the allocation, which is what scontrol calls the batch host.
ExecNodes Slurm::nodes_of(const std::string& node_list) {
  ExecNodes nodes;
  nodes.exec_vnode = slurm::expand_node_list(node_list);
  // For "cn[08-10]" the nodes are cn08, cn09 and cn10, and the host is cn08.
  if (!nodes.exec_vnode.empty()) nodes.exec_host = {nodes.exec_vnode.front()};
  return nodes;
}

// Asks scontrol about a single job. The two fields are handled separately: if one is missing, its
// list stays empty and an error is logged, while the other is still returned.
ExecNodes Slurm::get_exec_host_and_exec_vnode(const std::string& user, const std::string& job_id) {
  const std::string command = slurm::scontrol_command(command_path(hpc_data(), "scontrol"), job_id);
  comms::CommandOutcome result = run(user, login_shell_command(command), "system");
  slurm::ScontrolNodes found = slurm::parse_scontrol_nodes(result.out);
  ExecNodes nodes;
  if (found.node_list) nodes.exec_vnode = slurm::expand_node_list(*found.node_list);
  else
    log().error("Could not parse NodeList from scontrol stdout!", Json{{"job_id", job_id}, {"system", system_name()}});
  if (found.batch_host) nodes.exec_host = {*found.batch_host};
  else
    log().error("Could not parse BatchHost from scontrol stdout!", Json{{"job_id", job_id}, {"system", system_name()}});
  return nodes;
}

std::map<std::string, ExecNodes> Slurm::exec_nodes_of(const std::string& user, const std::vector<std::string>& job_ids,
                                                     const JobListing& listing) {
  // The qualified call runs the base class's version; a plain call would come back to this
  // override without end.
  std::map<std::string, ExecNodes> nodes = Scheduler::exec_nodes_of(user, job_ids, listing);
  std::vector<std::string> names;
  std::set<std::string> seen;
  for (const auto& [job_id, found] : nodes)
    for (const auto& node : found.exec_vnode)
      if (seen.insert(node).second) names.push_back(node);
  // Without names there is nothing to look up, and the extra remote call is saved.
  if (names.empty()) return nodes;

  const std::string command = slurm::scontrol_nodes_command(command_path(hpc_data(), "scontrol"), names);
  comms::CommandOutcome result = run(user, login_shell_command(command), "system");
  const auto features = slurm::parse_scontrol_node_features(result.out);
  if (result.rc != 0 || features.empty()) {
    // The nodes are still known; only a type policy falls back to the first node.
    log().warning(
        fmt::format("Could not read the node types of {}: {}", command, result.err),
        Json{{"system", system_name()}, {"command", command}, {"rc", result.rc}, {"error_output", result.err}});
    return nodes;
  }
  const std::vector<std::string> known_types = node_type_names();
  for (auto& [job_id, found] : nodes) {
    // The types run parallel to exec_vnode: entry i is the type of node i. Clearing first keeps
    // types already present from shifting the positions.
    found.exec_vnode_types.clear();
    for (const auto& node : found.exec_vnode) {
      auto listed = features.find(node);
      // A node missing from scontrol's answer gets an empty type, which holds its place in the
      // list.
      found.exec_vnode_types.push_back(
          listed == features.end() ? std::string() : slurm::node_type_of(listed->second, known_types));
    }
  }
  return nodes;
}

// The node types the catalogue defines for this system ("cpu", "gpu", ...).
std::vector<std::string> Slurm::node_type_names() const {
  std::vector<std::string> names;
  const Json definitions = hpc_data().value("nodes", Json::array());
  if (!definitions.is_array()) return names;
  for (const auto& definition : definitions)
    if (definition.is_object() && definition.contains("name") && definition["name"].is_string())
      names.push_back(definition["name"].get<std::string>());
  return names;
}

// Success means that scancel returned zero; its output is not examined.
bool Slurm::cancel(const std::string& user, const std::string& job_id) {
  const std::string command = slurm::scancel_command(command_path(hpc_data(), "scancel"), job_id) + " ";
  return run(user, login_shell_command(command), job_id).rc == 0;
}

}  // namespace vantrel::schedulers
