#pragma once
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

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

  // --- usage and queue reports, system status (reports.cpp) ---

 private:
  void choose_user();
  void create_status_records_for_cached_jobs();

  const LauncherContext& context_;
  const std::filesystem::path output_log_;  // Constant after construction
  std::unique_ptr<schedulers::Scheduler> scheduler_;
  mutable std::mutex mutex_;
  std::string user_;                 // Guarded by mutex_
  std::string system_availability_;  // Guarded by mutex_
};

}  // namespace vantrel::launcher
