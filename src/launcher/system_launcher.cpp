#include "launcher/system_launcher.h"

#include <fmt/format.h>

#include <chrono>

#include "comms/jobs_cache.h"
#include "launcher/analytics.h"
#include "logs/log_system.h"
#include "platform/text.h"
#include "platform/user_names.h"

namespace vantrel::launcher {

std::mutex& port_check_lock() {
  static std::mutex lock;
  return lock;
}

SystemLauncher::SystemLauncher(const std::string& system_name, const Json& hpc_data, const LauncherContext& context)
    : comms::RemoteCommunicator(system_name, hpc_data,
                                logs::log_system().add_file_logger(platform::to_lower(system_name)),
                                *context.channel),
      context_(context),
      output_log_(context.log_dir / (platform::to_lower(system_name) + ".log")),
      secrets_(context.app_secrets_file),
      cycle_refresh_(std::chrono::duration_cast<SharedRefresh::Clock::duration>(
          std::chrono::duration<double>(context.timing.launch_cycle_s))) {
  scheduler_ = schedulers::make_scheduler(*this, context_.scheduler_settings);
  choose_user();
  create_status_records_for_cached_jobs();
  log().info("Properties", context_.properties ? context_.properties() : Json::object());
}

void SystemLauncher::choose_user() {
  const std::string auth_type = hpc_data().value("auth_type", "");
  const Json& settings = context_.channel->user_data;
  if (auth_type == "DravoGateway") {
    Json users = settings.value("cloud_users", Json::object());
    if (users.contains(system_name()) && users[system_name()].is_string()) set_user(users[system_name()]);
    return;
  }
  Json creds = settings.value("pki_creds", Json::object());
  if (auth_type != "PKI" || !creds.contains(system_name())) return;
  const Json& entry = creds[system_name()];
  if (entry.is_object() && entry.contains("username") && entry["username"].is_string())
    set_user(entry["username"]);
  else
    log().error("Could not set user: 'username'");
}

void SystemLauncher::create_status_records_for_cached_jobs() {
  Json jobs;
  try {
    jobs = comms::retrieve_jobs_cache_file(context_.channel->jobs_cache_file, system_name());
  } catch (const std::exception& e) {
    log().error(std::string("Could not read the jobs cache: ") + e.what());
    return;
  }
  if (!jobs.is_object() || jobs.contains(system_name())) return;  // the whole file: not ours
  std::set<std::string> cached;
  for (auto& [job_id, record] : jobs.items()) {
    job_status().set_job(job_id, _job_status_dict());
    cached.insert(job_id);
  }
  // Passwords of jobs that left the cache while nothing could forget them
  // (a crash between the two writes) go now.
  if (auto error = secrets_.keep_only_jobs(system_name(), cached))
    log().warning("Could not tidy the stored application passwords: " + *error);
}

void SystemLauncher::jobs_left_cache(const std::vector<std::string>& job_ids) {
  // A tunnel that a launch started while the delete ran is ended here or,
  // if it was noted after this look, by the launch itself.
  end_tunnels_of(job_ids);
  if (auto error = secrets_.forget_jobs(system_name(), job_ids))
    log().warning("Could not drop the stored application passwords of jobs that ended: " + *error);
}

std::string SystemLauncher::user() const {
  std::lock_guard lock(mutex_);
  return user_;
}

bool SystemLauncher::set_user(const std::string& user) {
  // The last check before the name reaches ssh and scp, whatever brought it
  // (a route, user.json, a Kerberos ticket).
  if (!user.empty() && !platform::is_valid_user_name(user)) {
    log().error(fmt::format("Refusing the user name '{}' for {}: not a plain login name.", user, system_name()));
    return false;
  }
  std::lock_guard lock(mutex_);
  user_ = user;
  return true;
}

std::string SystemLauncher::system_availability() const {
  std::lock_guard lock(mutex_);
  return system_availability_;
}

void SystemLauncher::set_system_availability(const std::string& value) {
  std::lock_guard lock(mutex_);
  system_availability_ = value;
}

Json SystemLauncher::_job_status_dict() {
  Json record = Json::object();
  for (const char* key : {"apps_launched", "stderr", "stdout", "warn_msg", "app_status", "access_banner"})
    record[key] = "";
  record["tunnel_out"] = Json::object();
  record["displayTableInfo"] = false;
  return record;
}

Json SystemLauncher::app_status_structure() {
  Json record = Json::object();
  for (const char* key : {"command", "stop", "name", "remote_port", "local_port", "tunnel_status"}) record[key] = "";
  record["tunnel_started"] = false;
  record["remote_server_running"] = false;
  record["stopped"] = false;
  return record;
}

Json SystemLauncher::job_log_structure() const {
  Json record = Json::object();
  for (const char* key : {"system", "job_id", "application", "node_type", "status", "queue", "walltime",
                          "num_nodes", "log_file"})
    record[key] = "";
  record["user_info"] = context_.user_info ? context_.user_info() : Json::object();
  return record;
}

std::string SystemLauncher::create_app_string(const Json& apps) {
  std::string text;
  bool first = true;
  for (const Json& app : apps) {
    const std::string command = app.value("command", Json("")).is_string() ? app.value("command", "") : "";
    std::vector<std::string> words = platform::split(command, ' ');
    std::string parameters;
    for (size_t i = 0; i < words.size(); ++i) {
      if (words[i].find("utils") == std::string::npos) continue;
      for (size_t j = i + 1; j < words.size(); ++j) parameters += (j > i + 1 ? " " : "") + words[j];
      break;
    }
    std::string item = app.value("name", Json("")).is_string() ? app.value("name", "") : "";
    item += " " + parameters;
    text += first ? item : ", " + item;
    first = false;
  }
  return platform::trim(text);
}

void SystemLauncher::log_to_remote_server(const std::string& job_id, const std::string& status,
                                          const std::optional<std::string>& node_type) {
  if (context_.analytics_url.empty()) {
    static std::once_flag told;
    std::call_once(told, [this] { log().info("No analytics service is configured: job events are not sent."); });
    return;
  }
  Json cached;
  try {
    cached = retrieve_job_info_from_cache_file(job_id);
  } catch (const std::exception& e) {
    log().error(std::string("Could not read the jobs cache: ") + e.what());
    return;
  }
  if (cached.empty()) {
    log().warning(fmt::format("Cannot log to remote server since '{}' does not exist in jobs cache file.", job_id));
    return;
  }
  if (cached.value("logged_status", false) == true) {
    log().warning(fmt::format("Job {} for {} has already been logged. Status '{}' will be ignored.", job_id,
                              system_name(), status));
    return;
  }
  Json event = job_log_structure();
  event["application"] = create_app_string(cached.value("apps", Json::array()));
  event["system"] = system_name();
  event["job_id"] = job_id;
  event["status"] = status;
  event["queue"] = cached.value("queue", Json(""));
  event["num_nodes"] = cached.value("node_count", Json(""));
  event["walltime"] = cached.value("walltime", Json(""));
  if (node_type) event["node_type"] = *node_type;
  if (status == "fail") {
    using namespace std::chrono;
    auto millis = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    const std::string name = fmt::format("{}_{}.log", user(), millis);
    event["log_file"] = name;
    if (auto error = upload_file(context_.analytics_url + "/upload-log-file/filename=" + name, output_log_, "file"))
      log().info("Could not upload log file to remote server: " + *error, Json::object(), logs::kWithStack);
  }
  if (auto error = post_json(context_.analytics_url + "/log-job-info-v1.2", event)) {
    log().error("Could not log to remote server: " + *error, Json::object(), logs::kWithStack);
    return;
  }
  // The posts take up to 40 s; only the one key this report owns is written,
  // so what others changed meanwhile (a stop, a tunnel) stays.
  if (status == "success" || status == "fail") book().logged_status_noted(job_id);
}

}  // namespace vantrel::launcher
