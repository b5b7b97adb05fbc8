#include "platform/port_owners.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace vantrel::platform {
namespace {

namespace fs = std::filesystem;

// The state column of a listening socket in /proc/net/tcp{,6}.
constexpr const char* kListen = "0A";

// Socket inodes of /proc/net/tcp{,6} lines whose local port is `port`
// (and that listen, when `listening_only`). The tables list the sockets
// of every user.
void socket_inodes(const char* table, int port, std::set<std::string>& inodes, bool listening_only = false) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
      continue;
    const size_t colon = local.rfind(':');
    if (colon == std::string::npos || (listening_only && state != kListen)) continue;
    if (std::stoi(local.substr(colon + 1), nullptr, 16) == port && inode != "0") inodes.insert(inode);
  }
}

// The inodes of the sockets a process holds open (none when its
// descriptors cannot be read: it ended, or it is another user's).
std::set<std::string> held_sockets(const fs::path& fd_dir) {
  std::set<std::string> held;
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator(fd_dir, ec)) {
    std::error_code read_error;
    const std::string target = fs::read_symlink(fd.path(), read_error).string();
    if (read_error || target.rfind("socket:[", 0) != 0) continue;
    held.insert(target.substr(8, target.size() - 9));
  }
  return held;
}

bool owns_any(const fs::path& fd_dir, const std::set<std::string>& inodes) {
  for (const auto& inode : held_sockets(fd_dir))
    if (inodes.contains(inode)) return true;
  return false;
}

}  // namespace

std::vector<int> processes_holding_port(int port) {
  std::vector<int> pids;
  if (port <= 0) return pids;
  std::set<std::string> inodes;
  socket_inodes("/proc/net/tcp", port, inodes);
  socket_inodes("/proc/net/tcp6", port, inodes);
  if (inodes.empty()) return pids;
  const int self = static_cast<int>(getpid());
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    const int pid = std::stoi(name);
    if (pid != self && owns_any(entry.path() / "fd", inodes)) pids.push_back(pid);
  }
  return pids;
}

PortListener port_listener(int port, int pid) {
  std::set<std::string> listening;
  if (port > 0) {
    socket_inodes("/proc/net/tcp", port, listening, true);
    socket_inodes("/proc/net/tcp6", port, listening, true);
  }
  if (listening.empty()) return PortListener::None;
  if (pid <= 0) return PortListener::Other;
  const std::set<std::string> held = held_sockets(fs::path("/proc") / std::to_string(pid) / "fd");
  for (const auto& inode : listening)
    if (!held.contains(inode)) return PortListener::Other;
  return PortListener::Process;
}

}  // namespace vantrel::platform
