// This system's part of the shared jobs cache file, and the file itself.
#include "comms/jobs_cache.h"
#include "platform/clock.h"

#include <fmt/format.h>

#include <ctime>

#include "comms/remote_communicator.h"
#include "host/data_dir.h"
#include "logs/logger.h"

namespace vantrel::comms {

namespace fs = std::filesystem;

namespace {

std::mutex& cache_lock() { return host::file_locks().JOBS_CACHE_LOCK; }

// A system's part of the file; an error reaches the caller when it is gone.
Json& system_part(Json& content, const std::string& system) {
  if (!content.is_object() || !content.contains(system) || !content[system].is_object())
    throw host::JsonFileError(fmt::format("the jobs cache has no entry for {}", system));
  return content[system];
}

}  // namespace

void write_jobs_cache(const fs::path& jobs_cache_file, const Json& content) {
  host::write_json_file(jobs_cache_file, content, /*ascii_only=*/true);
}

std::string jobs_cache_timestamp() { return platform::local_time_now("%m/%d/%y@%H:%M:%S"); }

Json retrieve_jobs_cache_file(const fs::path& jobs_cache_file, const std::optional<std::string>& system) {
  Json content;
  {
    std::lock_guard lock(cache_lock());
    content = host::read_json_file(jobs_cache_file);
  }
  if (system && content.contains(*system)) return content[*system];
  return content;
}

void _create_jobs_cache_file(const fs::path& jobs_cache_file, const std::vector<std::string>& systems) {
  Json content = Json::object();
  for (const auto& name : systems) content[name] = Json::object();
  write_jobs_cache(jobs_cache_file, content);
}

void jobs_cache_file_setup(const fs::path& jobs_cache_file, const std::vector<std::string>& systems,
                           logs::Logger& log) {
  if (!fs::exists(jobs_cache_file)) {
    log.warning(fmt::format("'{}' does not exist so we'll create the file.", jobs_cache_file.string()));
    _create_jobs_cache_file(jobs_cache_file, systems);
    return;
  }
  Json content;
  try {
    content = host::read_json_file(jobs_cache_file);
    if (!content.is_object()) throw host::JsonFileError("not an object");
  } catch (const host::JsonFileError&) {
    log.error(fmt::format("'{}' is corrupted. Unfortunately this means we will lose your current jobs' status.",
                          jobs_cache_file.string()));
    _create_jobs_cache_file(jobs_cache_file, systems);
    content = Json::object();
  }
  for (const auto& name : systems)
    if (!content.contains(name)) content[name] = Json::object();
  Json reconciled = Json::object();
  for (auto& [name, jobs] : content.items())
    if (std::find(systems.begin(), systems.end(), name) != systems.end()) reconciled[name] = jobs;
  write_jobs_cache(jobs_cache_file, reconciled);
}

// --- a system's operations ------------------------------------------------------

Json RemoteCommunicator::job_cache_structure() {
  Json record = Json::object();
  record["state"] = "";
  record["submit_timestamp"] = "";
  record["running_timestamp"] = "";
  record["exec_host"] = Json::array();
  record["exec_vnode"] = Json::array();
  record["exec_vnode_types"] = Json::array();
  record["queue"] = "";
  record["node_type"] = "";
  record["node_count"] = "";
  record["walltime"] = "";
  record["minutes_running"] = "";
  record["minutes_left"] = "";
  record["next_session_index"] = 1;
  record["plugins"] = Json::array();
  record["apps"] = Json::array();
  record["last_update"] = "";
  record["logged_status"] = false;
  record["parent"] = "";
  record["remote_env"] = Json{{"log", ""}, {"warnings", Json::array()}};
  return record;
}

void RemoteCommunicator::update_jobs_cache_file(const std::string& raw_job_id, const Json& job_info) {
  const std::string job_id = short_job_id(raw_job_id);
  std::lock_guard lock(cache_lock());
  if (job_status_.is_ignored(job_id)) return;
  log_.debug(fmt::format("Updating {} in jobs cache file", job_id));
  Json content = host::read_json_file(context_.jobs_cache_file);
  Json& jobs = system_part(content, system_name_);
  Json record = job_info;
  record["last_update"] = jobs_cache_timestamp();
  jobs[job_id] = std::move(record);
  write_jobs_cache(context_.jobs_cache_file, content);
  for (auto& [id, cached] : jobs.items()) jobs_cache_info_[id] = cached;
}

void RemoteCommunicator::remove_application_from_job_in_jobs_cache_file(const std::string& job_id,
                                                                       size_t app_index) {
  Json record = retrieve_job_info_from_cache_file(job_id);
  if (!record.contains("apps") || app_index >= record["apps"].size()) {
    log_.warning(fmt::format("Job {} has no application {} to remove.", job_id, app_index));
    return;
  }
  record["apps"][app_index] = Json::object();
  update_jobs_cache_file(job_id, record);
}

void RemoteCommunicator::remove_job_from_jobs_cache_file(const std::string& raw_job_id) {
  const std::string job_id = short_job_id(raw_job_id);
  std::lock_guard lock(cache_lock());
  job_status_.remove_job(job_id);
  job_status_.ignore(job_id);
  log_.warning(fmt::format("Deleting {} from jobs cache file", job_id));
  Json content = host::read_json_file(context_.jobs_cache_file);
  system_part(content, system_name_).erase(job_id);
  write_jobs_cache(context_.jobs_cache_file, content);
  jobs_cache_info_.erase(job_id);
}

Json RemoteCommunicator::retrieve_job_info_from_cache_file(const std::string& raw_job_id) {
  const std::string job_id = short_job_id(raw_job_id);
  std::lock_guard lock(cache_lock());
  if (jobs_cache_info_.contains(job_id)) return jobs_cache_info_[job_id];
  log_.info(fmt::format("Could not find {} in jobs cache variable.  Now checking jobs cache file.", job_id));
  Json content = host::read_json_file(context_.jobs_cache_file);
  Json& jobs = system_part(content, system_name_);
  if (!jobs.contains(job_id)) {
    log_.warning(fmt::format("Could not find {} in jobs cache file.", job_id));
    return Json::object();
  }
  jobs_cache_info_[job_id] = jobs[job_id];
  return jobs[job_id];
}

Json RemoteCommunicator::jobs_cache_info() const {
  std::lock_guard lock(cache_lock());
  return jobs_cache_info_;
}

}  // namespace vantrel::comms
