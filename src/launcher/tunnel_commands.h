#pragma once
#include <string>
#include <vector>

#include "platform/platform.h"

namespace vantrel::launcher {

// Everything that decides the command line of an application's tunnel.
// Pure data: the builders below only arrange it, so every form can be
// checked without a network.
struct TunnelEnds {
  platform::Platform platform = platform::Platform::Linux;
  std::string ssh_path;
  std::string user;
  std::string host_address;               // the active login host, resolved
  std::string jump_address;               // "" without a jump host
  bool force_tty = false;                 // "-tt" for hosts that need a terminal
  std::vector<std::string> login_options; // options of connections to the login host
  std::vector<std::string> node_options;  // options of the outer connection to a node
  int local_port = 0;
  // The Unix socket the tunnel listens on, behind the program's own
  // listener on local_port; "" where ssh listens on the port itself.
  std::string local_socket;
  std::string forward_target;             // "127.0.0.1:<port>" or a socket path
  std::string node;                       // the compute node; "" for a login-node job
  int node_ssh_port = 22;
  std::string node_key;
  std::string remote_command;
};

// The login-host hop of a compute-node tunnel, for ssh's ProxyCommand:
// ssh runs it through $SHELL (the tunnel's ssh gets /bin/sh), so every
// word is quoted for a POSIX shell.
std::string proxy_command(const TunnelEnds& ends);

// The single OpenSSH process that forwards the local socket (or, without
// one, 127.0.0.1:<local port>) and runs the remote command: through the
// login host to the node for a compute-node job, to the login host itself
// for a login-node job. It ends when it cannot listen
// (ExitOnForwardFailure), and every option comes before "--" and the
// destination.
std::vector<std::string> openssh_tunnel_argv(const TunnelEnds& ends);

// The two-leg form for plink (Windows with the Kerberos kit's ssh): the
// first leg forwards 127.0.0.1:`first_leg_port` to the node's SSH port
// through the login host; the second logs in to the node over it with
// OpenSSH and forwards 127.0.0.1:<local port>.
std::vector<std::string> plink_first_leg_argv(const TunnelEnds& ends, int first_leg_port);
std::vector<std::string> second_leg_argv(const std::string& openssh_path, const TunnelEnds& ends,
                                         int first_leg_port);

// The remote program that only holds a tunnel open. It says so once, so
// that the watcher sees the tunnel come up.
std::string keep_alive_command();

// What the application launch file needs.
struct LaunchFileFacts {
  std::string job_id;
  bool login_job = false;
  std::string bashrc_path;
  std::string projects_home;
  std::string health_log;
  std::string port_option;    // "-p <port>" or "" for a socket application
  std::string command;        // the application command, placeholders resolved
  bool reads_password = false;
};

// The text of ~/.Vantrel/launch/launch-<job id>.sh.
std::string launch_file_text(const LaunchFileFacts& facts);

}  // namespace vantrel::launcher
