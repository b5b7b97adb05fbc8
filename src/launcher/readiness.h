#pragma once
// Around a started tunnel: the node key the tunnel signs in with, the
// probes that tell when the application answers, and the node's
// environment health log turned into warnings the user sees.
#include <optional>
#include <string>

#include "comms/remote_communicator.h"
#include "launcher/launcher_context.h"
#include "launcher/remote_account.h"
#include "launcher/tunnel_ports.h"

namespace vantrel::launcher {

class Readiness {
 public:
  Readiness(comms::RemoteCommunicator& channel, RemoteAccount& account, const LauncherContext& context,
            TunnelPorts& holders)
      : channel_(channel), account_(account), context_(context), holders_(holders) {}

  // The workstation's copy of the node key, fetched when missing (0400);
  // nothing when it cannot be had.
  std::optional<std::string> get_remote_private_key(const std::string& job_id);
  // One probe of http(s)://127.0.0.1:<port>; any HTTP answer counts.
  bool is_remote_server_running(int port, bool ssl = false, int attempt = 1);
  // The same probe within `limit_s`, logging nothing (it is repeated for
  // as long as a tunnel lives): why nothing answered, or nothing.
  std::optional<std::string> probe_error(int port, bool ssl, double limit_s);
  // Probes until the service answers through the application's own tunnel
  // (local_port_holder); false when another program holds the port, the
  // job was deleted or failed, the application stopped, or max_attempt
  // probes went unanswered.
  bool wait_for_remote_service(int port, const std::string& job_id, size_t app_index, bool ssl = false,
                               int max_attempt = 600);
  // Reads the node's environment health log once and appends its issues
  // to the job's remote_env warnings. Never throws: a thread body.
  void get_and_parse_remote_env_log(const std::string& job_id, size_t app_index);
  // True when the job's application at app_index is stopped, or the job
  // is no longer cached.
  bool is_app_stopped(const std::string& job_id, size_t app_index);

 private:
  comms::RemoteCommunicator& channel_;
  RemoteAccount& account_;
  const LauncherContext& context_;
  TunnelPorts& holders_;
};

}  // namespace vantrel::launcher
