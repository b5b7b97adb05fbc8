#pragma once
// The local port of every application with a tunnel, held by Vantrel
// itself from the application's first tunnel until it is stopped, its job
// deleted or the program ends. Each port's connections are joined to the
// Unix socket its tunnel's ssh listens on, so a tunnel that drops and is
// rebuilt never lets the port go: no other account can take it over in
// between and receive what the user's open tabs send. Safe for concurrent
// use.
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

#include "launcher/tunnel_socket_folder.h"
#include "logs/logger.h"
#include "platform/port_splice.h"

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
  AppPortListeners(logs::Logger& log, ChooseFolder choose_folder, platform::SpliceSettings settings = {});
  ~AppPortListeners();

  // Listens on `port` for the application (unless it already does there);
  // a port it held before is let go.
  Hold hold(const AppKey& app, int port);
  bool holds(const AppKey& app, int port) const;
  // Whether any application's listener holds `port`.
  bool holds_port(int port) const;
  std::optional<fs::path> socket_of(int port) const;
  // Closes the port's listener and its connections and removes its socket.
  void release(int port);

 private:
  struct Held {
    AppKey app;
    std::unique_ptr<platform::PortSplice> splice;
  };
  std::optional<std::string> ensure_folder();  // REQUIRES: mutex_ held

  logs::Logger& log_;
  const ChooseFolder choose_folder_;
  const platform::SpliceSettings settings_;
  std::shared_ptr<RefusedOwnersLog> refusals_;
  mutable std::mutex mutex_;
  std::optional<fs::path> folder_;  // Guarded by mutex_
  std::map<int, Held> by_port_;     // Guarded by mutex_
};

}  // namespace vantrel::launcher
