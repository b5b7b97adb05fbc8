#pragma once
// The local port of every application with a tunnel, held by a process of
// Vantrel's own (port_holder.h) from the application's first tunnel until
// it is stopped or its job deleted; like the tunnel, it outlives a restart
// of the program. Each port's connections are joined to the Unix socket
// its tunnel's ssh listens on, so a tunnel that drops and is rebuilt never
// lets the port go: no other account can take it over in between and
// receive what the user's open tabs send. Safe for concurrent use.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "launcher/tunnel_socket_folder.h"
#include "logs/logger.h"
#include "platform/socket_peer.h"

namespace vantrel::launcher {

// The lines about other accounts' connections to the applications' ports:
// one line per account per minute, counting the refusals since the last.
class RefusedOwnersLog {
 public:
  explicit RefusedOwnersLog(logs::Logger& log) : log_(log) {}
  void refused(int port, const platform::PeerOwner& owner);

 private:
  struct Unreported {
    std::chrono::steady_clock::time_point next_line{};
    size_t count = 0;
  };
  logs::Logger& log_;
  std::mutex mutex_;
  std::map<int64_t, Unreported> by_owner_;  // Guarded by mutex_; -1: owner not found
};

// The program that runs the port holders: this program itself.
std::filesystem::path port_holder_program();
// For tests, whose own program is not vantrel: the program to run instead.
void use_port_holder_program(const std::filesystem::path& program);

class AppPortListeners {
 public:
  using AppKey = std::pair<std::string, size_t>;  // job ID, application index
  using ChooseFolder = std::function<SocketFolderChoice()>;

  // What hold() gave: the socket the tunnel's ssh must listen on, or why
  // there is none. `port_taken`: another program (or another application)
  // holds the port, and the launch should move to the next one.
  struct Hold {
    std::optional<fs::path> socket;
    bool port_taken = false;
    std::optional<std::string> error;
  };

  // `choose_folder` is asked once, when the first port is held.
  AppPortListeners(logs::Logger& log, ChooseFolder choose_folder);

  // Has a holder process listen on `port` for the application: the one
  // that already does (started by an earlier run of the program too), or
  // a new one. A port held for the application before is let go.
  Hold hold(const AppKey& app, int port);
  // Whether a running holder holds `port` for the application (a holder
  // that an earlier run started is adopted for it here).
  bool holds(const AppKey& app, int port);
  // Whether any application's holder holds `port`.
  bool holds_port(int port) const;
  std::optional<fs::path> socket_of(int port) const;
  // Where the socket of `port` is (or would be), held or not: the tunnels
  // of an earlier run of the program forward it too.
  std::optional<fs::path> socket_path_for(int port);
  // The ports held for applications of these jobs.
  std::vector<int> ports_of_jobs(const std::vector<std::string>& job_ids) const;
  // Ends the port's holder (its connections with it) and removes its
  // socket, whichever run of the program started it.
  void release(int port);

 private:
  struct Held {
    AppKey app;
    int pid = 0;
    fs::path socket;
  };
  std::optional<std::string> ensure_folder();  // REQUIRES: mutex_ held
  std::optional<Held> adopt(const AppKey& app, int port);  // REQUIRES: mutex_ held
  Hold start_holder(const AppKey& app, int port);          // REQUIRES: mutex_ held
  void end_holder(int pid, int port, const fs::path& socket);
  void forget_other_ports_of(const AppKey& app, int port);  // REQUIRES: mutex_ held

  logs::Logger& log_;
  const ChooseFolder choose_folder_;
  mutable std::mutex mutex_;
  std::optional<fs::path> folder_;  // Guarded by mutex_
  std::map<int, Held> by_port_;     // Guarded by mutex_
};

}  // namespace vantrel::launcher
