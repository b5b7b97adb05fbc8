#include "launcher/system_launcher.h"

#include "comms/jobs_cache.h"
#include "comms/user_key_systems.h"
#include "logs/log_system.h"
#include "platform/text.h"

namespace vantrel::launcher {

SystemLauncher::SystemLauncher(const std::string& system_name, const Json& hpc_data, const LauncherContext& context)
    : comms::RemoteCommunicator(system_name, hpc_data,
                                logs::log_system().add_file_logger(platform::to_lower(system_name)),
                                *context.channel),
      launch_context_(context),
      output_log_(context.log_dir / (platform::to_lower(system_name) + ".log")),
      scheduler_(schedulers::make_scheduler(*this, context.scheduler_settings)),
      account_(*this),
      passwords_(*this, context.app_secrets_file),
      events_(*this, account_, context, output_log_),
      ports_(*this, account_, context, highest_port_used),
      holders_(*this, ports_, heal_book_),
      readiness_(*this, account_, context, holders_),
      tunnels_({*this, account_, context, ports_, holders_, readiness_, heal_book_, passwords_, events_}),
      refresh_(*this, account_, scheduler_.get(), is_update_jobs_cache_running),
      launch_({*this, account_, context, scheduler_.get(), refresh_, ports_, holders_, readiness_, tunnels_, events_,
               output_log_, passwords_}),
      stop_({*this, account_, context, holders_, passwords_}),
      reports_(*this, account_, context, show_queues_parser_running) {
  choose_user();
  create_status_records_for_cached_jobs();
  log().info("Properties", launch_context_.properties ? launch_context_.properties() : Json::object());
}

void SystemLauncher::choose_user() {
  const std::string auth_type = hpc_data().value("auth_type", "");
  const Json& settings = launch_context_.channel->user_data;
  if (auth_type == "DravoGateway") {
    Json users = settings.value("cloud_users", Json::object());
    if (users.contains(system_name()) && users[system_name()].is_string()) set_user(users[system_name()]);
    return;
  }
  if (auth_type == comms::kUserKeyAuthType) {
    // An added system names its user in its own record.
    if (hpc_data().contains("user") && hpc_data()["user"].is_string()) set_user(hpc_data()["user"]);
    return;
  }
  Json creds = settings.value("pki_creds", Json::object());
  if (auth_type != "PKI" || !creds.contains(system_name())) return;
  const Json& entry = creds[system_name()];
  if (entry.is_object() && entry.contains("username") && entry["username"].is_string())
    set_user(entry["username"]);
  else
    log().error("Could not set user: 'username'", Json{{"system", system_name()}});
}

void SystemLauncher::create_status_records_for_cached_jobs() {
  Json jobs;
  try {
    jobs = comms::retrieve_jobs_cache_file(launch_context_.channel->jobs_cache_file, system_name());
  } catch (const std::exception& e) {
    log().error("jobs cache unreadable", Json{{"system", system_name()}, {"error", e.what()}});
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
  passwords_.keep_only_jobs(cached);
}

void SystemLauncher::jobs_left_cache(const std::vector<std::string>& job_ids) {
  // A tunnel that a launch started while the delete ran is ended here or,
  // if it was noted after this look, by the launch itself.
  holders_.end_tunnels_of(job_ids);
  passwords_.forget_jobs(job_ids);
  // What the program noted per application goes with the job.
  heal_book_.forget_jobs(job_ids);
  launch_.forget_page_opens(job_ids);
}

}  // namespace vantrel::launcher
