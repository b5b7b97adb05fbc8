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
#include "launcher/system_launcher.h"
#include "logs/logger.h"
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
  const unsigned value = (unsigned(raw[0]) << 24) | (unsigned(raw[1]) << 16) | (unsigned(raw[2]) << 8) | raw[3];
  return "HN" + std::to_string(100000 + value % 899999);
}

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

Json distinct_groups(const Json& commands) {
  Json groups = Json::array();
  std::set<std::string> seen;
  for (const Json& command : commands) {
    const std::string group = text_at(command, "app_group");
    if (seen.insert(group).second) groups.push_back(group);
  }
  return groups;
}

std::string url_path_without_leading_slashes(std::string path) {
  size_t start = path.find_first_not_of('/');
  return start == std::string::npos ? "" : path.substr(start);
}

}  // namespace

void SystemLauncher::setup_remote_ssh_keys() {
  const std::string script = platform::replace_all(
      text_at(hpc_data(), "projects_home") + "/datools/utils/setup_Vantrel_ssh_keys.sh", "\\", "/");
  auto result = exec_ssh_cmd(user(), active_login_host(),
                             shell_quote("/bin/bash -l -c " + shell_quote(script)), "", hpc_data());
  if (result.rc != 0) log().critical("Vantrel ssh key setup failed!");
}

bool SystemLauncher::prepare_remote_side(const std::string& job_id_for_log) {
  if (!run_user_checks_set_hpc_vars(user())) {
    const std::string message =
        fmt::format("Environment check failed! See log '{}' for details.", output_log().string());
    update_job_status("", "qsub_stderr", message);
    log().error(message);
    return false;
  }
  auto made = exec_ssh_cmd(user(), active_login_host(), "'mkdir -p $HOME/.Vantrel/{env,launch,logs,sessions,.sockets}'",
                           job_id_for_log, hpc_data());
  if (made.rc != 0) {
    log().critical("Could not create ~/.Vantrel dir structure.");
    return false;
  }
  return true;
}

LaunchStart SystemLauncher::refuse_launch(const std::string& message) {
  update_job_status("", "qsub_stderr", message);
  log().error(message, Json{{"system", system_name()}});
  return {"", message};
}

std::optional<std::string> SystemLauncher::launch_preconditions(const std::string& auth_type) {
  if (auth_type == "DravoGateway" && context_.channel->platform == platform::Platform::Windows &&
      context_.channel->home.string().find(' ') != std::string::npos)
    return "Unable to launch cloud jobs due to spaces in HOME path.\nVisit " + context_.cloud_home_spaces_help_url +
           " for instructions on how to resolve this issue.";
  return std::nullopt;
}

LaunchStart SystemLauncher::submit_to_scheduler(const std::string& user, const std::string& account,
                                                const std::string& hours, const std::string& node_type,
                                                const std::string& queue, int num_nodes, Json& record) {
  if (!scheduler()) return refuse_launch("This system has no scheduler that Vantrel knows.");
  std::optional<std::string> chosen_queue;
  if (!queue.empty()) chosen_queue = queue;
  schedulers::Submission submission;
  try {
    submission = scheduler()->submit_job(user, account, hours, node_type, std::to_string(num_nodes), chosen_queue);
  } catch (const std::invalid_argument& e) {
    submission.error = e.what();
  }
  if (submission.job_id.empty())
    return refuse_launch(fmt::format("Could not get job ID from scheduler. ({}) Please check '{}' for details.",
                                     submission.error, output_log().string()));
  record = submission.record.is_object() ? submission.record : job_cache_structure();
  return {comms::short_job_id(submission.job_id), ""};
}

LaunchStart SystemLauncher::get_node_and_launch_applications(const std::string& user, const std::string& account,
                                                             const std::string& hours, const std::string& node_type,
                                                             const std::string& queue, int num_nodes,
                                                             const Json& application_commands, const Json& submission) {
  set_user(user);
  log().info("Launching job on " + text_at(hpc_data(), "name"), Json{{"system", system_name()}});
  const std::string auth_type = text_at(hpc_data(), "auth_type");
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
    Json app = app_status_structure();
    for (auto& [key, value] : command.items()) app[key] = value;
    apps.push_back(app);
  }
  record["apps"] = apps;
  record["plugins"] = distinct_groups(application_commands);
  if (submission.is_object() && !submission.empty()) record["submission"] = submission;
  // The job has its status record and its whole cache record, applications
  // included, before anything else can see or refresh it.
  job_status().set_job(start.job_id, _job_status_dict());
  book().submitted(start.job_id, record);
  if (batch_job) {
    log().info("Submitted Job " + start.job_id, Json{{"job_id", start.job_id}, {"system", system_name()}});
    update_jobs_cache(Json::object(), true, std::nullopt, true);
  }
  if (!apps.empty()) log_to_remote_server(start.job_id, "submit", node_type);
  log().info("launch thread started", Json{{"job_id", start.job_id}, {"system", system_name()}});
  start_launch_thread(start.job_id, apps);
  return start;
}

