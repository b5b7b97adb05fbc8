#pragma once
// The system status check and the site's usage and queue reports.
#include <atomic>
#include <functional>
#include <mutex>
#include <string>

#include "comms/remote_communicator.h"
#include "launcher/launcher_context.h"
#include "launcher/remote_account.h"

namespace vantrel::launcher {

class Reports {
 public:
  // `queues_running` is the launcher's flag of a queue report being read.
  Reports(comms::RemoteCommunicator& channel, RemoteAccount& account, const LauncherContext& context,
          std::atomic<bool>& queues_running)
      : channel_(channel), account_(account), context_(context), queues_running_(queues_running) {}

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
  // Throws platform::JsonFileError when the cache file is missing or cannot be
  // written.
  void start_show_queues_parser();
  // Replace this system's entry of the usage or queue cache file, under
  // the file's lock. An unparseable file starts afresh with a warning; a
  // missing or unwritable one throws platform::JsonFileError.
  void cache_show_usage(const Json& data);
  void cache_show_queues(const Json& data);

  std::string system_availability() const;
  void set_system_availability(const std::string& value);

 private:
  comms::RemoteCommunicator& channel_;
  RemoteAccount& account_;
  const LauncherContext& context_;
  std::atomic<bool>& queues_running_;
  mutable std::mutex mutex_;
  std::string system_availability_;  // Guarded by mutex_
};

}  // namespace vantrel::launcher
