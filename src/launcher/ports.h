#pragma once
// The ports of a launch: the local port of a new tunnel (the port sequence
// file), the free remote ports and sockets the site tools report on the
// nodes, and the launch files left on the login host.
#include <atomic>
#include <optional>
#include <string>

#include "comms/remote_communicator.h"
#include "launcher/launcher_context.h"
#include "launcher/remote_account.h"

namespace vantrel::launcher {

// A port on which a node's application can listen, or why there is none.
struct FreeRemotePort {
  int port = 0;
  std::optional<std::string> error;
  // The login host could not reach the node ("Connection refused" from the
  // port tool): the node is not up yet, and asking again later may work.
  // Otherwise the error is final (a node name that is not a plain host name).
  bool unreachable = false;
};

// Whether an application still holds its port on a node.
struct RemotePortCheck {
  bool held = false;
  // Set, with ssh's error, when the login host could not reach the node.
  std::optional<std::string> unreachable;
};

class Ports {
 public:
  // `highest_port_used` is the launcher's: no tunnel of it goes below.
  Ports(comms::RemoteCommunicator& channel, RemoteAccount& account, const LauncherContext& context,
        std::atomic<int>& highest_port_used)
      : channel_(channel), account_(account), context_(context), highest_port_used_(highest_port_used) {}

  // The local port for a new tunnel: the next one of the port file's
  // sequence (start_port 0), or start_port or the next free port above it
  // (the file untouched). Never below highest_port_used + 1. Holds
  // port_check_lock(). Throws platform::JsonFileError for an unreadable file.
  int get_next_free_local_port(int start_port = 0);
  // The next port of the sequence that no tunnel holds; advances the file.
  // REQUIRES: port_check_lock() is held.
  int get_port_from_file();
  // A port on which the node's application can listen; the random start
  // port when the site tool gives no usable answer.
  FreeRemotePort get_free_remote_port(const std::string& node, bool login_job);
  // Whether the application still holds `port` on the node (the name is
  // historical); not held when the node name is not a plain host name or
  // the answer cannot be read.
  RemotePortCheck is_remote_port_free(const std::string& node, const std::string& port, const std::string& job_id);
  bool is_unix_socket_in_use(const std::string& job_id, const std::string& socket, const std::string& node);
  void delete_app_launch_file(const std::string& job_id);
  const LauncherContext& context() const { return context_; }

 private:
  comms::RemoteCommunicator& channel_;
  RemoteAccount& account_;
  const LauncherContext& context_;
  std::atomic<int>& highest_port_used_;
};

}  // namespace vantrel::launcher
