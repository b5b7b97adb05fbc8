#pragma once
// A job's events (submitted, running, success, fail) reported to the
// site's analytics service, when one is configured.
#include <filesystem>
#include <optional>
#include <string>

#include "comms/remote_communicator.h"
#include "launcher/launcher_context.h"
#include "launcher/remote_account.h"

namespace vantrel::launcher {

class JobEvents {
 public:
  JobEvents(comms::RemoteCommunicator& channel, RemoteAccount& account, const LauncherContext& context,
            std::filesystem::path output_log)
      : channel_(channel), account_(account), context_(context), output_log_(std::move(output_log)) {}

  // Reports a job event; failures are logged, never raised.
  void log_to_remote_server(const std::string& job_id, const std::string& status,
                            const std::optional<std::string>& node_type = std::nullopt);
  Json job_log_structure() const;
  static std::string create_app_string(const Json& apps);

 private:
  comms::RemoteCommunicator& channel_;
  RemoteAccount& account_;
  const LauncherContext& context_;
  const std::filesystem::path output_log_;  // Constant after construction
};

}  // namespace vantrel::launcher
