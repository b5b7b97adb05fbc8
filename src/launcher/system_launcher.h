#pragma once
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "comms/remote_communicator.h"
#include "schedulers/scheduler.h"

namespace vantrel::launcher {

using host::Json;

// What every launcher shares with the rest of the program. Constant after
// start-up.
struct LauncherContext {
  const comms::ChannelContext* channel = nullptr;
  std::filesystem::path log_dir;
  std::string analytics_url;             // VANTREL_ANALYTICS_URL; "" sends nothing
  std::function<Json()> user_info;       // the workstation description
  std::function<Json()> properties;      // facts logged when a launcher is made
  schedulers::SchedulerSettings scheduler_settings;  // default queues, node naming
  std::filesystem::path show_usage_file;   // SHOW_USAGE_FILE
  std::filesystem::path show_queues_file;  // SHOW_QUEUES_FILE
  // A login host name fragment (FIXED_COLUMN_QUEUES_SITE_MARKER) and a
  // report system name (QUEUE_HEADER_FIX_SYSTEM) that change how queue
  // reports are read; "" matches nothing.
  std::string fixed_column_queues_site_marker;
  std::string queue_header_fix_system;
};

// The 62 characters of generated application passwords.
inline constexpr const char* LETTERS_AND_DIGITS =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// Held while a local port is chosen, by every launcher.
std::mutex& port_check_lock();

// One remote system: its command channel, its scheduler adapter, its
// remote user and the status records the browser polls. Made once per
// catalogue system at start-up and kept for the life of the process.
class SystemLauncher : public comms::RemoteCommunicator {
 public:
  SystemLauncher(const std::string& system_name, const Json& hpc_data, const LauncherContext& context);

  std::string user() const;
  void set_user(const std::string& user);

  schedulers::Scheduler* scheduler() { return scheduler_.get(); }
  const std::filesystem::path& output_log() const { return output_log_; }

  static Json _job_status_dict();
  static Json app_status_structure();
  Json job_log_structure() const;
  static std::string create_app_string(const Json& apps);

  // Reports a job event; failures are logged, never raised.
  void log_to_remote_server(const std::string& job_id, const std::string& status,
                            const std::optional<std::string>& node_type = std::nullopt);

  std::atomic<bool> is_update_jobs_cache_running{false};
  std::atomic<bool> submitted_jobs_restarted{false};
  std::atomic<bool> show_queues_parser_running{false};
  std::atomic<int> highest_port_used{0};

  std::string system_availability() const;
  void set_system_availability(const std::string& value);

  // --- jobs cache refresh (jobs_refresh.cpp) ---

  // Brings this system's part of the jobs cache up to date with the
  // scheduler and returns the listing (job ID -> entry, with the nodes of
  // running jobs), or null when the launcher has no user. A refresh that
  // is skipped (another runs and `force` is false) or whose listing fails
  // returns `old_jobs_cache` when it is not empty, else a copy of the
  // cached records. `job_filter` nothing means the adapter's default.
  // One pass is one listing, at most one node query for the jobs that
  // turned running (none where the listing shows nodes) and one jobs cache
  // transaction, linear in the number of jobs. Throws what the adapter
  // throws while nodes are fetched, after writing what the pass learnt.
  Json update_jobs_cache(const Json& old_jobs_cache, bool force = false,
                         const std::optional<std::string>& job_filter = std::nullopt,
                         bool retry_on_failure = false);

  // --- usage and queue reports, system status (reports.cpp) ---

  // Receives this system's reachability ("up" or "down") under its name.
  using StatusSink = std::function<void(const std::string& system, const std::string& status)>;

  // Whether the system answers, through the usage report when the record's
  // "subproject" requires one and names its report system, else through
  // `uname`. Writes "up" or "down" to `system_status` and to
  // system_availability; when up, reads the queue report too. Never throws:
  // it is the body of a status-check thread.
  void check_system_status(const StatusSink& system_status);

  // The active login host answers `uname` with exactly "Linux".
  bool parse_uname();

  // Reads the usage report into the usage cache file; true when it gave
  // rows for this system and the program succeeded.
  bool show_usage_parser();

  // Reads the queue report into the queue cache file, on the calling
  // thread; returns at once while another reading of this system runs.
  // Throws host::JsonFileError when the cache file is missing or cannot be
  // written.
  void start_show_queues_parser();

  // Replace this system's entry of the usage or queue cache file, under
  // the file's lock. An unparseable file starts afresh with a warning; a
  // missing or unwritable one throws host::JsonFileError.
  void cache_show_usage(const Json& data);
  void cache_show_queues(const Json& data);

 private:
  void choose_user();
  std::vector<std::string> jobs_needing_nodes(Json& jobs, const Json& old_jobs_cache);
  void write_refresh(const Json& jobs, const std::map<std::string, schedulers::ExecNodes>& nodes);
  static void patch_listed_job(Json& record, const Json& entry, bool nodes_fetched);
  void create_status_records_for_cached_jobs();

  const LauncherContext& context_;
  const std::filesystem::path output_log_;  // Constant after construction
  std::unique_ptr<schedulers::Scheduler> scheduler_;
  mutable std::mutex mutex_;
  std::string user_;                 // Guarded by mutex_
  std::string system_availability_;  // Guarded by mutex_
};

}  // namespace vantrel::launcher