void SystemLauncher::login_node_launch(const std::string& user, const Json& launch_commands, const Json& submission) {
  set_user(user);
  log().info("Launching job on " + text_at(hpc_data(), "name"));
  if (!prepare_remote_side("")) return;
  if (!scheduler()) {
    update_job_status("", "qsub_stderr", "This system has no scheduler that Vantrel knows.");
    return;
  }
  std::set<std::string> known;
  const Json cached = jobs_cache_part();
  for (auto& [id, unused] : cached.items()) known.insert(id);
  const Json listed_before = scheduler()->get_jobs(user, user);
  for (auto& [id, unused] : listed_before.items()) {
    if (known.contains(id)) continue;
    log().info(fmt::format("Ignoring job ID {} since it's not already in our cache.", id));
    job_status().ignore(id);
    known.insert(id);
  }
  if (text_at(hpc_data(), "auth_type") != "DravoGateway") setup_remote_ssh_keys();

  for (const Json& launch : launch_commands) {
    // The plugin's launch script runs as written on the login host: its
    // placeholders are filled in and "\$" becomes "$" as the launch file
    // does; the whole line is one word for the local splitting, so nothing
    // of it is read before the remote shell.
    std::vector<std::pair<std::string, std::string>> variables;
    const Json hpc_vars = hpc_variables();
    for (auto& [key, value] : hpc_vars.items()) variables.emplace_back(key, text_of(value));
    const std::string command = platform::replace_all(
        host::placeholder_substitution(text_at(launch, "command"), variables), "\\$", "$");
    auto result = exec_ssh_cmd(user, active_login_host(), shell_quote(command), "", hpc_data(),
                               comms::RemoteCall{.retry = false});
    if (result.rc != 0) update_job_status("", "qsub_stderr", result.err + result.out);
    else update_job_status("", "stdout", result.out);
    Json listed = update_jobs_cache(Json::object(), true, user, true);
    std::vector<std::string> new_jobs;
    if (listed.is_object())
      for (auto& [id, unused] : listed.items())
        if (!known.contains(id)) new_jobs.push_back(id);
    for (const std::string& id : new_jobs) {
      known.insert(id);
      Json apps = Json::array();
      const Json remote_apps = launch.value("remote_apps", Json::object());
      for (auto& [name, remote] : remote_apps.items()) {
        Json app = app_status_structure();
        app["name"] = name;
        app["app_group"] = launch.value("app_group", Json(""));
        app["path"] = remote.contains("path") ? remote["path"] : Json(nullptr);
        app["ssl"] = remote.value("ssl", false);
        if (remote.contains("port")) app["remote_port"] = remote["port"];
        if (remote.contains("socket")) app["remote_port"] = remote["socket"];
        app["is_socket"] = remote.contains("socket") && !text_of(remote["socket"]).empty();
        app["local_port"] = "";
        app["final_cmd"] = "";
        app["runs_on_policy"] = remote.value("runsOnPolicy", Json(nullptr));
        app["policy_node_type"] = remote.value("policyNodeType", Json(nullptr));
        apps.push_back(app);
      }
      const std::string group = text_at(launch, "app_group");
      Json extra{{"custom", true}};
      if (submission.is_object() && !submission.empty()) extra["submission"] = submission;
      book().applications_added(id, group, apps, extra);
      job_status().set_job(id, _job_status_dict());
      log_to_remote_server(id, "submit", "custom");
      start_launch_thread(id, apps);
    }
    std::string ids;
    for (const std::string& id : new_jobs) ids += (ids.empty() ? "" : ", ") + id;
    log().info(fmt::format("All threads started for {}'s job ID(s) {}", text_at(hpc_data(), "name"), ids));
  }
}

