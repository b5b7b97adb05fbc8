#pragma once
// Starting an application on its node and the SSH tunnel that reaches it,
// the threads that watch each tunnel for its whole life, and the rebuild
// of a tunnel whose ssh ended while its application still runs.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "comms/remote_communicator.h"
#include "launcher/app_passwords.h"
#include "launcher/job_events.h"
#include "launcher/launcher_context.h"
#include "launcher/ports.h"
#include "launcher/readiness.h"
#include "launcher/remote_account.h"
#include "launcher/tunnel_commands.h"
#include "launcher/tunnel_heal_book.h"
#include "launcher/tunnel_ports.h"
#include "launcher/tunnel_stall_watch.h"

namespace vantrel::launcher {

// What the start of a tunnel gave: the local port it listens on, or why
// it could not start (the message the user sees).
struct TunnelStart {
  int local_port = 0;
  std::optional<std::string> error;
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
  // Never throws: a tunnel that cannot start gives the user's message.
  // `free_port`: a port the node already reported free (the launch's
  // node probe); used for "${FREE_PORT}" instead of asking again.
  TunnelStart tunnel_and_launch(std::string exec_vnode, int local_port, std::string remote_port, const std::string& job_id,
                        std::string cmd, size_t app_index, const std::string& app_password = "",
                        bool reconnect = false, bool use_launch_file = true,
                        std::optional<int> free_port = std::nullopt);

  // Called by a tunnel's watcher when its ssh ended by itself: while the
  // job runs and its application still listens on the node, rebuilds the
  // tunnel on the same local port (keep-alive form, a few tries with
  // pauses) and records "reconnected_at" and "tunnel_heals" on the
  // application. Never throws: it runs on the watcher's thread.
  // `after_stall`: the stall watch ended the tunnel, so the network may
  // come back later: the rebuild keeps trying for heal_patience_s and
  // tells the user how it went.
  void heal_tunnel(const std::string& job_id, size_t app_index, int local_port, uint64_t generation,
                   bool after_stall = false);

  // Runs beside a tunnel's watcher for as long as its ssh lives: while the
  // application should answer, probes it through the tunnel, and ends the
  // tunnel's ssh when the probes fail for longer than stall_limit_s (the
  // watcher then rebuilds it). Never throws: a thread body.
  void watch_liveness(const std::string& job_id, size_t app_index, int local_port, uint64_t generation,
                      std::shared_ptr<TunnelLife> life);

 private:
  // What tunnel_and_launch was asked for.
  struct TunnelRequest {
    std::string node;
    int local_port = 0;
    std::string remote_port;
    std::string cmd;
    std::string password;
    bool reconnect = false;
    bool use_launch_file = true;
    std::optional<int> free_port;
  };
  // The steps of tunnel_and_launch.
  TunnelStart start_tunnel(TunnelRequest request, const std::string& job_id, size_t app_index);
  TunnelEnds tunnel_ends(const std::string& job_id, const std::string& node, int local_port,
                         const std::string& forward_target, const std::string& node_key) const;
  TunnelStart open_tunnel(const std::string& job_id, size_t app_index, const TunnelEnds& ends,
                          const std::string& remote_port, const std::string& final_cmd, const std::string& password,
                          int first_leg_port);
  std::string ssh_path() const;
  bool uses_plink() const;

  // The steps of heal_tunnel.
  std::optional<bool> application_listens(const std::string& job_id, const std::string& node,
                                          const std::string& remote_port, bool is_socket);
  bool service_answers_soon(const std::string& job_id, size_t app_index, int local_port, bool ssl);
  bool try_heal_once(const std::string& job_id, size_t app_index, int& local_port, uint64_t* generation,
                     bool* give_up);
  void record_heal(const std::string& job_id, size_t app_index, bool after_stall);
  void report_heal_failure(const std::string& job_id, int local_port);
  void end_stalled(const std::string& job_id, size_t app_index, int local_port, const std::string& name,
                   const TunnelStallWatch& watch, TunnelLife& life);

  const TunnelDeps d_;
};

}  // namespace vantrel::launcher
