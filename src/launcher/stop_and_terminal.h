#pragma once
// Two user actions on a running job: stopping the applications of one
// plugin, and opening a terminal window on the login host or, through it,
// on the job's nodes.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "comms/remote_communicator.h"
#include "launcher/app_passwords.h"
#include "launcher/launcher_context.h"
#include "launcher/remote_account.h"
#include "launcher/tunnel_ports.h"

namespace vantrel::launcher {

// What stopping and terminals use of the launcher's other parts.
struct StopDeps {
  comms::RemoteCommunicator& channel;
  RemoteAccount& account;
  const LauncherContext& context;
  TunnelPorts& holders;
  AppPasswords& passwords;
};

class StopAndTerminal {
 public:
  explicit StopAndTerminal(const StopDeps& deps) : d_(deps) {}

  // Stops every running application of `plugin` in the job: kills the
  // process session its launch-file run recorded on the job's node, marks
  // it stopped, drops the plugin from the job and its tunnel output from
  // the status record. `node_port_203_system` names the system whose nodes
  // are reached on port 203 rather than with the node key (a deployment
  // setting; "" for none). Returns why nothing was stopped: "User not set!"
  // without a user, or the remote home that is needed but unknown.
  std::optional<std::string> stop_plugin_and_apps(const std::string& job_id, const std::string& plugin,
                            const std::string& node_port_203_system = "");
  // The PuTTY program of a Windows workstation: the kit's, then the one
  // beside the program's packaged files, then the build's; nothing when
  // none is a file.
  static std::optional<std::filesystem::path> find_terminal_windows(const std::filesystem::path& home,
                                                                    const std::filesystem::path& base_path);
  // Opens one terminal window per node (through the login host `server`),
  // or one on the login host when `nodes` is empty. Node, user and server
  // names must be plain host names. `env` is the environment the terminal
  // gets; `base_path` the folder of the packaged files (Windows only).
  // Returns why no terminal opens, in the user's words.
  std::optional<std::string> launch_terminal(const std::string& username, const std::string& server,
                       std::map<std::string, std::string> env, const std::vector<std::string>& nodes,
                       const std::string& job_id, const std::filesystem::path& base_path = {});

 private:
  const StopDeps d_;
};

}  // namespace vantrel::launcher
