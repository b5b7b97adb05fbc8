/*
 * Keeps one JSON object in which "system" and each job ID lead to a status record, with a single
 * mutex around all access to it. A job's record must be made by set_job before the other job
 * writers have any effect; without one they leave the map as it is. An ID passed to ignore is
 * refused by set_job from then on, so deleting a job means ignoring it first and then removing its
 * record: the other way round, a late thread could put the record back in between.
 */
#include "comms/job_status.h"

#include <algorithm>

#include <fmt/format.h>

#include "logs/logger.h"

namespace vantrel::comms {

Json system_status_record() {
  Json record = Json::object();
  // The keys exist from the start, so a poller finds empty text or an empty list and not a missing
  // key.
  for (const char* key : {"stdout", "stderr", "qsub_stderr", "warning", "log_file"}) record[key] = "";
  record["ignored_jobs"] = Json::array();
  return record;
}

// Without a dot, find gives npos and substr returns the whole ID: "4821.pbs01" and "4821" both
// give "4821".
std::string short_job_id(const std::string& job_id) { return job_id.substr(0, job_id.find('.')); }

JobStatusMap::JobStatusMap() { status_["system"] = system_status_record(); }

void JobStatusMap::update(const std::string& job_id, const std::string& key, const Json& msg,
                          logs::Logger& log) {
  std::unique_lock lock(mutex_);
  const std::string entry = job_id.empty() ? "system" : job_id;
  if (!status_.contains(entry)) {
    bool is_ignored = ignored_ids_.contains(job_id);
    // The ignored flag is read while the lock is held; the lock is then released so that writing
    // the log record does not hold up other threads.
    lock.unlock();
    if (!is_ignored)
      log.error(fmt::format("Could not write '{}' to key '{}:{}' in job_status structure.",
                            msg.is_string() ? msg.get<std::string>() : msg.dump(), job_id, key),
                Json{{"job_id", job_id}, {"key", key}}, logs::kWithStack);
    return;
  }
  Json& record = status_[entry];
  // A late progress or error message cannot overwrite the success; a relaunch has to reset the key
  // through set_job_value, which has no such check.
  if (key == "apps_launched" && record.value("apps_launched", Json("")) == "success") return;
  record[key] = msg;
}

void JobStatusMap::set_job_value(const std::string& job_id, const std::string& key, const Json& value) {
  std::lock_guard lock(mutex_);
  const std::string entry = job_id.empty() ? "system" : job_id;
  if (status_.contains(entry)) status_[entry][key] = value;
}

Json JobStatusMap::value(const std::string& job_id, const std::string& key) const {
  std::lock_guard lock(mutex_);
  const std::string entry = job_id.empty() ? "system" : job_id;
  // Both look-ups come first because status_ is const here, and operator[] on a const object must
  // not be given a missing key.
  if (!status_.contains(entry) || !status_[entry].contains(key)) return nullptr;
  return status_[entry][key];
}

bool JobStatusMap::has_job(const std::string& job_id) const {
  std::lock_guard lock(mutex_);
  return status_.contains(job_id);
}

void JobStatusMap::set_job(const std::string& job_id, Json record) {
  std::lock_guard lock(mutex_);
  // A deleted job stays deleted: a launch thread that starts or restarts
  // late must not bring its status record back.
  if (ignored_ids_.contains(job_id)) return;
  status_[job_id] = std::move(record);
}

void JobStatusMap::remove_job(const std::string& job_id) {
  std::lock_guard lock(mutex_);
  // The system record has to stay: ignore writes into it without checking that it exists.
  if (job_id != "system") status_.erase(job_id);
}

void JobStatusMap::ensure_tunnel_out(const std::string& job_id, const std::string& plugin) {
  std::lock_guard lock(mutex_);
  if (!status_.contains(job_id)) return;
  Json& out = status_[job_id]["tunnel_out"];
  // operator[] has just made a null when the key was missing; this turns it into an object before
  // a plugin is looked up.
  if (!out.is_object()) out = Json::object();
  if (!out.contains(plugin) || !out[plugin].is_array()) out[plugin] = Json::array();
}

void JobStatusMap::append_tunnel_out(const std::string& job_id, const std::string& plugin,
                                     const std::string& line) {
  std::lock_guard lock(mutex_);
  if (!status_.contains(job_id)) return;
  Json& out = status_[job_id]["tunnel_out"];
  if (!out.is_object()) out = Json::object();
  if (!out.contains(plugin) || !out[plugin].is_array()) out[plugin] = Json::array();
  out[plugin].push_back(line);
}

bool JobStatusMap::reset_tunnel_out(const std::string& job_id, const std::string& plugin) {
  std::lock_guard lock(mutex_);
  if (!status_.contains(job_id)) return false;
  Json& out = status_[job_id]["tunnel_out"];
  if (!out.is_object() || !out.contains(plugin)) return false;
  out[plugin] = Json::array();
  return true;
}

std::vector<std::string> JobStatusMap::prune_tunnel_out(const std::string& job_id,
                                                        const std::vector<std::string>& plugins) {
  std::lock_guard lock(mutex_);
  std::vector<std::string> dropped;
  if (!status_.contains(job_id) || !status_[job_id]["tunnel_out"].is_object()) return dropped;
  Json& out = status_[job_id]["tunnel_out"];
  // Names are collected first and erased afterwards, since erasing inside the loop would
  // invalidate its iterator.
  for (auto& [name, lines] : out.items())
    if (std::find(plugins.begin(), plugins.end(), name) == plugins.end()) dropped.push_back(name);
  for (const std::string& name : dropped) out.erase(name);
  return dropped;
}

void JobStatusMap::ignore(const std::string& job_id) {
  std::lock_guard lock(mutex_);
  // The list is what the browser sees and the set is what look-ups use; both change under one lock
  // so that they agree. The job's own record is not touched here.
  status_["system"]["ignored_jobs"].push_back(job_id);
  ignored_ids_.insert(job_id);
}

bool JobStatusMap::is_ignored(const std::string& job_id) const {
  std::lock_guard lock(mutex_);
  return ignored_ids_.contains(job_id);
}

Json JobStatusMap::snapshot() const {
  std::lock_guard lock(mutex_);
  return status_;
}

}  // namespace vantrel::comms
