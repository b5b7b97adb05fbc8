#pragma once
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/json_file.h"

namespace vantrel::logs { class Logger; }

namespace vantrel::comms {

using platform::Json;

// The in-memory status of one system and of each of its jobs, as the
// browser polls it: key "system" holds the system's record, every other
// key a job ID and that job's record. Request, launch and tunnel threads
// share it; every read and write is indivisible. Safe for concurrent use.
class JobStatusMap {
 public:
  JobStatusMap();

  // Writes `msg` under `key` of the job's record, or of the system's when
  // `job_id` is empty. "apps_launched" is never changed once "success".
  // A job without a record is logged (unless it is ignored) and skipped.
  void update(const std::string& job_id, const std::string& key, const Json& msg, logs::Logger& log);

  // Writes one key as it is, "apps_launched" included (a launch that
  // starts again, or its end).
  void set_job_value(const std::string& job_id, const std::string& key, const Json& value);

  // One value of a record; null when the record or key is missing.
  Json value(const std::string& job_id, const std::string& key) const;
  bool has_job(const std::string& job_id) const;
  // Makes or replaces the job's record; nothing for an ignored job.
  void set_job(const std::string& job_id, Json record);
  void remove_job(const std::string& job_id);

  // The tunnel output lines of one plugin of a job ("tunnel_out").
  // ensure_ makes the plugin's list; append_ adds a line when the job has
  // a record; reset_ empties the list and is false when there was none.
  void ensure_tunnel_out(const std::string& job_id, const std::string& plugin);
  void append_tunnel_out(const std::string& job_id, const std::string& plugin, const std::string& line);
  bool reset_tunnel_out(const std::string& job_id, const std::string& plugin);
  // Drops the tunnel output of plugins the job no longer has; returns the
  // names dropped.
  std::vector<std::string> prune_tunnel_out(const std::string& job_id, const std::vector<std::string>& plugins);

  // Deleted jobs and jobs the system chose not to track.
  void ignore(const std::string& job_id);
  bool is_ignored(const std::string& job_id) const;

  // A consistent copy of the whole map.
  Json snapshot() const;

 private:
  mutable std::mutex mutex_;
  Json status_;  // Guarded by mutex_
  // The IDs of the system record's "ignored_jobs", for look-ups that do
  // not grow with the list. Guarded by mutex_.
  std::unordered_set<std::string> ignored_ids_;
};

// The system record the map starts with.
Json system_status_record();

// The part of a scheduler job ID before its first ".".
std::string short_job_id(const std::string& job_id);

}  // namespace vantrel::comms
