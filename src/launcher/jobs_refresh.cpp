// The jobs cache refresh: this system's part of the jobs cache brought up
// to date with what the scheduler lists.
#include <fmt/format.h>

#include "launcher/system_launcher.h"
#include "logs/logger.h"
#include "platform/text.h"

namespace vantrel::launcher {

namespace {

// Clears the running flag on every way out, errors included.
class RunningFlag {
 public:
  explicit RunningFlag(std::atomic<bool>& flag) : flag_(flag) { flag_.store(true); }
  ~RunningFlag() { flag_.store(false); }
  RunningFlag(const RunningFlag&) = delete;
  RunningFlag& operator=(const RunningFlag&) = delete;

 private:
  std::atomic<bool>& flag_;
};

bool has_items(const Json& record, const char* key) {
  return record.contains(key) && record[key].is_array() && !record[key].empty();
}

}  // namespace

Json SystemLauncher::update_jobs_cache(const Json& old_jobs_cache, bool force,
                                       const std::optional<std::string>& job_filter, bool retry_on_failure) {
  const std::string user_name = user();
  if (user_name.empty()) {
    log().error(fmt::format("update_jobs_cache cannot run for {}: the launcher has no user.", system_name()));
    return nullptr;
  }
  auto previous_view = [&] { return old_jobs_cache.empty() ? jobs_cache_info() : old_jobs_cache; };
  if (is_update_jobs_cache_running.load() && !force) {
    log().info("Skipping update_job_cache refresh -- update_job_cache already running");
    return previous_view();
  }

  std::optional<RunningFlag> running(std::in_place, is_update_jobs_cache_running);
  schedulers::JobListing listing;
  try {
    if (!scheduler_) throw std::runtime_error("No scheduler defined in systems.json file!");
    listing = job_filter ? scheduler_->list_jobs(user_name, *job_filter)
                         : scheduler_->list_jobs(user_name, schedulers::kJobName);
    if (!listing.listed) throw std::runtime_error("the scheduler's job listing failed: " + listing.error);
  } catch (const std::exception& e) {
    log().error("could not refresh jobs - continuing", Json::object(), logs::kWithStack);
    log().error(e.what());
    log().error(logs::current_stack());
    running.reset();
    if (retry_on_failure) {
      log().info("Retrying: update_jobs_cache due to exception");
      return update_jobs_cache(old_jobs_cache, true, job_filter, false);
    }
    return previous_view();
  }

  Json& jobs = listing.jobs;
  for (auto& [job_id, entry] : jobs.items()) {
    Json record = retrieve_job_info_from_cache_file(job_id);
    if (job_status().is_ignored(job_id)) {
      log().info(fmt::format("Skipping update cache for {} since it was either deleted or we intionally want to "
                             "ignore it.", job_id));
      continue;
    }
    if (record.empty()) {
      log().info(fmt::format("Creating cache for job ID '{}'", job_id));
      job_status().set_job(job_id, _job_status_dict());
      record = job_cache_structure();
      record["queue"] = entry["queue"];
      record["state"] = entry["state"];
    }
    if (entry["state"] == "Exiting") {
      record["state"] = "Exiting";
      record["minutes_running"] = "--";
      record["minutes_left"] = "--";
      update_jobs_cache_file(job_id, record);
      continue;
    }
    record["minutes_running"] = entry["minutes_running"];
    record["minutes_left"] = entry["minutes_left"];
    update_jobs_cache_file(job_id, record);

    bool newly_seen = true;
    if (old_jobs_cache.contains(job_id) || (has_items(record, "exec_vnode") && has_items(record, "exec_host"))) {
      const Json& known = old_jobs_cache.contains(job_id) ? old_jobs_cache[job_id] : record;
      entry["exec_vnode"] = known.value("exec_vnode", Json::array());
      entry["exec_host"] = known.value("exec_host", Json::array());
      newly_seen = false;
    }
    const bool running_now = platform::to_lower(entry["state"].is_string() ? entry["state"].get<std::string>() : "") ==
                             "running";
    if (running_now && (newly_seen || !has_items(entry, "exec_vnode"))) {
      log().info("Requesting host info for job: " + job_id);
      schedulers::ExecNodes nodes = scheduler_->get_exec_host_and_exec_vnode(user_name, job_id);
      record = retrieve_job_info_from_cache_file(job_id);
      for (Json* target : {&entry, &record}) {
        (*target)["exec_host"] = nodes.exec_host;
        (*target)["exec_vnode"] = nodes.exec_vnode;
        (*target)["exec_vnode_types"] = nodes.exec_vnode_types;
      }
      record["state"] = "Running";
      update_jobs_cache_file(job_id, record);
    }
  }
  return jobs;
}

}  // namespace vantrel::launcher