void SystemLauncher::start_launch_thread(const std::string& job_id, Json application_commands,
                                         const std::string& plugin_to_add) {
  const bool started = platform::process_threads().start(
      [this, job_id, commands = std::move(application_commands), plugin_to_add]() mutable {
        launch_apps_for_running_job(job_id, std::move(commands), plugin_to_add);
      });
  if (!started) log().warning("launch not started: shutting down", Json{{"job_id", job_id}, {"system", system_name()}});
}

std::vector<std::string> SystemLauncher::resolve_application_policy(const Json& exec_vnode,
                                                                    const Json& exec_vnode_types,
                                                                    const std::string& given_policy,
                                                                    const std::optional<std::string>& node_type) {
  std::string policy = given_policy;
  std::optional<std::string> chosen;
  if (policy == "AllNodesOfType" || policy == "AllNodes") {
    log().warning(fmt::format("We do not support the policy '{}' just yet. Defaulting to 'FirstNode' policy.", policy));
    policy = "FirstNode";
  }
  const size_t count = exec_vnode.is_array() ? exec_vnode.size() : 0;
  if (policy == "FirstNodeOfType") {
    const size_t type_count = exec_vnode_types.is_array() ? exec_vnode_types.size() : 0;
    if (count != type_count) {
      log().error(fmt::format("Cannot resolve policy '{}' when exec_vnode and exec_vnode_types lists are of "
                              "different lengths", policy));
    } else if (!node_type || node_type->empty()) {
      log().error(fmt::format("Must provide 'node_type' for app in plugin file when using '{}'", policy));
    } else {
      for (size_t i = 0; i < count && !chosen; ++i)
        if (text_of(exec_vnode_types[i]) == *node_type) chosen = text_of(exec_vnode[i]);
      if (!chosen) log().error(fmt::format("Node type '{}' does not exist in exec_vnode_types.", *node_type));
    }
  } else if (policy == "FirstNode") {
    if (count) chosen = text_of(exec_vnode[0]);
  } else {
    log().warning(fmt::format("Unknown policy '{}'. Defaulting to first node in exec_vnode list", policy));
  }
  if (!chosen) chosen = count ? text_of(exec_vnode[0]) : "";
  return {*chosen};
}

bool SystemLauncher::launch_may_continue(const std::string& job_id) {
  // A deleted job ends its launch quietly: the launch thread says so once
  // as it ends (launch_apps_for_running_job).
  if (job_status().is_ignored(job_id)) return false;
  if (!job_status().has_job(job_id)) {
    log().warning(fmt::format("Cannot continue launching apps for '{}' since the job no longer exists in the job "
                              "status structure.", job_id));
    update_job_status(job_id, "apps_launched", "failed");
    delete_app_launch_file(job_id);
    log_to_remote_server(job_id, "fail");
    return false;
  }
  return true;
}

void SystemLauncher::fail_launch(const std::string& job_id) {
  delete_app_launch_file(job_id);
  // A launch that a delete ended did not fail.
  if (job_status().is_ignored(job_id)) return;
  update_job_status(job_id, "apps_launched", "failed");
  log_to_remote_server(job_id, "fail");
}

// Applications are added to the record in one transaction, so that two
// additions to one job at the same moment both stay. Returns the index of
// the first new application, or nothing when the job is gone.
std::optional<size_t> SystemLauncher::add_applications(const std::string& job_id, const std::string& plugin,
                                                       const Json& apps) {
  return book().applications_added(job_id, plugin, apps);
}

bool SystemLauncher::wait_until_running(const std::string& job_id, Json& record) {
  while (true) {
    record = retrieve_job_info_from_cache_file(job_id);
    if (!launch_may_continue(job_id)) return false;
    if (text_at(record, "node_type") != "Login") {
      // Launches waiting on this system share one listing per cycle.
      const auto refresh = [this] { return update_jobs_cache(Json::object(), true, std::nullopt, true); };
      Json jobs = cycle_refresh_.look(refresh);
      // A shared listing that began before this job was submitted does not
      // know it yet (it may even be empty): this launch asks for its own.
      if (!jobs.is_object() || !jobs.contains(job_id)) jobs = refresh();
      // A listing without the job may just show that it was deleted.
      if (!launch_may_continue(job_id)) return false;
      if (!jobs.is_object() || jobs.empty()) {
        log().error("Update Jobs Cache didn't return any jobs.");
        update_job_status("", "qsub_stderr",
                          fmt::format("Job '{}' on {} has failed to launch properly.  Please check the system "
                                      "status and your local connection then restart Vantrel.  See log for "
                                      "details: {}", job_id, text_at(hpc_data(), "name"), output_log().string()));
        fail_launch(job_id);
        return false;
      }
      // The refresh may just have found the job running: look at what it
      // wrote, not at the record from before it, or every launch waits one
      // cycle more than it needs.
      record = retrieve_job_info_from_cache_file(job_id);
    }
    const Json& nodes = record.value("exec_vnode", Json::array());
    if (text_at(record, "state") == "Running" && nodes.is_array() && !nodes.empty()) return true;
    if (!pause_for(context_.timing.launch_cycle_s)) return false;
  }
}

