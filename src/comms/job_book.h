#pragma once
// The one owner of a system's jobs: its part of the shared jobs cache file
// and the status records the browser polls. Every change to a job is one
// named operation here, and each is one transaction of the jobs cache
// store (a fresh view of the file, one atomic write, one update of
// memory). Nobody else writes a job record, so what a job's life writes
// can be read in this one file (docs/architecture.md, "A job's life").
//
// A job that was deleted ("ignored" in the status map) is never written
// again, and no operation except `submitted` makes a record that is not
// there: a late step of a launch cannot bring a deleted job back.
//
// Reading or writing a file that cannot be used throws
// platform::JsonFileError, as every jobs cache transaction does. Safe for
// concurrent use.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "comms/job_status.h"
#include "comms/jobs_cache_store.h"

namespace vantrel::logs { class Logger; }

namespace vantrel::comms {

// Where an application's tunnel leads, as the launch step that built it
// chose: written on the application when its tunnel is set up.
struct TunnelPlacement {
  int local_port = 0;
  std::string remote_port;
  std::string final_cmd;
  std::optional<std::string> login_node;  // the login host of a login-node job
};

class JobBook {
 public:
  JobBook(std::string system_name, const std::filesystem::path& jobs_cache_file, logs::Logger& log);

  JobStatusMap& status() { return status_; }

  // --- reads ---
  // The job's record: memory first, then the file; {} when it has none.
  Json record(const std::string& job_id);
  // A copy of this system's part of the file, as it is now.
  Json part();
  // What memory holds of this system's jobs.
  Json memory() const;

  // --- a job arrives or leaves ---
  // Stores a whole record: the scheduler accepted the job (or a login-node
  // job was made). Nothing is written for a deleted job.
  void submitted(const std::string& job_id, Json record);
  // One listing of the scheduler, in one transaction: each listed job's
  // record is made (with `fresh_status` as its status record) or patched
  // by `patch` with the keys the listing owns. Deleted jobs are skipped.
  void refreshed(const Json& listing, const std::function<void(const std::string& job_id, Json& record, const Json& entry)>& patch,
                 const Json& fresh_status);
  // The jobs leave the file, memory and the status map, and are remembered
  // as deleted so that nothing writes them again. Returns the short IDs.
  std::vector<std::string> removed(const std::vector<std::string>& job_ids);

  // --- applications ---
  // Appends `apps` and `plugin` (and sets `extra` keys) in one transaction;
  // the index of the first new application, or nothing when the job is
  // gone.
  std::optional<size_t> applications_added(const std::string& job_id, const std::string& plugin, const Json& apps,
                                           const Json& extra = Json::object());
  // The application got its session: the job's next session index.
  void session_numbered(const std::string& job_id, size_t app_index);
  // The application answered through its tunnel (and its launch is over).
  // False when the job or application is gone.
  bool server_running(const std::string& job_id, size_t app_index);
  // A launch or reconnect is about to build the application's tunnel:
  // until it ends, the record says so, and a start after a crash takes
  // the application up again from there.
  void launch_began(const std::string& job_id, size_t app_index);
  // The launch or reconnect ended, however it ended.
  void launch_ended(const std::string& job_id, size_t app_index);
  void stopped(const std::string& job_id, size_t app_index);
  void plugin_dropped(const std::string& job_id, const std::string& plugin);
  void application_removed(const std::string& job_id, size_t app_index);

  // --- tunnels ---
  void random16_noted(const std::string& job_id, size_t app_index, const std::string& random16);
  void tunnel_opened(const std::string& job_id, size_t app_index, const TunnelPlacement& ends);
  void tunnel_process_noted(const std::string& job_id, size_t app_index, int pid);
  void tunnel_started(const std::string& job_id, size_t app_index);
  void tunnel_ended(const std::string& job_id, size_t app_index, int rc);
  // A tunnel that could not be built; a stopped application keeps its
  // record as it is.
  void tunnel_failed(const std::string& job_id, size_t app_index);
  // A reconnect rebuilds the tunnel (not started, no status yet, the
  // application not known to answer, a launch under way).
  void tunnel_rebuilding(const std::string& job_id, size_t app_index);
  // A reconnect found the tunnel and the application answering.
  void reconnected(const std::string& job_id, size_t app_index);
  // A tunnel that ended by itself was rebuilt at `when` (UTC, ISO).
  void healed(const std::string& job_id, size_t app_index, const std::string& when);

  // --- the job's environment and reports ---
  // The node's health log file, unless one is known already.
  void env_log_noted(const std::string& job_id, const std::string& log_file);
  void env_warnings_found(const std::string& job_id, const Json& warnings);
  // Flips a warning's "acknowledge"; false when there is no such warning.
  bool env_warning_toggled(const std::string& job_id, size_t warning_index);
  // The job's end ("success" or "fail") was reported.
  void logged_status_noted(const std::string& job_id);
  // Sets `keys` (an object) as the user edited them. False when the job is
  // deleted or not cached.
  bool keys_set(const std::string& job_id, const Json& keys);

 private:
  // Runs `change` on this system's jobs (an object) in one transaction.
  void transact(const std::function<Change(Json& jobs)>& change);
  // Changes the record of a cached, not deleted job and stamps it when
  // `change` returns true. False when nothing was written.
  bool change_job(const std::string& job_id, const std::function<bool(Json& record)>& change);
  bool change_app(const std::string& job_id, size_t app_index, const std::function<bool(Json& app)>& change);
  // Sets one key of the application, as change_app does.
  bool set_app_key(const std::string& job_id, size_t app_index, const char* key, const Json& value);
  // Merges this system's part of the file into memory_.
  // REQUIRES: the jobs cache lock is held.
  void remember(const Json& jobs);

  const std::string system_name_;                // Constant after construction
  const std::filesystem::path& jobs_cache_file_;  // Constant after construction
  logs::Logger& log_;
  JobStatusMap status_;  // Has its own lock
  Json memory_ = Json::object();  // Guarded by the jobs cache lock
};

}  // namespace vantrel::comms
