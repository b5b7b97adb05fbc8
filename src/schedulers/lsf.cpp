/*
 * Submits, lists, locates and cancels jobs on LSF systems by sending bsub, bjobs and bkill through
 * the channel. Each operation takes the same path: a helper in the lsf namespace builds the
 * command text, run or run_submission sends it in a login shell, and the output or exit status is
 * turned into the result. A submission checks its figures before it writes the job script, and
 * bsub comes last. A listing takes its copy of the cache before it asks bjobs, and purges only
 * when bjobs exited with 0 and returned records.
 */
#include "schedulers/lsf.h"

#include <fmt/format.h>

#include <ctime>

#include "comms/remote_communicator.h"
#include "logs/logger.h"
#include "schedulers/lsf_commands.h"
#include "schedulers/lsf_parse.h"
#include "schedulers/scheduler_helpers.h"

namespace vantrel::schedulers {

// AdapterBase keeps a reference to the table it is given, so the table must outlive the adapter; a
// function-local static does.
const StateTable& LSF::states() {
  // LSF prints the finished status as "Done"; "DONE" is not in the table.
  static const StateTable table = {
      {"PEND", "Pending"},    {"RUN", "Running"},     {"Done", "Finished"}, {"PSUSP", "Suspended"},
      {"USUSP", "Suspended"}, {"SSUSP", "Suspended"}, {"EXIT", "Failed"},
  };
  return table;
}

LSF::LSF(comms::RemoteCommunicator& channel, const SchedulerSettings& settings)
    : AdapterBase(channel, settings, states(), "bjobs") {}

Submission LSF::submit_job(const std::string& user, const std::string& account, const std::string& hours,
                           const std::string& node_type, const std::string& num_nodes,
                           const std::optional<std::string>& queue) {
  auto batch_opts = get_batch_opts(node_type, hpc_data(), &log());
  if (!batch_opts) return {"", "Failed to retrieve batch_opts!"};
  // The slot count per node comes out of the options text itself. Without it there is nothing to
  // multiply by the node count, so the request ends here.
  auto slots = lsf::slots_per_node(*batch_opts);
  if (!slots) {
    std::string message = "Could not match number of cpus from batch_opts string. Unable to determine bsub's -n value!";
    log().critical(message, Json{{"system", system_name()}, {"node_type", node_type}});
    return {"", message};
  }
  auto nodes = whole_number(num_nodes);
  if (!nodes) {
    log().critical("node count not a whole number", Json{{"system", system_name()}, {"num_nodes", num_nodes}},
                   logs::kWithStack);
    return {"", "Could not calculate bsub's -n value!"};
  }
  // The placeholder is replaced by total slots, not by nodes: "${num_nodes}*40" with 3 nodes
  // becomes 120.
  const std::string options = lsf::with_slot_total(*batch_opts, *nodes * *slots);
  const std::optional<lsf::WallTime> time = lsf::wall_time(hours);
  if (!time) return {"", fmt::format("hours must be a whole number, not '{}'", hours)};
  const std::optional<std::string> chosen = lsf::queue_for(queue, hpc_data());

  // All checks on the request's figures are done by now, so a refused request leaves no script on
  // the remote side.
  const std::string launch_file = launch_file_path(unique_launch_seconds());
  lsf::ScriptOptions script{launch_file, hpc_data().value("bashrc_path", ""), time->sleep_seconds};
  launch_file_setup(*this, user, launch_file, {script_text(lsf::job_script(script))});

  const std::string command =
      lsf::bsub_command({command_path(hpc_data(), "bsub"), options, time->minutes, chosen, account, launch_file});
  comms::CommandOutcome result = run_submission(user, login_shell_command(command));
  // A failed bsub has no job, whatever its output holds.
  if (result.rc != 0) return {"", result.err.empty() ? result.out : result.err, Json()};
  const std::optional<std::string> job_id = lsf::bsub_job_id(result.out);
  if (!job_id) return no_job_id_in(result, "bsub");
  // Without a requested queue the record names the one LSF chose.
  std::string recorded = chosen.value_or(lsf::bsub_queue(result.out).value_or(""));
  // bsub's error output is handed back on success too, so a warning it printed is not lost.
  return {*job_id, result.err, submitted_job_record(fresh_record(), recorded, node_type, num_nodes, time->walltime)};
}

JobListing LSF::list_jobs(const std::string& user, const std::string&) {
  // Read before asking: a job submitted while bjobs runs is not purged.
  const CachedJobs cached = cached_jobs();
  const std::string command = lsf::bjobs_listing_command(command_path(hpc_data(), "bjobs"), user);
  comms::CommandOutcome result = run(user, login_shell_command(command), "system");
  JobListing listing;
  lsf::BjobsOutput decoded = lsf::decode_bjobs(result.out);
  // Returning here also skips the purge: output that cannot be read says nothing about which jobs
  // still exist.
  if (!decoded.decoded) {
    log().error("Failed to decode bjobs output: " + decoded.decode_error,
                Json{{"system", system_name()}, {"reason", decoded.decode_error}});
    // bjobs' own error text is the better reason, but it is used only when bjobs failed; otherwise
    // the format is to blame.
    listing.error = result.rc != 0 && !result.err.empty() ? result.err : "bjobs output is not JSON";
    return listing;
  }
  if (decoded.records.empty()) {
    // No records could also be a scheduler hiccup: nothing is purged.
    log().warning(fmt::format("No jobs from command: {}!", command),
                  Json{{"system", system_name()}, {"command", command}});
    // An empty answer with exit status 0 still counts as a successful listing, one without jobs.
    listing.listed = result.rc == 0;
    return listing;
  }
  lsf::BjobsListing parsed = lsf::parse_bjobs_records(decoded.records);
  log_notes(log(), parsed.notes);
  std::set<std::string> listed;
  for (const auto& row : parsed.rows) {
    // The first row of a job is appended. A later row with the same ID overwrites that entry, so
    // each ID appears once and the last row wins.
    const bool first_line_of_job = listed.insert(row.job_id).second;
    Json entry = Json::object();
    entry["state"] = state_name(row.stat);
    // The listing question does not ask for hosts, so both lists start empty here.
    entry["exec_host"] = Json::array();
    entry["exec_vnode"] = Json::array();
    entry["minutes_running"] = row.minutes_running;
    entry["minutes_left"] = row.minutes_left;
    entry["queue"] = row.queue;
    if (first_line_of_job) comms::append_member(listing.jobs, row.job_id, std::move(entry));
    else listing.jobs[row.job_id] = std::move(entry);
  }
  listing.listed = result.rc == 0;
  // Rows read before a failure are still returned, but a listing that may be partial must not
  // remove the jobs it lacks from the cache.
  if (listing.listed) purge(user, cached, listed);
  else listing.error = result.err.empty() ? fmt::format("bjobs returned {}", result.rc) : result.err;
  return listing;
}

ExecNodes LSF::get_exec_host_and_exec_vnode(const std::string& user, const std::string& job_id) {
  const std::string command = lsf::bjobs_exec_host_command(command_path(hpc_data(), "bjobs"), job_id);
  comms::CommandOutcome result = run(user, login_shell_command(command), "system");
  lsf::BjobsOutput decoded = lsf::decode_bjobs(result.out);
  // No return is needed here: undecoded output has no records, so the next check ends the call
  // with empty nodes.
  if (!decoded.decoded)
    log().error("Failed to decode bjobs output: " + decoded.decode_error,
                Json{{"system", system_name()}, {"reason", decoded.decode_error}});
  if (decoded.records.empty()) {
    log().warning(fmt::format("No jobs from command: {}!", command),
                  Json{{"system", system_name()}, {"command", command}});
    return {};
  }
  Notes notes;
  // One job was asked about, so only the first record counts. An EXEC_HOST that is missing or not
  // a string is read as no hosts.
  const Json& first = decoded.records.front();
  std::vector<std::string> hosts =
      lsf::exec_hosts(first.value("EXEC_HOST", Json("")).is_string() ? first.value("EXEC_HOST", "") : "", notes);
  log_notes(log(), notes);
  // The same names fill exec_host and exec_vnode, since bjobs gives one host list; the node types
  // stay empty.
  return {hosts, hosts, {}};
}

std::map<std::string, ExecNodes> LSF::exec_nodes_of(const std::string& user, const std::vector<std::string>& job_ids,
                                                    const JobListing& listing) {
  // Asking in one go pays only from two jobs on; fewer are left to the base class.
  if (job_ids.size() < 2) return Scheduler::exec_nodes_of(user, job_ids, listing);
  const std::string command = lsf::bjobs_exec_hosts_command(command_path(hpc_data(), "bjobs"), job_ids);
  comms::CommandOutcome result = run(user, login_shell_command(command), "system");
  lsf::BjobsOutput decoded = lsf::decode_bjobs(result.out);
  if (!decoded.decoded)
    log().error("Failed to decode bjobs output: " + decoded.decode_error,
                Json{{"system", system_name()}, {"reason", decoded.decode_error}});
  if (decoded.records.empty())
    log().warning(fmt::format("No jobs from command: {}!", command),
                  Json{{"system", system_name()}, {"command", command}});
  std::map<std::string, ExecNodes> nodes;
  Notes notes;
  for (const Json& record : decoded.records) {
    const Json id = record.value("JOBID", Json());
    // JOBID may be a JSON string or a number. A number's dump has no quotes, so 123 and "123" give
    // the same map key.
    if (!id.is_string() && !id.is_number()) continue;
    if (!is_job_id(id.is_string() ? id.get<std::string>() : id.dump())) continue;
    const Json exec_host = record.value("EXEC_HOST", Json(""));
    std::vector<std::string> hosts = lsf::exec_hosts(exec_host.is_string() ? exec_host.get<std::string>() : "", notes);
    nodes[id.is_string() ? id.get<std::string>() : id.dump()] = {hosts, hosts, {}};
  }
  log_notes(log(), notes);
  // A job the answer left out has no hosts yet, as when asked alone.
  for (const auto& job_id : job_ids) nodes.try_emplace(job_id);
  return nodes;
}

// True also when bkill fails because the job has already finished or is unknown: either way there
// is nothing left to cancel, and the record may leave the cache. Any other failure keeps it there.
bool LSF::cancel(const std::string& user, const std::string& job_id) {
  const std::string command = lsf::bkill_command(command_path(hpc_data(), "bkill"), job_id);
  comms::CommandOutcome result = run(user, login_shell_command(command), job_id);
  return result.rc == 0 || result.err.find("already finished") != std::string::npos ||
         result.err.find("No matching job") != std::string::npos;
}

}  // namespace vantrel::schedulers
