#pragma once
// Who holds an application's local port, and the ending of tunnels by
// their port. Outside Windows the port is held by this program's own
// listener for the application's whole life (AppPortListeners), and the
// tunnel's ssh listens on a Unix socket behind it; on Windows (plink has
// no Unix sockets) the tunnel's ssh holds the port itself. The ssh process
// of each application's current tunnel is kept here. Safe for concurrent
// use.
#include <filesystem>
#include <map>
#include <optional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "comms/remote_communicator.h"
#include "launcher/app_port_listeners.h"
#include "launcher/launcher_context.h"
#include "launcher/ports.h"
#include "launcher/tunnel_heal_book.h"

namespace vantrel::launcher {

// What becomes of an application's port when its tunnel is ended.
enum class PortAfter {
  Released,  // the application is gone (stopped, deleted): the port is let go
  Kept,      // a new tunnel follows at once: the port stays the application's
};

class TunnelPorts {
 public:
  TunnelPorts(comms::RemoteCommunicator& channel, Ports& ports, TunnelHealBook& heal_book);

  // Who listens on local_port, seen from the application at app_index of
  // the job: only the program's listener for the application (or, on
  // Windows, its own tunnel's ssh: the process recorded when that
  // started) counts as the application. Never throws.
  PortHolder local_port_holder(const std::string& job_id, size_t app_index, int local_port);
  // Whether the application's recorded tunnel ssh still runs and forwards
  // its port (or the port's socket).
  bool tunnel_runs(const std::string& job_id, size_t app_index, int local_port);
  // The Unix socket the tunnel's ssh listens on for local_port, when the
  // program holds that port.
  std::optional<std::filesystem::path> socket_of(int local_port) const { return listeners_.socket_of(local_port); }
  // Records the ssh process of the application's tunnel, in memory and on
  // the application in the jobs cache (so that a restart still knows it).
  // `local_port` (0 when unknown) lets a delete end the tunnel later.
  void note_tunnel_process(const std::string& job_id, size_t app_index, int pid, int local_port = 0);
  // local_port when nobody else holds it; else the next free port, with
  // a log event and the job's status message saying so. Outside Windows
  // the program's listener holds the port returned from then on. Throws
  // std::runtime_error when no port can be held (no safe socket folder).
  int claim_local_port(const std::string& job_id, size_t app_index, int local_port);
  // Ends the tunnel processes (ssh forwarding local_port or its socket);
  // their watchers know the end was on purpose and rebuild nothing. A
  // program that merely listens there is left alone. With
  // PortAfter::Released the program's listener lets the port go too.
  // Returns once those processes are gone (at most a few seconds).
  void kill_tunnel(int local_port, PortAfter after = PortAfter::Released);
  // Ends the application's tunnel ssh `pid` when it is still the one
  // recorded for the application and forwards local_port; its watcher is
  // not told the end was on purpose, so the tunnel is rebuilt; the port
  // stays the application's. Returns once the process is gone (TERM, then
  // KILL after two seconds); false when `pid` was not the application's
  // tunnel.
  bool end_tunnel_process(const std::string& job_id, size_t app_index, int pid, int local_port);
  // Ends the tunnels of jobs that were deleted, lets their ports go and
  // forgets them.
  void end_tunnels_of(const std::vector<std::string>& job_ids);

 private:
  bool forwards(int pid, int local_port);
  std::vector<int> tunnel_processes(int local_port);
  void wait_until_ended(int local_port, const std::vector<int>& pids);
  int hold_port(const std::string& job_id, size_t app_index, int local_port);

  comms::RemoteCommunicator& channel_;
  Ports& ports_;
  TunnelHealBook& heal_book_;
  const bool ssh_holds_port_;  // Windows: no listener of ours, no socket
  AppPortListeners listeners_;
  // The ssh process of each application's current tunnel.
  struct TunnelProcess {
    int pid = 0;
    int local_port = 0;
  };
  std::mutex mutex_;
  std::map<std::pair<std::string, size_t>, TunnelProcess> tunnel_pids_;  // Guarded by mutex_
};

}  // namespace vantrel::launcher
