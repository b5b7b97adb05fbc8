// This system's part of the shared jobs cache file, and the file itself.
#include "comms/jobs_cache.h"

#include "comms/jobs_cache_store.h"
#include "platform/clock.h"

#include <fmt/format.h>

#include <ctime>
#include <unordered_set>

#include "comms/remote_communicator.h"
#include "host/data_dir.h"
#include "logs/logger.h"

namespace vantrel::comms {

namespace fs = std::filesystem;

namespace {

JobsCacheStore& store_of(const fs::path& jobs_cache_file) { return JobsCacheStore::of(jobs_cache_file); }

// A system's part of the file; an error reaches the caller when it is gone.
Json& system_part(Json& content, const std::string& system) {
  if (!content.is_object() || !content.contains(system) || !content[system].is_object())
    throw platform::JsonFileError(fmt::format("the jobs cache has no entry for {}", system));
  return content[system];
}

// Keeps an unreadable cache file for the user to recover from, owner-only
// like the file it replaces.
void keep_corrupt_file(const fs::path& jobs_cache_file, logs::Logger& log) {
  const fs::path kept = jobs_cache_file.string() + ".corrupt-" + platform::local_time_now("%Y%m%d-%H%M%S");
  std::error_code ec;
  fs::rename(jobs_cache_file, kept, ec);
  if (ec) {
    log.error(fmt::format("Could not keep the corrupted '{}': {}", jobs_cache_file.string(), ec.message()));
    return;
  }
  fs::permissions(kept, fs::perms::owner_read | fs::perms::owner_write, ec);
  log.warning(fmt::format("The corrupted jobs cache was kept as '{}'.", kept.string()));
}

// The catalogue's systems, each with its jobs (an object), in file order.
Change reconcile(Json& content, const std::vector<std::string>& systems, const fs::path& jobs_cache_file,
                 logs::Logger& log) {
  for (const auto& name : systems)
    if (!content.contains(name)) content[name] = Json::object();
  Json reconciled = Json::object();
  for (auto& [name, jobs] : content.items()) {
    if (std::find(systems.begin(), systems.end(), name) == systems.end()) continue;
    if (!jobs.is_object()) {
      log.warning(fmt::format("'{}' held no jobs object for {}: it starts again empty.", jobs_cache_file.string(),
                              name));
      jobs = Json::object();
    }
    append_member(reconciled, name, std::move(jobs));
  }
  content = std::move(reconciled);
  return Change::Write;
}

}  // namespace

void write_jobs_cache(const fs::path& jobs_cache_file, const Json& content) {
  store_of(jobs_cache_file).transact(
      [&](Json& current) {
        current = content;
        return Change::Write;
      },
      nullptr, Unreadable::StartEmpty);
}

std::string jobs_cache_timestamp() { return platform::local_time_now("%m/%d/%y@%H:%M:%S"); }

Json retrieve_jobs_cache_file(const fs::path& jobs_cache_file, const std::optional<std::string>& system) {
  Json result;
  store_of(jobs_cache_file).read([&](const Json& content) {
    if (system && content.is_object() && content.contains(*system)) result = content[*system];
    else result = content;
  });
  return result;
}

void _create_jobs_cache_file(const fs::path& jobs_cache_file, const std::vector<std::string>& systems) {
  Json content = Json::object();
  for (const auto& name : systems) content[name] = Json::object();
  write_jobs_cache(jobs_cache_file, content);
}

void jobs_cache_file_setup(const fs::path& jobs_cache_file, const std::vector<std::string>& systems,
                           logs::Logger& log) {
  store_of(jobs_cache_file).transact(
      [&](Json& content) {
        if (content.is_null() && !fs::exists(jobs_cache_file)) {
          log.warning(fmt::format("'{}' does not exist so we'll create the file.", jobs_cache_file.string()));
          content = Json::object();
        } else if (!content.is_object()) {
          log.error(fmt::format("'{}' is corrupted. Unfortunately this means we will lose your current jobs' status.",
                                jobs_cache_file.string()));
          keep_corrupt_file(jobs_cache_file, log);
          content = Json::object();
        }
        return reconcile(content, systems, jobs_cache_file, log);
      },
      nullptr, Unreadable::StartEmpty);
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

void RemoteCommunicator::remember_jobs(const Json& jobs) {
  // The file's records first, in its order, then those only memory holds.
  // Hash look-ups: ordered_json's own search would make this quadratic.
  std::unordered_set<std::string> in_file;
  in_file.reserve(jobs.size());
  for (auto& [id, record] : jobs.items()) in_file.insert(id);
  Json merged = jobs;
  for (auto& [id, record] : jobs_cache_info_.items())
    if (!in_file.contains(id)) append_member(merged, id, std::move(record));
  jobs_cache_info_ = std::move(merged);
}

void RemoteCommunicator::transact_jobs(const std::function<Change(Json& jobs)>& change) {
  JobsCacheStore::of(context_.jobs_cache_file)
      .transact([&](Json& content) { return change(system_part(content, system_name_)); },
                [&](const Json& content) { remember_jobs(content[system_name_]); });
}

void RemoteCommunicator::update_jobs_cache_file(const std::string& raw_job_id, const Json& job_info) {
  const std::string job_id = short_job_id(raw_job_id);
  transact_jobs([&](Json& jobs) {
    if (job_status_.is_ignored(job_id)) return Change::None;
    log_.debug(fmt::format("Updating {} in jobs cache file", job_id));
    Json record = job_info;
    record["last_update"] = jobs_cache_timestamp();
    jobs[job_id] = std::move(record);
    return Change::Write;
  });
}

bool RemoteCommunicator::patch_job(const std::string& raw_job_id, const Json& keys) {
  const std::string job_id = short_job_id(raw_job_id);
  bool patched = false;
  transact_jobs([&](Json& jobs) {
    if (job_status_.is_ignored(job_id) || !jobs.contains(job_id) || !jobs[job_id].is_object()) return Change::None;
    log_.debug(fmt::format("Updating {} in jobs cache file", job_id));
    Json& record = jobs[job_id];
    for (auto& [key, value] : keys.items()) record[key] = value;
    record["last_update"] = jobs_cache_timestamp();
    patched = true;
    return Change::Write;
  });
  return patched;
}

bool RemoteCommunicator::patch_app(const std::string& raw_job_id, size_t app_index, const Json& keys) {
  const std::string job_id = short_job_id(raw_job_id);
  bool patched = false;
  transact_jobs([&](Json& jobs) {
    if (job_status_.is_ignored(job_id) || !jobs.contains(job_id) || !jobs[job_id].is_object()) return Change::None;
    Json& apps = jobs[job_id]["apps"];
    if (!apps.is_array() || app_index >= apps.size() || !apps[app_index].is_object()) return Change::None;
    for (auto& [key, value] : keys.items()) apps[app_index][key] = value;
    jobs[job_id]["last_update"] = jobs_cache_timestamp();
    patched = true;
    return Change::Write;
  });
  return patched;
}

void RemoteCommunicator::remove_application_from_job_in_jobs_cache_file(const std::string& raw_job_id,
                                                                       size_t app_index) {
  const std::string job_id = short_job_id(raw_job_id);
  bool removed = false;
  transact_jobs([&](Json& jobs) {
    if (job_status_.is_ignored(job_id) || !jobs.contains(job_id)) return Change::None;
    Json& apps = jobs[job_id]["apps"];
    if (!apps.is_array() || app_index >= apps.size()) return Change::None;
    apps[app_index] = Json::object();
    jobs[job_id]["last_update"] = jobs_cache_timestamp();
    removed = true;
    return Change::Write;
  });
  if (!removed) log_.warning(fmt::format("Job {} has no application {} to remove.", job_id, app_index));
}

void RemoteCommunicator::remove_job_from_jobs_cache_file(const std::string& raw_job_id) {
  remove_jobs_from_jobs_cache_file({raw_job_id});
}

void RemoteCommunicator::remove_jobs_from_jobs_cache_file(const std::vector<std::string>& raw_job_ids) {
  std::vector<std::string> job_ids;
  for (const auto& raw : raw_job_ids) job_ids.push_back(short_job_id(raw));
  transact_jobs([&](Json& jobs) {
    std::unordered_set<std::string> leaving;
    for (const auto& job_id : job_ids) {
      job_status_.remove_job(job_id);
      job_status_.ignore(job_id);
      log_.warning(fmt::format("Deleting {} from jobs cache file", job_id));
      leaving.insert(job_id);
    }
    Json kept = Json::object();
    for (auto& [id, record] : jobs.items())
      if (!leaving.contains(id)) append_member(kept, id, std::move(record));
    for (const auto& job_id : job_ids) jobs_cache_info_.erase(job_id);
    // A job that was not in the file leaves it unchanged: nothing to write.
    const bool changed = kept.size() != jobs.size();
    jobs = std::move(kept);
    return changed ? Change::Write : Change::None;
  });
  jobs_left_cache(job_ids);
}

Json RemoteCommunicator::retrieve_job_info_from_cache_file(const std::string& raw_job_id) {
  const std::string job_id = short_job_id(raw_job_id);
  {
    std::lock_guard lock(host::file_locks().JOBS_CACHE_LOCK);
    if (jobs_cache_info_.contains(job_id)) return jobs_cache_info_[job_id];
  }
  log_.info(fmt::format("Could not find {} in jobs cache variable.  Now checking jobs cache file.", job_id));
  Json found = Json::object();
  JobsCacheStore::of(context_.jobs_cache_file).read([&](const Json& content) {
    if (!content.is_object() || !content.contains(system_name_) || !content[system_name_].is_object())
      throw platform::JsonFileError(fmt::format("the jobs cache has no entry for {}", system_name_));
    const Json& jobs = content[system_name_];
    if (!jobs.contains(job_id)) return;
    found = jobs[job_id];
    jobs_cache_info_[job_id] = found;
  });
  if (found.empty()) log_.warning(fmt::format("Could not find {} in jobs cache file.", job_id));
  return found;
}

Json RemoteCommunicator::jobs_cache_part() {
  Json part;
  JobsCacheStore::of(context_.jobs_cache_file).read([&](const Json& content) {
    if (content.is_object() && content.contains(system_name_)) part = content[system_name_];
  });
  if (!part.is_object()) throw platform::JsonFileError(fmt::format("the jobs cache has no entry for {}", system_name_));
  return part;
}

Json RemoteCommunicator::jobs_cache_info() const {
  std::lock_guard lock(host::file_locks().JOBS_CACHE_LOCK);
  return jobs_cache_info_;
}

}  // namespace vantrel::comms
