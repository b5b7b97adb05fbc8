// Who holds an application's local port. Whatever answers there is sent
// the application's address and password, so the port must never change
// hands while the application lives: the program's own listener holds it
// from the first tunnel on, and only ssh behind it is replaced. On
// Windows the tunnel's ssh holds the port, and it is the application's
// only while that ssh listens there.
#include <fmt/format.h>

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "host/utilities.h"
#include "launcher/tunnel_ports.h"
#include "launcher/local_ports.h"
#include "logs/logger.h"
#include "platform/port_owners.h"
#include "platform/private_temp_folder.h"

namespace vantrel::launcher {
namespace {

using platform::text_of;

// The process recorded on the cached application, for tunnels started
// before this process was.
int cached_tunnel_pid(const Json& record, size_t app_index) {
  const Json apps = record.is_object() ? record.value("apps", Json::array()) : Json::array();
  if (!apps.is_array() || app_index >= apps.size() || !apps[app_index].is_object()) return 0;
  const Json pid = apps[app_index].value("tunnel_pid", Json(0));
  return pid.is_number_integer() ? pid.get<int>() : 0;
}

// $XDG_RUNTIME_DIR, when set to an absolute path; it is checked before use.
fs::path runtime_dir() {
  const char* value = std::getenv("XDG_RUNTIME_DIR");
  if (!value || value[0] != '/') return {};
  return value;
}

AppPortListeners::ChooseFolder socket_folder_of(const LauncherContext& context) {
  // The port file lives in the data folder's "user" folder, which is the
  // user's own.
  const fs::path data_folder = context.port_file.parent_path();
  return [data_folder] {
    return choose_socket_folder(runtime_dir(), data_folder, [] { return platform::make_private_temp_folder("vantrel-"); });
  };
}

}  // namespace

TunnelPorts::TunnelPorts(comms::RemoteCommunicator& channel, Ports& ports, TunnelHealBook& heal_book)
    : channel_(channel),
      ports_(ports),
      heal_book_(heal_book),
      ssh_holds_port_(ports.context().channel && ports.context().channel->platform == platform::Platform::Windows),
      listeners_(channel.log(), socket_folder_of(ports.context())) {}

PortHolder TunnelPorts::local_port_holder(const std::string& job_id, size_t app_index,
                                                             int local_port) {
  if (listeners_.holds({job_id, app_index}, local_port)) return PortHolder::Tunnel;
  if (listeners_.holds_port(local_port)) return PortHolder::Other;
  int pid = 0;
  {
    std::lock_guard lock(mutex_);
    auto found = tunnel_pids_.find({job_id, app_index});
    if (found != tunnel_pids_.end()) pid = found->second.pid;
  }
  if (pid == 0) pid = cached_tunnel_pid(channel_.retrieve_job_info_from_cache_file(job_id), app_index);
  switch (platform::port_listener(local_port, pid)) {
    case platform::PortListener::None:
      return PortHolder::Nobody;
    case platform::PortListener::Process:
      return PortHolder::Tunnel;
    case platform::PortListener::Other:
      break;
  }
  return PortHolder::Other;
}

void TunnelPorts::note_tunnel_process(const std::string& job_id, size_t app_index, int pid, int local_port) {
  {
    std::lock_guard lock(mutex_);
    tunnel_pids_[{job_id, app_index}] = {pid, local_port};
  }
  channel_.book().tunnel_process_noted(job_id, app_index, pid);
}

void TunnelPorts::end_tunnels_of(const std::vector<std::string>& job_ids) {
  std::vector<int> ports;
  {
    std::lock_guard lock(mutex_);
    for (auto at = tunnel_pids_.begin(); at != tunnel_pids_.end();) {
      if (std::find(job_ids.begin(), job_ids.end(), at->first.first) == job_ids.end()) {
        ++at;
        continue;
      }
      if (at->second.local_port > 0) ports.push_back(at->second.local_port);
      at = tunnel_pids_.erase(at);
    }
  }
  // A port held for an application whose tunnel never started is let go too.
  for (int port : listeners_.ports_of_jobs(job_ids))
    if (std::find(ports.begin(), ports.end(), port) == ports.end()) ports.push_back(port);
  // By port, as every tunnel is ended: only an ssh that forwards the port
  // (or its socket) is killed, never a process that took over a reused ID.
  for (int port : ports) kill_tunnel(port);
}

bool TunnelPorts::tunnel_runs(const std::string& job_id, size_t app_index, int local_port) {
  int pid = 0;
  {
    std::lock_guard lock(mutex_);
    auto found = tunnel_pids_.find({job_id, app_index});
    if (found != tunnel_pids_.end()) pid = found->second.pid;
  }
  return pid > 0 && forwards(pid, local_port);
}

// Whether process `pid` is a tunnel of local_port: ssh forwarding the port
// itself or the port's socket.
bool TunnelPorts::forwards(int pid, int local_port) {
  if (process_forwards_port(pid, local_port)) return true;
  const auto socket = ssh_holds_port_ ? std::nullopt : listeners_.socket_path_for(local_port);
  return socket && process_forwards_socket(pid, *socket);
}

std::vector<int> TunnelPorts::tunnel_processes(int local_port) {
  std::vector<int> pids;
  for (int pid : platform::processes_holding_port(local_port))
    if (process_forwards_port(pid, local_port)) pids.push_back(pid);
  // By the socket's path, not by the holder: a tunnel of an earlier run
  // of the program forwards it too.
  if (const auto socket = ssh_holds_port_ ? std::nullopt : listeners_.socket_path_for(local_port))
    for (int pid : processes_forwarding_socket(*socket))
      if (std::find(pids.begin(), pids.end(), pid) == pids.end()) pids.push_back(pid);
  return pids;
}

// The program's listener on local_port or, when another program holds it,
// on the next free port.
int TunnelPorts::hold_port(const std::string& job_id, size_t app_index, int local_port) {
  for (int port = local_port;;) {
    const AppPortListeners::Hold hold = listeners_.hold({job_id, app_index}, port);
    if (hold.socket) return port;
    if (!hold.port_taken) throw std::runtime_error(hold.error.value_or("Cannot listen on local port"));
    port = ports_.get_next_free_local_port(port + 1);
  }
}

int TunnelPorts::claim_local_port(const std::string& job_id, size_t app_index, int local_port) {
  int replacement = local_port;
  if (ssh_holds_port_) {
    if (local_port_holder(job_id, app_index, local_port) != PortHolder::Other) return local_port;
    replacement = ports_.get_next_free_local_port(local_port + 1);
  } else {
    replacement = hold_port(job_id, app_index, local_port);
    if (replacement == local_port) return local_port;
  }
  const std::string message =
      fmt::format("Local port {} is held by another program; using {}.", local_port, replacement);
  channel_.log().warning(message, Json{{"job_id", job_id}, {"held_port", local_port}, {"local_port", replacement}});
  channel_.update_job_status(job_id, "warn_msg", message);
  return replacement;
}

void TunnelPorts::kill_tunnel(int local_port, PortAfter after) {
  channel_.log().info(fmt::format("Finding PIDs for tunnel with local port {}", local_port), Json{{"local_port", local_port}});
  const std::vector<int> pids = tunnel_processes(local_port);
  channel_.log().info("tunnel processes ending", Json{{"local_port", local_port}, {"pids", pids}});
  if (!pids.empty()) heal_book_.ended_on_purpose(local_port);
  for (int pid : pids) {
    if (::kill(pid, SIGTERM) != 0)
      channel_.log().error(fmt::format("Could not kill PID '{}' because of the following error: {}", pid, std::strerror(errno)),
                  Json{{"pid", pid}, {"local_port", local_port}}, logs::kWithStack);
  }
  wait_until_ended(local_port, pids);
  if (after == PortAfter::Released) listeners_.release(local_port);
}

bool TunnelPorts::end_tunnel_process(const std::string& job_id, size_t app_index, int pid, int local_port) {
  {
    std::lock_guard lock(mutex_);
    auto found = tunnel_pids_.find({job_id, app_index});
    if (pid <= 0 || found == tunnel_pids_.end() || found->second.pid != pid) return false;
  }
  if (!forwards(pid, local_port)) return false;
  if (::kill(pid, SIGTERM) != 0) return false;
  // An ssh whose link is dead may take its time over a clean exit.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (::kill(pid, 0) == 0 && forwards(pid, local_port) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (forwards(pid, local_port)) ::kill(pid, SIGKILL);
  wait_until_ended(local_port, {pid});
  return true;
}

// An ssh that is exiting has closed its descriptors while its socket
// still listens for a moment: a tunnel started then would find its port
// (or socket) held. So this returns only once the processes are gone and,
// where ssh held the port itself, nothing listens there (a few seconds at
// most: a program that took the port meanwhile is then left to the port
// check).
void TunnelPorts::wait_until_ended(int local_port, const std::vector<int>& pids) {
  if (pids.empty()) return;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  auto still_there = [&] {
    if (!listeners_.holds_port(local_port))
      return platform::port_listener(local_port, 0) != platform::PortListener::None;
    return std::any_of(pids.begin(), pids.end(), [&](int pid) { return forwards(pid, local_port); });
  };
  while (still_there() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

}  // namespace vantrel::launcher
