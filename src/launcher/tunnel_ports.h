#pragma once
// Who holds an application's local port, and the ending of tunnels by
// their port. The ssh process of each application's current tunnel is
// kept here. Safe for concurrent use.
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "comms/remote_communicator.h"
#include "launcher/launcher_context.h"
#include "launcher/ports.h"
#include "launcher/tunnel_heal_book.h"

namespace vantrel::launcher {

class TunnelPorts {
 public:
  TunnelPorts(comms::RemoteCommunicator& channel, Ports& ports, TunnelHealBook& heal_book)
      : channel_(channel), ports_(ports), heal_book_(heal_book) {}

  // Who listens on local_port, seen from the application at app_index of
  // the job: only its own tunnel's ssh (the process recorded when that
  // started) counts as the application. Never throws.
  PortHolder local_port_holder(const std::string& job_id, size_t app_index, int local_port);
  // Records the ssh process of the application's tunnel, in memory and on
  // the application in the jobs cache (so that a restart still knows it).
  // `local_port` (0 when unknown) lets a delete end the tunnel later.
  void note_tunnel_process(const std::string& job_id, size_t app_index, int pid, int local_port = 0);
  // local_port when nobody else holds it; else the next free port, with
  // a log event and the job's status message saying so.
  int claim_local_port(const std::string& job_id, size_t app_index, int local_port);
  // Ends the tunnel processes (ssh forwarding local_port) that hold
  // local_port; their watchers know the end was on purpose and rebuild
  // nothing. A program that merely listens there is left alone. Returns
  // once nothing listens on the port any more (at most a few seconds).
  void kill_tunnel(int local_port);
  // Ends the application's tunnel ssh `pid` when it is still the one
  // recorded for the application and forwards local_port; its watcher is
  // not told the end was on purpose, so the tunnel is rebuilt. Returns
  // once the port is free (TERM, then KILL after two seconds); false when
  // `pid` was not the application's tunnel.
  bool end_tunnel_process(const std::string& job_id, size_t app_index, int pid, int local_port);
  // Ends the tunnels of jobs that were deleted and forgets them.
  void end_tunnels_of(const std::vector<std::string>& job_ids);

 private:
  void wait_until_released(int local_port, const std::vector<int>& pids);

  comms::RemoteCommunicator& channel_;
  Ports& ports_;
  TunnelHealBook& heal_book_;
  // The ssh process of each application's current tunnel.
  struct TunnelProcess {
    int pid = 0;
    int local_port = 0;
  };
  std::mutex mutex_;
  std::map<std::pair<std::string, size_t>, TunnelProcess> tunnel_pids_;  // Guarded by mutex_
};

}  // namespace vantrel::launcher
