#pragma once
// The processes behind an application's local port, seen from the test:
// the program's listener holds the port, and the tunnel's ssh listens on
// the port's Unix socket ("-L <folder>/<port>.sock:<target>").
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace vantrel::testing {

// The ssh processes of the program run with HOME `home` that forward
// `port`'s socket (a run with another HOME may use the same port number).
inline std::vector<int> tunnel_ssh_pids(int port, const std::filesystem::path& home) {
  const std::string home_entry = "HOME=" + home.string();
  const std::string suffix = "/" + std::to_string(port) + ".sock:";
  std::vector<int> pids;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream environment(entry.path() / "environ", std::ios::binary);
    bool ours = false;
    for (std::string variable; !ours && std::getline(environment, variable, '\0');) ours = variable == home_entry;
    if (!ours) continue;
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::vector<std::string> words;
    for (std::string word; std::getline(in, word, '\0');) words.push_back(word);
    for (size_t i = 0; i + 1 < words.size(); ++i)
      if (words[i] == "-L" && words[i + 1].find(suffix) != std::string::npos && words[i + 1][0] == '/')
        pids.push_back(std::stoi(name));
  }
  return pids;
}

// The inode of the socket listening on 127.0.0.1:`port` (/proc/net/tcp),
// which tells one listening socket from another that took its place.
inline std::optional<unsigned long> listener_inode(int port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the header
  char wanted[16];
  std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
    unsigned long inode = 0;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    if (local == wanted && state == "0A") return inode;
  }
  return std::nullopt;
}

}  // namespace vantrel::testing
