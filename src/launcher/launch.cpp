// From a submission to open browser tabs: the request-thread part (checks,
// submission, the job's records) and the launch thread that waits for the
// job and starts its applications one after the other.
#include <fmt/format.h>
#include <openssl/rand.h>

#include <chrono>
#include <set>
#include <thread>
#include <utility>

#include "host/redirect_file.h"
#include "host/utilities.h"
#include "launcher/json_fields.h"
#include "launcher/pause.h"
#include "launcher/random_values.h"
#include "launcher/launch_steps.h"
#include "logs/logger.h"
#include "platform/hold_point.h"
#include "platform/shell_words.h"
#include "platform/text.h"
#include "platform/thread_owner.h"

namespace vantrel::launcher {
namespace {

using platform::text_of;

using platform::shell_quote;

// A login-node pseudo-job: "HN" and six digits.
std::string login_job_id() {
  unsigned char raw[4];
  if (RAND_bytes(raw, sizeof raw) != 1) throw std::runtime_error("no random source");
  // Four random bytes are joined into one 32-bit number, the first byte highest; the casts to
  // unsigned keep the shift by 24 out of the sign bit.
  const unsigned value = (unsigned(raw[0]) << 24) | (unsigned(raw[1]) << 16) | (unsigned(raw[2]) << 8) | raw[3];
  // The remainder lies between 0 and 899998, so the number runs from 100000 to 999998 and has six
  // digits: a value of 899999 wraps round to HN100000.
  return "HN" + std::to_string(100000 + value % 899999);
}

// A login-node job does not queue, so its record starts out as "Running" with the one pseudo-node
// "Login". wait_until_running therefore accepts it at the first look, without asking the
// scheduler.
Json login_job_record() {
  Json record = comms::RemoteCommunicator::job_cache_structure();
  record["state"] = "Running";
  record["queue"] = "N/A";
  record["exec_host"] = Json::array({"Login"});
  record["exec_vnode"] = Json::array({"Login"});
  record["minutes_running"] = "N/A";
  record["minutes_left"] = "N/A";
  record["node_type"] = "Login";
  record["node_count"] = 1;
  record["walltime"] = "N/A";
  return record;
}

// Groups stay in the order of first appearance: a, b, a gives [a, b]. Commands without an
// "app_group" share one "" entry.
Json distinct_groups(const Json& commands) {
  Json groups = Json::array();
  std::set<std::string> seen;
  for (const Json& command : commands) {
    const std::string group = text_at(command, "app_group");
    if (seen.insert(group).second) groups.push_back(group);
  }
  return groups;
}

// The fields every log event of a job's launch carries.
Json launch_fields(const comms::RemoteCommunicator& channel, const std::string& job_id) {
  return Json{{"job_id", job_id}, {"system", channel.system_name()}};
}

// Keeps application_url from doubling the slash it adds itself: "//vnc.html" becomes "vnc.html",
// and a path of slashes alone becomes "".
std::string url_path_without_leading_slashes(std::string path) {
  size_t start = path.find_first_not_of('/');
  return start == std::string::npos ? "" : path.substr(start);
}

}  // namespace

// The cycle time is a fractional number of seconds and is converted to the clock's own unit.
// Launch threads of this object share `cycle_refresh_`, and with it one listing per cycle.
LaunchSteps::LaunchSteps(const LaunchDeps& deps)
    : d_(deps),
      cycle_refresh_(std::chrono::duration_cast<SharedRefresh::Clock::duration>(
          std::chrono::duration<double>(deps.context.timing.launch_cycle_s))) {}

// A failure is only logged and the launch goes on; callers get no result to check.
void LaunchSteps::setup_remote_ssh_keys() {
  const std::string script = platform::replace_all(
      text_at(d_.channel.hpc_data(), "projects_home") + "/datools/utils/setup_Vantrel_ssh_keys.sh", "\\", "/");
  // Quoted twice for two readers: the inner quotes keep the script path one word for the remote
  // bash, the outer ones keep the whole command one word for the local splitting. Dropping either
  // layer breaks the command apart too early.
  auto result = d_.channel.exec_ssh_cmd(d_.account.user(), d_.account.active_login_host(),
                             shell_quote("/bin/bash -l -c " + shell_quote(script)), "", d_.channel.hpc_data());
  if (result.rc != 0) d_.channel.log().critical("Vantrel ssh key setup failed!");
}

// Both launch paths call this before anything is submitted, and stop when it returns false.
bool LaunchSteps::prepare_remote_side(const std::string& job_id_for_log) {
  if (!d_.channel.run_user_checks_set_hpc_vars(d_.account.user())) {
    const std::string message =
        fmt::format("Environment check failed! See log '{}' for details.", d_.output_log.string());
    // The job ID is empty because no job exists yet at this point; the message is for the
    // submission itself.
    d_.channel.update_job_status("", "qsub_stderr", message);
    d_.channel.log().error(message, Json{{"system", d_.channel.system_name()}});
    return false;
  }
  // The single quotes are part of the command, so $HOME and the braces reach the remote shell
  // unexpanded and name the remote user's folders. With -p, folders that already exist are no
  // error.
  auto made = d_.channel.exec_ssh_cmd(d_.account.user(), d_.account.active_login_host(), "'mkdir -p $HOME/.Vantrel/{env,launch,logs,sessions,.sockets}'",
                           job_id_for_log, d_.channel.hpc_data());
  if (made.rc != 0) {
    d_.channel.log().critical("Could not create ~/.Vantrel dir structure.");
    return false;
  }
  return true;
}

// An empty job ID in the result is what tells the caller that nothing was submitted; the same
// message goes to the status, the log and the caller.
LaunchStart LaunchSteps::refuse_launch(const std::string& message) {
  d_.channel.update_job_status("", "qsub_stderr", message);
  d_.channel.log().error(message, Json{{"system", d_.channel.system_name()}});
  return {"", message};
}

// Returns the reason to refuse, or nothing when the launch may go on. It runs before any remote
// command, so a refusal leaves nothing behind on the remote side.
std::optional<std::string> LaunchSteps::launch_preconditions(const std::string& auth_type) {
  // All three must hold: this sign-in type, Windows, and a space in the home path. The same path
  // on another platform passes.
  if (auth_type == "DravoGateway" && d_.context.channel->platform == platform::Platform::Windows &&
      d_.context.channel->home.string().find(' ') != std::string::npos)
    return "Unable to launch cloud jobs due to spaces in HOME path.\nVisit " + d_.context.cloud_home_spaces_help_url +
           " for instructions on how to resolve this issue.";
  return std::nullopt;
}

// `record` is filled on success only; after a refusal it is as the caller passed it, and the
// returned job ID is empty.
LaunchStart LaunchSteps::submit_to_scheduler(const std::string& user, const std::string& account,
                                                const std::string& hours, const std::string& node_type,
                                                const std::string& queue, int num_nodes, Json& record) {
  if (!d_.scheduler) return refuse_launch("This system has no scheduler that Vantrel knows.");
  std::optional<std::string> chosen_queue;
  // An empty queue is passed on as "none chosen", not as a queue whose name is "".
  if (!queue.empty()) chosen_queue = queue;
  const schedulers::Submission submission =
      d_.scheduler->submit_job(user, account, hours, node_type, std::to_string(num_nodes), chosen_queue);
  if (submission.job_id.empty())
    return refuse_launch(fmt::format("Could not get job ID from scheduler. ({}) Please check '{}' for details.",
                                     submission.error, d_.output_log.string()));
  // An adapter that gives no record of its own still yields a complete one, so the caller can add
  // applications to it either way.
  record = submission.record.is_object() ? submission.record : comms::RemoteCommunicator::job_cache_structure();
  // The short form is the key used from here on for the status, the cache and the launch thread.
  return {comms::short_job_id(submission.job_id), ""};
}

// Runs on the request thread and returns once the job is submitted and recorded; waiting for nodes
// and starting applications is left to the launch thread. The result carries either a job ID or
// the reason there is none.
LaunchStart LaunchSteps::get_node_and_launch_applications(const std::string& user, const std::string& account,
                                                             const std::string& hours, const std::string& node_type,
                                                             const std::string& queue, int num_nodes,
                                                             const Json& application_commands, const Json& submission) {
  // Comes first because the remote commands below and update_jobs_cache read the user from the
  // account, and a refresh without a user returns null.
  d_.account.set_user(user);
  d_.channel.log().info("Launching job on " + text_at(d_.channel.hpc_data(), "name"), Json{{"system", d_.channel.system_name()}});
  const std::string auth_type = text_at(d_.channel.hpc_data(), "auth_type");
  if (auto refused = launch_preconditions(auth_type)) return refuse_launch(*refused);
  if (!prepare_remote_side("")) return {"", "The remote side could not be prepared."};
  if (auth_type != "DravoGateway") setup_remote_ssh_keys();

  Json record;
  LaunchStart start;
  const bool batch_job = node_type != "login";
  if (batch_job) {
    start = submit_to_scheduler(user, account, hours, node_type, queue, num_nodes, record);
    if (start.job_id.empty()) return start;
  } else {
    start.job_id = login_job_id();
    record = login_job_record();
  }
  Json apps = Json::array();
  for (const Json& command : application_commands) {
    // Starts from a full set of application fields and lays the command's own over them, so later
    // readers find the fields that a command leaves out.
    Json app = app_status_record();
    for (auto& [key, value] : command.items()) app[key] = value;
    apps.push_back(app);
  }
  record["apps"] = apps;
  record["plugins"] = distinct_groups(application_commands);
  if (submission.is_object() && !submission.empty()) record["submission"] = submission;
  // The job has its status record and its whole cache record, applications
  // included, before anything else can see or refresh it.
  d_.channel.job_status().set_job(start.job_id, job_status_record());
  d_.channel.book().submitted(start.job_id, record);
  if (batch_job) {
    d_.channel.log().info("Submitted Job " + start.job_id, Json{{"job_id", start.job_id}, {"system", d_.channel.system_name()}});
    // Forced, so that a refresh already under way, which may have begun before this job was
    // submitted, does not stand in for this one.
    d_.refresh.update_jobs_cache(Json::object(), true, std::nullopt, true);
  }
  if (!apps.empty()) d_.events.log_to_remote_server(start.job_id, "submit", node_type);
  d_.channel.log().info("launch thread started", launch_fields(d_.channel, start.job_id));
  // The thread gets its own copy of the applications, so it does not depend on this request's
  // data. With no applications it ends at its first check.
  start_launch_thread(start.job_id, apps);
  return start;
}

// The plugin's script submits jobs itself and hands back no job IDs, so they are found by
// comparison: a job listed after the script that was neither cached nor listed before it counts as
// new. With 11 cached, 11 and 12 listed before, and 11, 12 and 13 listed after, 12 is ignored and
// 13 is taken up.
void LaunchSteps::login_node_launch(const std::string& user, const Json& launch_commands, const Json& submission) {
  d_.account.set_user(user);
  d_.channel.log().info("Launching job on " + text_at(d_.channel.hpc_data(), "name"), Json{{"system", d_.channel.system_name()}});
  if (!prepare_remote_side("")) return;
  if (!d_.scheduler) {
    d_.channel.update_job_status("", "qsub_stderr", "This system has no scheduler that Vantrel knows.");
    return;
  }
  std::set<std::string> known;
  const Json cached = d_.channel.jobs_cache_part();
  for (auto& [id, unused] : cached.items()) known.insert(id);
  // Must be read before any script runs; a listing taken later would already contain the new jobs
  // and hide them as known.
  const Json listed_before = d_.scheduler->get_jobs(user, user);
  for (auto& [id, unused] : listed_before.items()) {
    if (known.contains(id)) continue;
    d_.channel.log().info(fmt::format("Ignoring job ID {} since it's not already in our cache.", id), Json{{"job_id", id}, {"system", d_.channel.system_name()}});
    // Ignoring the job makes later refreshes skip it when they look for running jobs without
    // nodes.
    d_.channel.job_status().ignore(id);
    known.insert(id);
  }
  if (text_at(d_.channel.hpc_data(), "auth_type") != "DravoGateway") setup_remote_ssh_keys();

  for (const Json& launch : launch_commands) {
    // The plugin's launch script runs as written on the login host: its
    // placeholders are filled in and "\$" becomes "$" as the launch file
    // does; the whole line is one word for the local splitting, so nothing
    // of it is read before the remote shell.
    std::vector<std::pair<std::string, std::string>> variables;
    const Json hpc_vars = d_.channel.hpc_variables();
    for (auto& [key, value] : hpc_vars.items()) variables.emplace_back(key, text_of(value));
    const std::string command = platform::replace_all(
        host::placeholder_substitution(text_at(launch, "command"), variables), "\\$", "$");
    // No retry: a script that ran but whose connection then failed may already have submitted its
    // jobs, and a second run would submit them again.
    auto result = d_.channel.exec_ssh_cmd(user, d_.account.active_login_host(), shell_quote(command), "", d_.channel.hpc_data(),
                               comms::RemoteCall{.retry = false});
    if (result.rc != 0) d_.channel.update_job_status("", "qsub_stderr", result.err + result.out);
    else d_.channel.update_job_status("", "stdout", result.out);
    // Filtered by the user's name in place of the adapter's default filter, the same scope as the
    // listing taken before the scripts, so the two can be compared.
    Json listed = d_.refresh.update_jobs_cache(Json::object(), true, user, true);
    std::vector<std::string> new_jobs;
    if (listed.is_object())
      for (auto& [id, unused] : listed.items())
        if (!known.contains(id)) new_jobs.push_back(id);
    for (const std::string& id : new_jobs) {
      // Added at once, so the next launch command in this loop does not claim the same job as its
      // own.
      known.insert(id);
      Json apps = Json::array();
      const Json remote_apps = launch.value("remote_apps", Json::object());
      for (auto& [name, remote] : remote_apps.items()) {
        Json app = app_status_record();
        app["name"] = name;
        app["app_group"] = launch.value("app_group", Json(""));
        app["path"] = remote.contains("path") ? remote["path"] : Json(nullptr);
        app["ssl"] = remote.value("ssl", false);
        if (remote.contains("port")) app["remote_port"] = remote["port"];
        // A socket overrides a port when the plugin gives both, since it is written second.
        if (remote.contains("socket")) app["remote_port"] = remote["socket"];
        app["is_socket"] = remote.contains("socket") && !text_of(remote["socket"]).empty();
        app["local_port"] = "";
        app["final_cmd"] = "";
        // A missing policy stays null and reads as "" later, which resolve_application_policy
        // answers with a warning and the first node.
        app["runs_on_policy"] = remote.value("runsOnPolicy", Json(nullptr));
        app["policy_node_type"] = remote.value("policyNodeType", Json(nullptr));
        apps.push_back(app);
      }
      const std::string group = text_at(launch, "app_group");
      Json extra{{"custom", true}};
      if (submission.is_object() && !submission.empty()) extra["submission"] = submission;
      // The applications are in the cache before the thread starts, because launch_applications
      // reads them from there to decide what still has to be done.
      d_.channel.book().applications_added(id, group, apps, extra);
      d_.channel.job_status().set_job(id, job_status_record());
      d_.events.log_to_remote_server(id, "submit", "custom");
      start_launch_thread(id, apps);
    }
    std::string ids;
    for (const std::string& id : new_jobs) ids += (ids.empty() ? "" : ", ") + id;
    d_.channel.log().info(fmt::format("All threads started for {}'s job ID(s) {}", text_at(d_.channel.hpc_data(), "name"), ids), Json{{"job_ids", new_jobs}, {"system", d_.channel.system_name()}});
  }
}

// The thread uses this object through `this`, so the object must outlive the process's launch
// threads. The commands are moved into the thread; when the process is shutting down no thread
// starts, and that is only logged.
void LaunchSteps::start_launch_thread(const std::string& job_id, Json application_commands,
                                         const std::string& plugin_to_add) {
  const bool started = platform::process_threads().start(
      [this, job_id, commands = std::move(application_commands), plugin_to_add]() mutable {
        launch_apps_for_running_job(job_id, std::move(commands), plugin_to_add);
      });
  if (!started) d_.channel.log().warning("launch not started: shutting down", launch_fields(d_.channel, job_id));
}

// Picks the node an application runs on. The result holds exactly one name, "" when there are no
// nodes at all, so callers may read element 0. A policy that cannot be met is logged and falls
// back to the first node instead of failing the launch.
std::vector<std::string> LaunchSteps::resolve_application_policy(const Json& exec_vnode,
                                                                    const Json& exec_vnode_types,
                                                                    const std::string& given_policy,
                                                                    const std::optional<std::string>& node_type) {
  std::string policy = given_policy;
  std::optional<std::string> chosen;
  if (policy == "AllNodesOfType" || policy == "AllNodes") {
    d_.channel.log().warning(fmt::format("We do not support the policy '{}' just yet. Defaulting to 'FirstNode' policy.", policy));
    policy = "FirstNode";
  }
  const size_t count = exec_vnode.is_array() ? exec_vnode.size() : 0;
  if (policy == "FirstNodeOfType") {
    const size_t type_count = exec_vnode_types.is_array() ? exec_vnode_types.size() : 0;
    // The two lists are matched by position, so with different lengths a type could be paired with
    // the wrong node.
    if (count != type_count) {
      d_.channel.log().error(fmt::format("Cannot resolve policy '{}' when exec_vnode and exec_vnode_types lists are of "
                              "different lengths", policy));
    } else if (!node_type || node_type->empty()) {
      d_.channel.log().error(fmt::format("Must provide 'node_type' for app in plugin file when using '{}'", policy),
                             Json{{"policy", policy}});
    } else {
      // Takes the first match: nodes [n1, n2, n3] with types [cpu, gpu, gpu] and node type gpu
      // give n2.
      for (size_t i = 0; i < count && !chosen; ++i)
        if (text_of(exec_vnode_types[i]) == *node_type) chosen = text_of(exec_vnode[i]);
      if (!chosen)
        d_.channel.log().error(fmt::format("Node type '{}' does not exist in exec_vnode_types.", *node_type),
                               Json{{"policy", policy}, {"node_type", *node_type}});
    }
  } else if (policy == "FirstNode") {
    if (count) chosen = text_of(exec_vnode[0]);
  } else {
    d_.channel.log().warning(fmt::format("Unknown policy '{}'. Defaulting to first node in exec_vnode list", policy));
  }
  if (!chosen) chosen = count ? text_of(exec_vnode[0]) : "";
  return {*chosen};
}

// Asked again after each wait, since the job can go away meanwhile. When the job has no status
// record, the failure is reported here, so callers simply return and must not call fail_launch as
// well.
bool LaunchSteps::launch_may_continue(const std::string& job_id) {
  // A deleted job ends its launch quietly: the launch thread says so once
  // as it ends (launch_apps_for_running_job).
  if (d_.channel.job_status().is_ignored(job_id)) return false;
  if (!d_.channel.job_status().has_job(job_id)) {
    d_.channel.log().warning(fmt::format("Cannot continue launching apps for '{}' since the job no longer exists in the job "
                              "status structure.", job_id), Json{{"job_id", job_id}, {"system", d_.channel.system_name()}});
    d_.channel.update_job_status(job_id, "apps_launched", "failed");
    d_.ports.delete_app_launch_file(job_id);
    d_.events.log_to_remote_server(job_id, "fail");
    return false;
  }
  return true;
}

// The launch file is removed in either case; the status and the event are left out for a deleted
// job.
void LaunchSteps::fail_launch(const std::string& job_id) {
  d_.ports.delete_app_launch_file(job_id);
  // A launch that a delete ended did not fail.
  if (d_.channel.job_status().is_ignored(job_id)) return;
  d_.channel.update_job_status(job_id, "apps_launched", "failed");
  d_.events.log_to_remote_server(job_id, "fail");
}

// Applications are added to the record in one transaction, so that two
// additions to one job at the same moment both stay. Returns the index of
// the first new application, or nothing when the job is gone.
std::optional<size_t> LaunchSteps::add_applications(const std::string& job_id, const std::string& plugin,
                                                       const Json& apps) {
  return d_.channel.book().applications_added(job_id, plugin, apps);
}

// Returns true once the cached record shows both "Running" and at least one node, and leaves that
// record in `record`. On false the launch is over, and any failure has been reported by then.
bool LaunchSteps::wait_until_running(const std::string& job_id, Json& record) {
  while (true) {
    record = d_.channel.retrieve_job_info_from_cache_file(job_id);
    if (!launch_may_continue(job_id)) return false;
    if (text_at(record, "node_type") != "Login") {
      // Launches waiting on this system share one listing per cycle.
      const auto refresh = [this] { return d_.refresh.update_jobs_cache(Json::object(), true, std::nullopt, true); };
      Json jobs = cycle_refresh_.look(refresh);
      // A shared listing that began before this job was submitted does not
      // know it yet (it may even be empty): this launch asks for its own.
      if (!jobs.is_object() || !jobs.contains(job_id)) jobs = refresh();
      // A listing without the job may just show that it was deleted.
      if (!launch_may_continue(job_id)) return false;
      if (!jobs.is_object() || jobs.empty()) {
        d_.channel.log().error("Update Jobs Cache didn't return any jobs.", Json{{"job_id", job_id}, {"system", d_.channel.system_name()}});
        d_.channel.update_job_status("", "qsub_stderr",
                          fmt::format("Job '{}' on {} has failed to launch properly.  Please check the system "
                                      "status and your local connection then restart Vantrel.  See log for "
                                      "details: {}", job_id, text_at(d_.channel.hpc_data(), "name"), d_.output_log.string()));
        // Still no jobs after the launch's own listing, which already retried once, counts as a
        // failure and not as a job still queued. A listing that has other jobs but not this one
        // keeps the wait going.
        fail_launch(job_id);
        return false;
      }
      // The refresh may just have found the job running: look at what it
      // wrote, not at the record from before it, or every launch waits one
      // cycle more than it needs.
      record = d_.channel.retrieve_job_info_from_cache_file(job_id);
    }
    // The value is returned as a temporary, and the const reference keeps it alive to the end of
    // the loop body.
    const Json& nodes = record.value("exec_vnode", Json::array());
    if (text_at(record, "state") == "Running" && nodes.is_array() && !nodes.empty()) return true;
    // An interrupted pause ends the wait without fail_launch, so a shutdown does not mark the job
    // as failed.
    if (!pause_for(d_.context.timing.launch_cycle_s)) return false;
  }
}

// Needs a record with at least one node, which wait_until_running guarantees. Probing for a free
// port doubles as the test that the node takes connections; the port found is returned so that the
// first application can use it.
std::optional<int> LaunchSteps::wait_until_node_answers(const std::string& job_id, const Json& record) {
  const std::string node = platform::to_lower(text_of(record["exec_vnode"][0]));
  while (true) {
    if (!launch_may_continue(job_id)) return std::nullopt;
    const FreeRemotePort answer = d_.ports.get_free_remote_port(node, false);
    if (!answer.error) {
      d_.channel.log().info(fmt::format("Remote node '{}' is accessible.", node), Json{{"job_id", job_id}, {"node", node}});
      return answer.port;
    }
    if (!answer.unreachable) {
      // A node name from the scheduler that is not a plain host name.
      d_.channel.log().error(*answer.error, Json{{"job_id", job_id}, {"node", node}});
      d_.channel.update_job_status(job_id, "stderr", *answer.error);
      fail_launch(job_id);
      return std::nullopt;
    }
    d_.channel.log().warning(fmt::format("Remote node '{}' is not accessible.", node), Json{{"job_id", job_id}, {"node", node}});
    // An unreachable node is no failure: nodes may accept connections some time after the
    // scheduler reports the job running, so the wait goes on with no limit on the tries.
    d_.channel.update_job_status(job_id, "app_status", fmt::format("Waiting for node '{}' to accept connections", node));
    if (!pause_for(d_.context.timing.launch_cycle_s)) return std::nullopt;
  }
}

// Picks the port, path, password and node, starts the tunnel with the application behind it, then
// waits for the answer in open_when_answering. False ends the launch of the remaining applications
// too.
bool LaunchSteps::launch_one_application(const std::string& job_id, const Json& command, size_t index,
                                            std::optional<int>& probed_port) {
  const std::string name = text_at(command, "name");
  d_.channel.update_job_status(job_id, "app_status", "Waiting for " + name + " to Start");
  int local_port = d_.ports.get_next_free_local_port(0);
  std::string path = text_at(command, "path");
  std::string password;
  if (path.find("RAND_PASSWORD") != std::string::npos) {
    d_.channel.log().info("Generating password for " + name, Json{{"job_id", job_id}, {"application", name}});
    password = random_password(8);
    // Replaced here for the address the browser opens; the same password is handed to
    // tunnel_and_launch, so both sides agree on it.
    path = platform::replace_all(path, "${RAND_PASSWORD}", password);
  }
  // Joined with "&" because the path is expected to carry a query already: "vnc.html?a=1" becomes
  // "vnc.html?a=1&resize=remote".
  if (name == "vnc" && text_at(command, "command").find("Dynamic_Resolution") != std::string::npos)
    path += "&resize=remote";
  // Read afresh, as starting an earlier application can take long and the record may have changed
  // since.
  Json record = d_.channel.retrieve_job_info_from_cache_file(job_id);
  // A job deleted since the node answered has no nodes left to choose from.
  if (!launch_may_continue(job_id)) return false;
  const std::string node = application_node(record, command);
  d_.channel.log().info(fmt::format("Tunneling to node '{}' for application '{}'", node, name), Json{{"job_id", job_id}, {"node", node}, {"application", name}});
  const std::string command_text = text_at(command, "command");
  const std::string remote_port = text_of(command.value("remote_port", Json("")));
  // The node probe's port serves the first application on that node that
  // asks for a free port; the others ask the node themselves.
  std::optional<int> free_port;
  const Json& nodes = record.value("exec_vnode", Json::array());
  // Taking the port also empties `probed_port`, so no second application gets the same one. If the
  // probe found 6001 and two applications on the first node want a free port, the first gets 6001
  // and the second asks the node.
  if (probed_port && remote_port.find("${FREE_PORT}") != std::string::npos && !nodes.empty() &&
      platform::to_lower(node) == platform::to_lower(text_of(nodes[0])))
    free_port = std::exchange(probed_port, std::nullopt);
  // Noted before the tunnel exists, so a run that ends in the middle leaves a trace;
  // launch_apps_for_running_job closes it with launch_ended.
  d_.channel.book().launch_began(job_id, index);
  const TunnelStart tunnel = d_.tunnels.tunnel_and_launch(node, local_port, remote_port, job_id, command_text, index,
                                                          password, false, !command_text.empty(), free_port);
  if (tunnel.error) {
    if (d_.channel.job_status().is_ignored(job_id)) return false;  // deleted meanwhile: no failure
    d_.channel.log().error(fmt::format("Tunnel failed to launch: {}", *tunnel.error), Json{{"job_id", job_id}, {"system", d_.channel.system_name()}, {"error", *tunnel.error}});
    d_.channel.update_job_status(job_id, "stderr", fmt::format("Tunnel failed to launch: {}", *tunnel.error));
    fail_launch(job_id);
    return false;
  }
  // From here on the tunnel's own port counts, which need not be the one proposed above.
  local_port = tunnel.local_port;
  // A delete that landed while the tunnel started may not have seen it:
  // the tunnel has settled and holds its port now, so it can be ended.
  if (d_.channel.job_status().is_ignored(job_id)) {
    d_.holders.kill_tunnel(local_port);
    return false;
  }
  d_.channel.book().session_numbered(job_id, index);
  platform::hold_point("tunnelled");
  d_.channel.log().info(fmt::format("Waiting for {} to Start\n", name), Json{{"job_id", job_id}, {"application", name}});
  return open_when_answering(job_id, command, index, local_port, path, password);
}

// Takes up an application whose launch an earlier run left half done. It differs from
// launch_one_application in reusing the recorded local port and the "final_cmd" that run stored,
// and in reading the password from the store.
bool LaunchSteps::resume_one_application(const std::string& job_id, const Json& cached_app, size_t index) {
  const std::string name = text_at(cached_app, "name");
  const std::string port_text = text_at(cached_app, "local_port");
  // One to five digits only, so std::stoi below can neither throw nor overflow on what the cache
  // holds.
  if (port_text.empty() || port_text.size() > 5 || port_text.find_first_not_of("0123456789") != std::string::npos) {
    d_.channel.update_job_status(job_id, "stderr", fmt::format("The cached port of {} is not a port: '{}'.", name, port_text));
    fail_launch(job_id);
    return false;
  }
  int local_port = std::stoi(port_text);
  d_.channel.log().info(fmt::format("Taking up the launch of {} of job {} on port {}, cut short by an earlier run's end.",
                                    name, job_id, local_port),
                        Json{{"job_id", job_id}, {"application", name}, {"local_port", local_port}});
  d_.channel.update_job_status(job_id, "app_status", "Reopening " + name);
  // The earlier run's tunnel outlived it; a tunnel of this run replaces it
  // behind the same port, which stays the application's.
  d_.holders.kill_tunnel(local_port, PortAfter::Kept);
  const Json record = d_.channel.retrieve_job_info_from_cache_file(job_id);
  if (!launch_may_continue(job_id)) return false;
  const Json& nodes = record.value("exec_vnode", Json::array());
  const bool login_job = nodes.is_array() && !nodes.empty() && text_of(nodes[0]) == "Login";
  // A login job's node list holds just the placeholder "Login", which is no host name, so the host
  // recorded with the application is used instead.
  const std::string node = login_job ? text_at(cached_app, "login_node") : application_node(record, cached_app);
  const std::string path_template = text_at(cached_app, "path");
  // A password only for an application that has to start again; one that
  // still runs keeps the one stored when it started.
  const std::string fresh_password =
      path_template.find("${RAND_PASSWORD}") != std::string::npos ? random_password(8) : "";
  d_.channel.book().launch_began(job_id, index);
  const TunnelStart tunnel =
      d_.tunnels.tunnel_and_launch(node, local_port, text_at(cached_app, "remote_port"), job_id,
                                   text_at(cached_app, "final_cmd"), index, fresh_password, true);
  if (tunnel.error) {
    if (d_.channel.job_status().is_ignored(job_id)) return false;
    d_.channel.log().error(fmt::format("Tunnel failed to launch: {}", *tunnel.error), Json{{"job_id", job_id}, {"error", *tunnel.error}});
    d_.channel.update_job_status(job_id, "stderr", fmt::format("Tunnel failed to launch: {}", *tunnel.error));
    fail_launch(job_id);
    return false;
  }
  local_port = tunnel.local_port;
  // Read after the tunnel has started, because only then is it settled whether the application was
  // started again with the fresh password or still runs with its old one. Using `fresh_password`
  // here would open a running application with the wrong password.
  const std::string password = d_.passwords.stored(job_id, index, name);
  return open_when_answering(job_id, cached_app, index, local_port,
                             platform::replace_all(path_template, "${RAND_PASSWORD}", password), password);
}

// A missing or null "policy_node_type" becomes nothing, which matters to "FirstNodeOfType" alone.
std::string LaunchSteps::application_node(const Json& record, const Json& command) {
  std::optional<std::string> policy_type;
  if (command.contains("policy_node_type") && command["policy_node_type"].is_string())
    policy_type = command["policy_node_type"].get<std::string>();
  return resolve_application_policy(record.value("exec_vnode", Json::array()),
                                    record.value("exec_vnode_types", Json::array()),
                                    text_at(command, "runs_on_policy"), policy_type)[0];
}

// The last step of both a new and a resumed launch. True means the application answered and its
// record says so, whether the tab is opened here or by the page.
bool LaunchSteps::open_when_answering(const std::string& job_id, const Json& command, size_t index, int local_port,
                                      const std::string& path, const std::string& password) {
  const std::string name = text_at(command, "name");
  d_.channel.update_job_status(job_id, "app_status", "Waiting for " + name + " to answer");
  if (!d_.readiness.wait_for_remote_service(local_port, job_id, index, command.value("ssl", false) == true)) return false;
  // Recorded before the tab is opened; after a restart launch_applications passes over
  // applications marked as running. False means the job has left the cache, which is worth a
  // warning only if it was not deleted.
  if (!d_.channel.book().server_running(job_id, index)) {
    if (!d_.channel.job_status().is_ignored(job_id))
      d_.channel.log().warning(fmt::format("We were about to launch '{}' but job ID'{}' can no longer be found in the job's "
                                "cache.", name, job_id), Json{{"job_id", job_id}, {"system", d_.channel.system_name()}});
    return false;
  }
  // A click on Open in the page opens the tab there; a second one from
  // here would be a surprise.
  if (page_open_claimed(job_id, index))
    d_.channel.log().info("application ready: the page opens its tab",
                          Json{{"job_id", job_id}, {"system", d_.channel.system_name()}, {"application", name}});
  else
    open_application(command.value("ssl", false) == true, local_port, path, password);
  return true;
}

std::string application_url(bool ssl, int local_port, const std::string& path) {
  // 127.0.0.1 on every platform: "localhost" may resolve to ::1, where
  // another user of the workstation can listen on the same port.
  return fmt::format("{}://127.0.0.1:{}/{}", ssl ? "https" : "http", local_port,
                     url_path_without_leading_slashes(path));
}

void LaunchSteps::open_application(bool ssl, int local_port, const std::string& path, const std::string& password) {
  const std::string url = application_url(ssl, local_port, path);
  std::string shown = url;
  // The log gets the address with the password replaced by as many asterisks. The check for empty
  // is needed because there is nothing to search for without a password.
  if (!password.empty()) shown = platform::replace_all(shown, password, std::string(password.size(), '*'));
  d_.channel.log().info(fmt::format("Opening new broswer tab to '{}'", shown), Json{{"local_port", local_port}});
  if (!d_.context.open_url) return;
  // A URL with a password is opened through an owner-only page, as the
  // first tab is: a browser's command line is visible to every local user.
  if (!password.empty() && !d_.context.redirect_folder.empty()) {
    const auto page = host::write_redirect_file(d_.context.redirect_folder, url);
    d_.context.open_url(host::file_url(page));
    // The page goes after a minute, or at once when the process ends.
    platform::process_threads().start([page] {
      platform::process_threads().pause(std::chrono::seconds(60));
      std::error_code ignored;
      // The error code overload does not throw, so a page that is already gone does not end this
      // thread with an exception.
      std::filesystem::remove(page, ignored);
    });
    return;
  }
  d_.context.open_url(url);
}

// The body of the launch thread. Exceptions are caught here because one that left a thread's
// function would end the whole process. An empty `plugin_to_add` means a new or resumed job,
// otherwise the commands are added to a job that already exists.
void LaunchSteps::launch_apps_for_running_job(const std::string& job_id, Json application_commands,
                                                 const std::string& plugin_to_add) {
  try {
    if (!application_commands.is_array() || application_commands.empty()) {
      d_.channel.log().critical("launch without application commands", launch_fields(d_.channel, job_id));
      return;
    }
    // A plugin added to a job keeps the status record that job has, so what it says of the other
    // applications is not wiped.
    if (plugin_to_add.empty() || !d_.channel.job_status().has_job(job_id)) d_.channel.job_status().set_job(job_id, job_status_record());
    // The commands' place in the job's list of applications: 0 for a job's own launch, the index
    // of the first addition for a plugin.
    std::optional<size_t> first_index = 0;
    if (!plugin_to_add.empty()) {
      first_index = add_applications(job_id, plugin_to_add, application_commands);
      // Clears the result of the job's earlier launch, which would otherwise read as the outcome
      // of this one.
      d_.channel.job_status().set_job_value(job_id, "apps_launched", "");
      if (!first_index && !d_.channel.job_status().is_ignored(job_id))
        d_.channel.log().warning("plugin not added: job not cached",
                                 Json{{"job_id", job_id}, {"system", d_.channel.system_name()}, {"plugin", plugin_to_add}});
    }
    if (first_index) {
      const bool opened = launch_applications(job_id, application_commands, *first_index);
      // A launch that a shutdown ended is taken up at the next start.
      if (!platform::process_threads().stopping())
        for (size_t i = 0; i < application_commands.size(); ++i) d_.channel.book().launch_ended(job_id, *first_index + i);
      // A launch that opened everything skips the check for deletion below.
      if (opened) return;
    }
  } catch (const std::exception& e) {
    if (!d_.channel.job_status().is_ignored(job_id))
      d_.channel.log().error(fmt::format("The launch of job ID {} ended with an unexpected error: {}", job_id, e.what()),
                             Json{{"job_id", job_id}, {"system", d_.channel.system_name()}, {"error", e.what()}},
                             logs::kWithStack);
  }
  // However far it got, a launch whose job was deleted says so once; the
  // delete stops the job's applications first, which may end the launch
  // just before the job itself goes.
  if (d_.channel.job_status().is_ignored(job_id) || d_.channel.job_status().value(job_id, "deleting") == true)
    d_.channel.log().info(fmt::format("Job ID {}: launch ended: deleted", job_id), Json{{"job_id", job_id}});
}

// Waits for the job, then for its node, then starts the applications in order. It returns true
// when every one of them has been opened, resumed or passed over, and stops at the first that
// fails.
bool LaunchSteps::launch_applications(const std::string& job_id, const Json& application_commands,
                                         size_t first_index) {
  Json record;
  if (!wait_until_running(job_id, record)) return false;
  d_.channel.update_job_status(job_id, "app_status", "Job is running");
  d_.events.log_to_remote_server(job_id, "Running");
  std::optional<int> probed_port = wait_until_node_answers(job_id, record);
  if (!probed_port) return false;
  platform::hold_point("node-answered");
  // After a crash the record tells what the earlier run got done: an
  // application that answered stays as it is, one whose launch was cut
  // short is taken up again, the others are launched.
  const Json cached_apps = d_.channel.retrieve_job_info_from_cache_file(job_id).value("apps", Json::array());
  for (size_t i = 0; i < application_commands.size(); ++i) {
    const size_t index = first_index + i;
    // An index past the end of the cached list gives an empty object, so the flags below read as
    // false and the application is launched.
    const Json cached = cached_apps.is_array() && index < cached_apps.size() ? cached_apps[index] : Json::object();
    // An application missing from the record is launched, and fails
    // there with its reason, rather than passed over as done.
    const bool known = cached.is_object();
    // Stopped applications are passed over too: they were ended on purpose, and a restart must not
    // bring them back.
    if (known && (cached.value("stopped", false) == true || cached.value("remote_server_running", false) == true))
      continue;
    // Resuming needs the recorded local port; a launch cut short before a port was stored has
    // nothing to take up and starts from the beginning.
    const bool cut_short = known && cached.value("launching", false) == true && text_at(cached, "local_port") != "";
    const bool done = cut_short ? resume_one_application(job_id, cached, index)
                                : launch_one_application(job_id, application_commands[i], index, probed_port);
    if (!done) return false;
  }
  host::purge_private_keys(d_.context.channel->home, d_.channel.log(), text_at(d_.channel.hpc_data(), "name"));
  // Reached only when no application failed, so "success" speaks for the whole launch; the
  // progress text is cleared after it.
  d_.channel.job_status().set_job_value(job_id, "apps_launched", "success");
  d_.channel.update_job_status(job_id, "app_status", "");
  d_.ports.delete_app_launch_file(job_id);
  d_.events.log_to_remote_server(job_id, "success");
  return true;
}

// Page requests and launch threads meet in `page_opens_`, hence the lock. The job ID is shortened
// here as in the lookup, so a full and a short ID name the same claim, and claiming twice leaves
// one entry.
void LaunchSteps::claim_page_open(const std::string& job_id, size_t app_index) {
  std::lock_guard lock(mutex_);
  page_opens_.insert({comms::short_job_id(job_id), app_index});
}

// Drops the claims of all applications of the given jobs. The short IDs are gathered before the
// lock is taken, to hold it just for the removal.
void LaunchSteps::forget_page_opens(const std::vector<std::string>& job_ids) {
  std::set<std::string> gone;
  for (const auto& id : job_ids) gone.insert(comms::short_job_id(id));
  std::lock_guard lock(mutex_);
  std::erase_if(page_opens_, [&](const auto& claim) { return gone.contains(claim.first); });
}

// Looking does not use up the claim; it stays until forget_page_opens removes the job's claims.
bool LaunchSteps::page_open_claimed(const std::string& job_id, size_t app_index) const {
  std::lock_guard lock(mutex_);
  return page_opens_.contains({comms::short_job_id(job_id), app_index});
}

}  // namespace vantrel::launcher
