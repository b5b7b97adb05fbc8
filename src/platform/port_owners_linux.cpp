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

// Socket inodes of /proc/net/tcp{,6} lines whose local port is `port`.
void socket_inodes(const char* table, int port, std::set<std::string>& inodes) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
      continue;
    const size_t colon = local.rfind(':');
    if (colon == std::string::npos) continue;
    if (std::stoi(local.substr(colon + 1), nullptr, 16) == port && inode != "0") inodes.insert(inode);
  }
}

bool owns_any(const fs::path& fd_dir, const std::set<std::string>& inodes) {
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator(fd_dir, ec)) {
    std::error_code read_error;
    const std::string target = fs::read_symlink(fd.path(), read_error).string();
    if (read_error || target.rfind("socket:[", 0) != 0) continue;
    if (inodes.contains(target.substr(8, target.size() - 9))) return true;
  }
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

}  // namespace vantrel::platform
