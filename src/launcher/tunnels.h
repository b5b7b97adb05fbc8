#pragma once
// Starting an application on its node and the SSH tunnel that reaches it,
// the threads that watch each tunnel for its whole life, and the rebuild
// of a tunnel whose ssh ended while its application still runs.
#include <cstdint>
#include <optional>
#include <string>

#include "comms/remote_communicator.h"
#include "launcher/app_passwords.h"
#include "launcher/job_events.h"
#include "launcher/launcher_context.h"
#include "launcher/ports.h"
#include "launcher/readiness.h"
#include "launcher/remote_account.h"
#include "launcher/tunnel_heal_book.h"
#include "launcher/tunnel_ports.h"

namespace vantrel::launcher {

// A tunnel cannot be started; the message is the one the user sees.
struct TunnelError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// What the tunnels use of the launcher's other parts.
struct TunnelDeps {
  comms::RemoteCommunicator& channel;
  RemoteAccount& account;
  const LauncherContext& context;
  Ports& ports;
  TunnelPorts& holders;
  Readiness& readiness;
  TunnelHealBook& heal_book;
  AppPasswords& passwords;
  JobEvents& events;
};

class Tunnels {
 public:
  explicit Tunnels(const TunnelDeps& deps) : d_(deps) {}

  // Starts the application (unless it still runs, on a reconnect) and the
  // tunnel that forwards local_port to it, watched by a thread of its own.
  // Returns the local port the tunnel listens on: local_port, or a new one
  // (recorded and reported) when another program holds local_port.
  // Throws TunnelError with the user's message.
  // `free_port`: a port the node already reported free (the launch's
  // node probe); used for "${FREE_PORT}" instead of asking again.
  int tunnel_and_launch(std::string exec_vnode, int local_port, std::string remote_port, const std::string& job_id,
                        std::string cmd, size_t app_index, const std::string& app_password = "",
                        bool reconnect = false, bool use_launch_file = true,
                        std::optional<int> free_port = std::nullopt);

  // Called by a tunnel's watcher when its ssh ended by itself: while the
  // job runs and its application still listens on the node, rebuilds the
  // tunnel on the same local port (keep-alive form, a few tries with
  // pauses) and records "reconnected_at" and "tunnel_heals" on the
  // application. Never throws: it runs on the watcher's thread.
  void heal_tunnel(const std::string& job_id, size_t app_index, int local_port, uint64_t generation);

 private:
  // The steps of heal_tunnel.
  std::optional<bool> application_listens(const std::string& job_id, const std::string& node,
                                          const std::string& remote_port, bool is_socket);
  bool service_answers_soon(const std::string& job_id, size_t app_index, int local_port, bool ssl);
  bool try_heal_once(const std::string& job_id, size_t app_index, int& local_port, uint64_t* generation,
                     bool* give_up);
  void record_heal(const std::string& job_id, size_t app_index);

  const TunnelDeps d_;
};

}  // namespace vantrel::launcher
