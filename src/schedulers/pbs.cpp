/*
 * Submits, lists, locates and cancels jobs on PBS systems through qsub, qstat and qdel. The pbs
 * helpers build the commands and parse the output, while this class decides between the variants:
 * gateway or direct login, Cray or not, named or default queue. Submission settles selection, wall
 * time, script and queue before a single qsub. Node look-ups, for one job or several, meet in
 * nodes_of, which on some systems needs a further remote command to turn vnode names into
 * addresses. The records that submit_job prepares carry the parent mark by which list_jobs later
 * recognises this system's own jobs.
 */
#include "schedulers/pbs.h"

#include <fmt/format.h>

#include <ctime>

#include "comms/job_status.h"
#include "comms/remote_communicator.h"
#include "logs/logger.h"
#include "schedulers/pbs_commands.h"
#include "schedulers/pbs_parse.h"
#include "schedulers/scheduler_helpers.h"

namespace vantrel::schedulers {

// Code below compares these names: list_jobs looks for "Running" and counts_as_gone for "Exiting".
// Renaming either one here means changing it there as well.
const StateTable& Pbs::states() {
  static const StateTable table = {
      {"E", "Exiting"}, {"H", "Held"},    {"Q", "Queued"},    {"R", "Running"},
      {"T", "Moving"},  {"W", "Waiting"}, {"S", "Suspended"},
  };
  return table;
}

Pbs::Pbs(comms::RemoteCommunicator& channel, const SchedulerSettings& settings)
    : AdapterBase(channel, settings, states(), "qstat") {}

// This one setting changes three things: how the node selection is built, whether a job script is
// written, and which form of qstat lists the jobs.
bool Pbs::gateway() const { return hpc_data().value("auth_type", Json("")) == "DravoGateway"; }

Submission Pbs::submit_job(const std::string& user, const std::string& account, const std::string& hours,
                           const std::string& node_type, const std::string& num_nodes,
                           const std::optional<std::string>& queue) {
  std::string selection;
  // A gateway takes node type and count directly, so no node definition is looked up for it and
  // none has to exist.
  if (gateway()) {
    selection = pbs::gateway_selection(node_type, num_nodes);
  } else {
    auto node = node_definition(node_type, hpc_data());
    if (!node) {
      std::string message =
          fmt::format("Node definition not found for '{}'. Please update systems.json file!", node_type);
      log().critical(message, Json{{"system", system_name()}, {"node_type", node_type}});
      return {"", message};
    }
    const Json batch_opts = node->value("batch_opts", Json(""));
    auto filled = pbs::selection(batch_opts.is_string() ? batch_opts.get<std::string>() : "", num_nodes);
    // A job sent without the node count in its selection would not have the size that was asked
    // for, so the request is refused.
    if (!filled) {
      std::string message =
          "Cannot modify batch_opts since 'num_nodes' replacement string was NOT found! Please update systems.json "
          "file!";
      log().critical(message, Json{{"system", system_name()}, {"node_type", node_type}});
      return {"", message};
    }
    selection = *filled;
  }
  const std::optional<pbs::WallTime> time = pbs::wall_time(hours);
  if (!time) return {"", fmt::format("hours must be 0.5 or a whole number, not '{}'", hours)};
  const bool cray = pbs::is_cray_job(hpc_data(), node_type);

  std::string launch_file;
  // On a gateway no script is copied, and launch_file reaches qsub_command empty.
  if (!gateway()) {
    // Only a Cray job needs the count as a number in its script. Other jobs keep 1, and their
    // num_nodes is not checked at this point.
    long nodes = 1;
    if (cray) {
      auto count = whole_number(num_nodes);
      if (!count || *count < 1)
        return {"", fmt::format("a Cray job needs a whole number of nodes, not '{}'", num_nodes)};
      nodes = *count;
    }
    launch_file = launch_file_path(unique_launch_seconds());
    pbs::ScriptOptions script{launch_file, hpc_data().value("bashrc_path", ""), time->sleep_seconds, cray, nodes};
    launch_file_setup(*this, user, launch_file, {script_text(pbs::job_script(script))});
  }

  // A queue asked for by name is used as it stands; an empty one and "default" both go through the
  // default rules.
  std::string chosen = queue.value_or("");
  if (chosen.empty() || chosen == "default") {
    pbs::QueueChoice choice =
        pbs::default_queue(queue, num_nodes, node_type, login_host(), hpc_data().value("name", system_name()), settings());
    // With smart_check the choice depends on what is queued right now, which costs a qstat call of
    // its own before qsub.
    chosen = choice.smart_check ? _smart_default_queue(user) : choice.queue;
  }
  // The comparison is with JSON true, so the string "true" or the number 1 does not enable it.
  const bool srd = hpc_data().value("X_enabled", Json(false)) == true && node_type == "gpu";
  const std::string command =
      pbs::qsub_command({command_path(hpc_data(), "qsub"), pbs::account_option(account, hpc_data()), chosen,
                         srd ? "-l srd=vnc" : "", cray ? "-l ccm=1" : "", selection, time->walltime, launch_file});
  comms::CommandOutcome result = run_submission(user, login_shell_command(command));
  // A failed qsub has no job, whatever its output holds.
  if (result.rc != 0) return {"", result.err.empty() ? result.out : result.err, Json()};
  const std::optional<std::string> job_id = pbs::qsub_job_id(result.out);
  if (!job_id) return no_job_id_in(result, "qsub");
  Json record = submitted_job_record(fresh_record(), chosen, node_type, num_nodes, time->walltime);
  // keep_own_jobs drops a job that is not custom unless this field names the system, so without it
  // the new job would be missing from listings with the default filter.
  record["parent"] = system_name();
  return {*job_id, result.err, record};
}

// Sends the job to "standard" when somebody is already waiting in HIE, and to "HIE" when nobody
// is. A failed qstat is logged and does not stop the submission.
std::string Pbs::_smart_default_queue(const std::string& user) {
  comms::CommandOutcome result = run(user, remote_command(command_path(hpc_data(), "qstat")), "");
  // The lines are counted here, so the count is always a whole number.
  const long queued = pbs::queued_in_hie(result.out);
  if (result.rc != 0)
    log().error(
        fmt::format("Smart default queue command had a non-zero return code: '{}' -- {}", result.rc, result.err),
        Json{{"system", system_name()}, {"rc", result.rc}, {"error_output", result.err}});
  // Exit status 0 with 2 jobs queued gives "standard"; status 0 with none queued gives "HIE". A
  // non-zero status gives "HIE" whatever was counted.
  const std::string queue = result.rc == 0 && queued >= 1 ? "standard" : "HIE";
  log().info(fmt::format("Smart default queue resolved to '{}'.", queue),
             Json{{"system", system_name()}, {"queue", queue}, {"queued_in_hie", queued}});
  return queue;
}

JobListing Pbs::list_jobs(const std::string& user, const std::string& job_filter) {
  // Read before asking: a job submitted while qstat runs is not purged.
  const CachedJobs cached = cached_jobs();
  const std::string command = pbs::qstat_listing_command(command_path(hpc_data(), "qstat"), user, gateway());
  comms::CommandOutcome result = run(user, login_shell_command(command), "system");
  pbs::QstatListing parsed = pbs::parse_qstat_u(result.out);
  log_notes(log(), parsed.notes);

  JobListing listing;
  std::set<std::string> listed;
  for (const auto& row : parsed.rows) {
    // Noted before the filter is applied: a job that the filter hides is still known to the
    // scheduler, and the purge below must not remove it.
    const bool first_line_of_job = listed.insert(row.job_id).second;
    // The filter is searched for in the whole qstat line, so an empty filter lets every row
    // through. A cached job passes even when its line does not match.
    if (row.line.find(job_filter) == std::string::npos && !cached.contains(row.job_id)) continue;
    const std::string state = state_name(row.state_code);
    // Time counts only in the Running state. With 120 minutes allowed, a job running for 45 shows
    // 45 and 75 left; a queued one shows 0 and the full 120.
    const long running = state == "Running" ? row.minutes_running : 0;
    Json entry = Json::object();
    entry["state"] = state;
    entry["exec_host"] = Json::array();
    entry["exec_vnode"] = Json::array();
    entry["minutes_running"] = running;
    entry["minutes_left"] = row.minutes_allowed - running;
    entry["queue"] = row.queue;
    // Each ID once: a repeated line must not make the search quadratic.
    if (first_line_of_job) comms::append_member(listing.jobs, row.job_id, std::move(entry));
    else listing.jobs[row.job_id] = std::move(entry);
  }
  if (result.out.empty() && result.rc != 0)
    log().error(fmt::format("Failed to parse output of '{}': {}", command, result.out),
                Json{{"system", system_name()}, {"command", command}, {"rc", result.rc}});
  listing.listed = result.rc == 0;
  // Unlike the LSF listing, an empty answer with exit status 0 does purge: no rows then means that
  // no job is left. A failed qstat purges nothing, though the rows it printed are still returned.
  if (listing.listed) purge(user, cached, listed);
  else listing.error = result.err.empty() ? fmt::format("qstat returned {}", result.rc) : result.err;
  // This narrows only what is returned. The purge has already run on the full set of listed IDs,
  // so jobs dropped here stay in the cache.
  if (job_filter == kJobName) keep_own_jobs(listing.jobs, cached);
  return listing;
}

// With the default filter a system reports the jobs it submitted itself
// and custom jobs only.
void Pbs::keep_own_jobs(Json& jobs, const CachedJobs& cached) {
  Json kept = Json::object();
  for (auto& [job_id, entry] : jobs.items()) {
    auto found = cached.find(job_id);
    const Json record = found != cached.end() && found->second.is_object() ? found->second : Json::object();
    // A job stays if its record is marked custom, or if the record names this system as parent. A
    // job that is not cached has an empty record and is dropped.
    if (record.value("custom", Json(false)) != true &&
        (record.empty() || record.value("parent", Json("")) != system_name())) {
      log().debug(fmt::format("Removing job ID '{}' from qstat output return since that job does not belong to "
                              "this system",
                              job_id),
                  Json{{"job_id", job_id}, {"system", system_name()}});
      continue;
    }
    // Entries are moved out of jobs while it is being walked, so it must not be read again until
    // kept replaces it.
    comms::append_member(kept, job_id, std::move(entry));
  }
  jobs = std::move(kept);
}

// The question for a single job; exec_nodes_of asks for several at once, and both hand the parsed
// status to nodes_of.
ExecNodes Pbs::get_exec_host_and_exec_vnode(const std::string& user, const std::string& pbs_id) {
  const std::string command = pbs::qstat_full_command(command_path(hpc_data(), "qstat"), pbs_id);
  comms::CommandOutcome result = run(user, login_shell_command(command), pbs_id);
  return nodes_of(user, pbs_id, pbs::parse_qstat_f(result.out));
}

std::map<std::string, ExecNodes> Pbs::exec_nodes_of(const std::string& user, const std::vector<std::string>& job_ids,
                                                   const JobListing& listing) {
  std::vector<std::string> asked;
  // Jobs whose nodes the listing already holds need no question.
  for (const auto& job_id : job_ids)
    if (!listing.nodes.contains(job_id)) asked.push_back(job_id);
  // The count is of jobs still to be asked about, but the base class gets the full list, so the
  // known ones are in its hands too.
  if (asked.size() < 2) return Scheduler::exec_nodes_of(user, job_ids, listing);
  const std::string command = pbs::qstat_full_command(command_path(hpc_data(), "qstat"), asked);
  // A job that ended meanwhile makes qstat fail; the others' records still come.
  comms::CommandOutcome result = run(user, login_shell_command(command), "system");
  std::map<std::string, pbs::FullStatus> records = pbs::parse_qstat_f_records(result.out);
  std::map<std::string, ExecNodes> nodes;
  for (const auto& job_id : job_ids) {
    if (auto shown = listing.nodes.find(job_id); shown != listing.nodes.end()) {
      nodes[job_id] = shown->second;
      continue;
    }
    // A job the answer left out has no nodes yet, as when asked alone.
    auto record = records.find(comms::short_job_id(job_id));
    // Records are looked up by the short job ID, while the result is stored under the ID the
    // caller passed in.
    nodes[job_id] = record != records.end() ? nodes_of(user, job_id, record->second) : ExecNodes{};
  }
  return nodes;
}

// Turns one parsed status into the final node lists. The order matters: vnode names are reduced
// first, copied to the hosts where the system calls for it, and only then replaced by addresses.
ExecNodes Pbs::nodes_of(const std::string& user, const std::string& pbs_id, const pbs::FullStatus& status) {
  log_notes(log(), status.notes);
  ExecNodes nodes{status.exec_host, status.exec_vnode, status.exec_vnode_types};

  const Json cray = hpc_data().value("cray", Json(0));
  // Without the check for an empty setting, a system record that has no name would equal it and be
  // treated as the special system.
  const bool vnode_hosts = !settings().pbs_vnode_hosts_system.empty() &&
                           hpc_data().value("name", Json("")) == settings().pbs_vnode_hosts_system;
  if ((cray.is_number() && cray > 0) || vnode_hosts) {
    nodes.exec_vnode = pbs::cray_vnode_names(nodes.exec_vnode);
    // Copying before the replacement means that both lists are translated from the same names.
    if (vnode_hosts) nodes.exec_host = nodes.exec_vnode;
    replace_with_addresses(pbs_id, user, vnode_hosts, nodes);
  }
  nodes.exec_host = pbs::_f7(nodes.exec_host);
  nodes.exec_vnode = pbs::_f7(nodes.exec_vnode);
  // The lengths are compared after all rewriting. A mismatch is only logged, and the lists are
  // returned as they are, so callers cannot rely on a type for each vnode.
  if (nodes.exec_vnode.size() != nodes.exec_vnode_types.size())
    log().warning("exec_vnodes and exec_vnode_types lists are not the same length!",
                  Json{{"job_id", pbs_id}, {"system", system_name()}});
  return nodes;
}

// Fetches a host table with one remote command and replaces the names in nodes by the addresses
// found in it. exec_vnode_types is only read, unless the look-up is refused and everything is
// cleared.
void Pbs::replace_with_addresses(const std::string& pbs_id, const std::string& user, bool vnode_hosts,
                                 ExecNodes& nodes) {
  const Json cray = hpc_data().value("cray", Json(0));
  bool any_cpu = std::find(nodes.exec_vnode_types.begin(), nodes.exec_vnode_types.end(), "cpu") !=
                 nodes.exec_vnode_types.end();
  std::string command;
  // Decides where the table comes from. A cray value of 1, or of 2 with at least one "cpu" node,
  // uses the table command built from projects_home. A value of 2 with only other types, or a
  // system that is here for its vnode hosts alone, asks the first execution host.
  if (cray == 1 || (cray == 2 && any_cpu)) {
    command = pbs::etc_hosts_command(hpc_data().value("projects_home", ""));
  } else if (!nodes.exec_host.empty()) {
    // The name comes from scheduler output and becomes part of a remote command, so anything but a
    // plain host name is refused.
    if (!comms::is_safe_remote_name(nodes.exec_host.front())) {
      log().error(fmt::format("could not get IP from: '{}' is not a plain host name", nodes.exec_host.front()),
                  Json{{"job_id", pbs_id}, {"system", system_name()}, {"host", nodes.exec_host.front()}});
      // All lists are emptied, so the caller sees no nodes rather than names that were never
      // translated.
      nodes = {};
      return;
    }
    command = pbs::node_hosts_command(nodes.exec_host.front());
  } else {
    // With no execution host there is nobody to ask, and the vnode names stay untranslated.
    return;
  }
  comms::CommandOutcome result = run(user, remote_command(command), pbs_id);
  nodes.exec_vnode = pbs::addresses_of(nodes.exec_vnode, result.out);
  // The hosts are translated only where nodes_of filled them with vnode names; otherwise they keep
  // the names qstat gave.
  if (vnode_hosts) nodes.exec_host = pbs::addresses_of(nodes.exec_host, result.out);
}

// A record without a state is not taken as gone.
bool Pbs::counts_as_gone(const Json& record) const { return record.value("state", Json("")) == "Exiting"; }

// Success is exit status 0 alone. Unlike the LSF adapter, no error text is read, so a qdel that
// fails because the job has ended still returns false.
bool Pbs::cancel(const std::string& user, const std::string& job_id) {
  const std::string command = pbs::qdel_command(command_path(hpc_data(), "qdel"), job_id);
  return run(user, login_shell_command(command), job_id).rc == 0;
}

}  // namespace vantrel::schedulers