std::optional<int> SystemLauncher::wait_until_node_answers(const std::string& job_id, const Json& record) {
  const std::string node = platform::to_lower(text_of(record["exec_vnode"][0]));
  while (true) {
    if (!launch_may_continue(job_id)) return std::nullopt;
    try {
      const int free_port = get_free_remote_port(node, false);
      log().info(fmt::format("Remote node '{}' is accessible.", node));
      return free_port;
    } catch (const std::invalid_argument& e) {
      // A node name from the scheduler that is not a plain host name.
      log().error(e.what());
      update_job_status(job_id, "stderr", e.what());
      fail_launch(job_id);
      return std::nullopt;
    } catch (const NodeUnreachable&) {
      log().warning(fmt::format("Remote node '{}' is not accessible.", node));
      update_job_status(job_id, "app_status", fmt::format("Waiting for node '{}' to accept connections", node));
      if (!pause_for(context_.timing.launch_cycle_s)) return std::nullopt;
    }
  }
}

bool SystemLauncher::launch_one_application(const std::string& job_id, const Json& command, size_t index,
                                            std::optional<int>& probed_port) {
  const std::string name = text_at(command, "name");
  update_job_status(job_id, "app_status", "Waiting for " + name + " to Start");
  int local_port = get_next_free_local_port(0);
  std::string path = text_at(command, "path");
  std::string password;
  if (path.find("RAND_PASSWORD") != std::string::npos) {
    log().info("Generating password for " + name);
    password = random_password(8);
    path = platform::replace_all(path, "${RAND_PASSWORD}", password);
  }
  if (name == "vnc" && text_at(command, "command").find("Dynamic_Resolution") != std::string::npos)
    path += "&resize=remote";
  Json record = retrieve_job_info_from_cache_file(job_id);
  // A job deleted since the node answered has no nodes left to choose from.
  if (!launch_may_continue(job_id)) return false;
  std::optional<std::string> policy_type;
  if (command.contains("policy_node_type") && command["policy_node_type"].is_string())
    policy_type = command["policy_node_type"].get<std::string>();
  const std::string node = resolve_application_policy(record.value("exec_vnode", Json::array()),
                                                      record.value("exec_vnode_types", Json::array()),
                                                      text_at(command, "runs_on_policy"), policy_type)[0];
  log().info(fmt::format("Tunneling to node '{}' for application '{}'", node, name));
  const std::string command_text = text_at(command, "command");
  const std::string remote_port = text_of(command.value("remote_port", Json("")));
  // The node probe's port serves the first application on that node that
  // asks for a free port; the others ask the node themselves.
  std::optional<int> free_port;
  const Json& nodes = record.value("exec_vnode", Json::array());
  if (probed_port && remote_port.find("${FREE_PORT}") != std::string::npos && !nodes.empty() &&
      platform::to_lower(node) == platform::to_lower(text_of(nodes[0])))
    free_port = std::exchange(probed_port, std::nullopt);
  try {
    local_port = tunnel_and_launch(node, local_port, remote_port, job_id, command_text, index, password, false,
                                   !command_text.empty(), free_port);
  } catch (const std::exception& e) {
    if (job_status().is_ignored(job_id)) return false;  // deleted meanwhile: no failure
    log().error(fmt::format("Tunnel failed to launch: {}", e.what()));
    update_job_status(job_id, "stderr", fmt::format("Tunnel failed to launch: {}", e.what()));
    fail_launch(job_id);
    return false;
  }
  // A delete that landed while the tunnel started may not have seen it:
  // the tunnel has settled and holds its port now, so it can be ended.
  if (job_status().is_ignored(job_id)) {
    kill_tunnel(local_port);
    return false;
  }
  book().session_numbered(job_id, index);
  log().info(fmt::format("Waiting for {} to Start\n", name));
  update_job_status(job_id, "app_status", "Waiting for " + name + " to answer");
  if (!wait_for_remote_service(local_port, job_id, index, command.value("ssl", false) == true)) return false;
  if (!book().server_running(job_id, index)) {
    if (!job_status().is_ignored(job_id))
      log().warning(fmt::format("We were about to launch '{}' but job ID'{}' can no longer be found in the job's "
                                "cache.", name, job_id));
    return false;
  }
  // A click on Open in the page opens the tab there; a second one from
  // here would be a surprise.
  if (page_open_claimed(job_id, index))
    log().info(fmt::format("{} is ready; the page that asked for it opens its tab.", name));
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

void SystemLauncher::open_application(bool ssl, int local_port, const std::string& path, const std::string& password) {
  const std::string url = application_url(ssl, local_port, path);
  std::string shown = url;
  if (!password.empty()) shown = platform::replace_all(shown, password, std::string(password.size(), '*'));
  log().info(fmt::format("Opening new broswer tab to '{}'", shown));
  if (!context_.open_url) return;
  // A URL with a password is opened through an owner-only page, as the
  // first tab is: a browser's command line is visible to every local user.
  if (!password.empty() && !context_.redirect_folder.empty()) {
    const auto page = host::write_redirect_file(context_.redirect_folder, url);
    context_.open_url(host::file_url(page));
    // The page goes after a minute, or at once when the process ends.
    platform::process_threads().start([page] {
      platform::process_threads().pause(std::chrono::seconds(60));
      std::error_code ignored;
      std::filesystem::remove(page, ignored);
    });
    return;
  }
  context_.open_url(url);
}

void SystemLauncher::launch_apps_for_running_job(const std::string& job_id, Json application_commands,
                                                 const std::string& plugin_to_add) {
  try {
    if (!application_commands.is_array() || application_commands.empty()) {
      log().critical(fmt::format("Cannot launch applications for job ID {} without application commands.", job_id));
      return;
    }
    if (plugin_to_add.empty() || !job_status().has_job(job_id)) job_status().set_job(job_id, _job_status_dict());
    std::optional<size_t> first_index = 0;
    if (!plugin_to_add.empty()) {
      first_index = add_applications(job_id, plugin_to_add, application_commands);
      job_status().set_job_value(job_id, "apps_launched", "");
      if (!first_index && !job_status().is_ignored(job_id))
        log().warning(fmt::format("Cannot add {} to job ID {}: the job is no longer cached.", plugin_to_add, job_id));
    }
    if (first_index && launch_applications(job_id, application_commands, *first_index)) return;
  } catch (const std::exception& e) {
    if (!job_status().is_ignored(job_id))
      log().error(fmt::format("The launch of job ID {} ended with an unexpected error: {}", job_id, e.what()),
                  Json::object(), logs::kWithStack);
  }
  // However far it got, a launch whose job was deleted says so once; the
  // delete stops the job's applications first, which may end the launch
  // just before the job itself goes.
  if (job_status().is_ignored(job_id) || job_status().value(job_id, "deleting") == true)
    log().info(fmt::format("Job ID {}: launch ended: deleted", job_id), Json{{"job_id", job_id}});
}

bool SystemLauncher::launch_applications(const std::string& job_id, const Json& application_commands,
                                         size_t first_index) {
  Json record;
  if (!wait_until_running(job_id, record)) return false;
  update_job_status(job_id, "app_status", "Job is running");
  log_to_remote_server(job_id, "Running");
  std::optional<int> probed_port = wait_until_node_answers(job_id, record);
  if (!probed_port) return false;
  for (size_t i = 0; i < application_commands.size(); ++i)
    if (!launch_one_application(job_id, application_commands[i], first_index + i, probed_port)) return false;
  host::purge_private_keys(context_.channel->home, log(), text_at(hpc_data(), "name"));
  job_status().set_job_value(job_id, "apps_launched", "success");
  update_job_status(job_id, "app_status", "");
  delete_app_launch_file(job_id);
  log_to_remote_server(job_id, "success");
  return true;
}

}  // namespace vantrel::launcher
