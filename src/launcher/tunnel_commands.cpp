#include "launcher/tunnel_commands.h"

#include <fmt/format.h>

#include "launcher/command_words.h"
#include "platform/shell_words.h"
#include "platform/text.h"

namespace vantrel::launcher {
namespace {

using platform::shell_quote;

std::string user_at_host(const TunnelEnds& ends) { return ends.user + "@" + ends.host_address; }

// Every option comes before "--" and the destination: ssh reads nothing
// after "--" as an option, so no name can turn into one.
void end_options_at_destination(std::vector<std::string>& argv, const std::string& destination) {
  append(argv, {"--", destination});
}

// A tunnel whose port cannot be bound must end at once: left running
// without its forward, it would be taken for a working tunnel while
// another program answers on the port.
const std::vector<std::string> kExitOnForwardFailure{"-o", "ExitOnForwardFailure=yes"};

// Where the tunnel listens: its socket, whose stale file from an ended ssh
// the new one replaces, or the loopback port, always with its address
// (ssh's default bind address can be changed by a configuration file).
std::vector<std::string> local_forward(const TunnelEnds& ends) {
  if (!ends.local_socket.empty())
    return {"-o", "StreamLocalBindUnlink=yes", "-L", ends.local_socket + ":" + ends.forward_target};
  return {"-L", fmt::format("127.0.0.1:{}:{}", ends.local_port, ends.forward_target)};
}

}  // namespace

std::string proxy_command(const TunnelEnds& ends) {
  std::vector<std::string> words{ends.ssh_path};
  append(words, ends.login_options);
  append(words, {"-W", fmt::format("{}:{}", ends.node, ends.node_ssh_port)});
  end_options_at_destination(words, user_at_host(ends));
  return platform::join_shell_words(words);
}

std::vector<std::string> openssh_tunnel_argv(const TunnelEnds& ends) {
  std::vector<std::string> argv{ends.ssh_path};
  if (!ends.jump_address.empty()) append(argv, {"-J", ends.jump_address});
  if (ends.force_tty) argv.push_back("-tt");
  append(argv, kExitOnForwardFailure);
  append(argv, local_forward(ends));
  if (ends.platform == platform::Platform::Darwin) argv.push_back("-k");
  if (ends.node.empty()) {
    // Its own connection, never the shared master's: through the master,
    // the master would hold the socket, and only the tunnel's own ssh
    // holding it can be ended with the tunnel. (ssh keeps the first value
    // it is given, so this comes before the login options.)
    append(argv, {"-o", "ControlPath=none"});
    append(argv, ends.login_options);
  } else {
    append(argv, ends.node_options);
    append(argv, {"-o", "ProxyCommand=" + proxy_command(ends), "-i", ends.node_key});
  }
  end_options_at_destination(argv, user_at_host(ends));
  argv.push_back(ends.remote_command);
  return argv;
}

std::vector<std::string> plink_first_leg_argv(const TunnelEnds& ends, int first_leg_port) {
  std::vector<std::string> argv{ends.ssh_path};
  append(argv, {"-L", fmt::format("127.0.0.1:{}:{}:{}", first_leg_port, ends.node, ends.node_ssh_port), "-agent", "-batch",
                "-l", ends.user, ends.host_address});
  return argv;
}

std::vector<std::string> second_leg_argv(const std::string& openssh_path, const TunnelEnds& ends,
                                         int first_leg_port) {
  std::vector<std::string> argv{openssh_path, "-i", ends.node_key, "-p", std::to_string(first_leg_port)};
  append(argv, kExitOnForwardFailure);
  append(argv, local_forward(ends));
  append(argv, {"-o", "ServerAliveInterval=60", "-o", "ServerAliveCountMax=5", "-o",
                "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null"});
  end_options_at_destination(argv, ends.user + "@127.0.0.1");
  argv.push_back(ends.remote_command);
  return argv;
}

std::string keep_alive_command() {
  return "/bin/bash << EOF\necho Vantrel tunnel ready\nwhile true; do sleep 100; done\nEOF";
}

std::string launch_file_text(const LaunchFileFacts& facts) {
  const std::string id = shell_quote(facts.job_id);
  std::vector<std::string> lines{"#!/bin/bash -l", "export SHELL=/bin/bash"};
  // A generated password arrives on the tunnel's input, so that it is on no
  // command line and in no file.
  if (facts.reads_password)
    lines.push_back("IFS= read -r VANTREL_APP_PASSWORD; export VANTREL_APP_PASSWORD");
  // The session of this run, by which its processes are stopped later.
  lines.push_back("ps -o sess= -p $$ | tr -d ' ' >> ~/.Vantrel/sessions/" + id + "-Session");
  lines.push_back(". " + facts.bashrc_path);
  // Each line NAME=value is exported as it stands: never split, globbed
  // or evaluated, whatever its value holds.
  lines.push_back(facts.login_job ? ""
                                  : "while IFS= read -r var || [ -n \"$var\" ]; do [[ \"$var\" == *=* ]] && "
                                    "export -- \"$var\" 2>/dev/null; done < ~/.Vantrel/env/" + id + ".txt;");
  std::string health = "python " + facts.projects_home + "/datools/utils/remote-env-health-check.py --log_file " +
                       facts.health_log;
  if (!facts.port_option.empty()) health += " " + facts.port_option;
  lines.push_back(health + " &");
  std::string command = platform::replace_all(facts.command, "\\$", "$");
  if (command.find(';') == std::string::npos) {
    if (platform::trim(command).rfind(".", 0) != 0) command = ". " + command;
    command += "\n";
  }
  lines.push_back(command);
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) text += (i ? "\n" : "") + lines[i];
  return text;
}

}  // namespace vantrel::launcher
