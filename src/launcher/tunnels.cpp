// Starting an application on its node and the SSH tunnel that reaches it;
// the thread that watches each tunnel for its whole life.
#include <fmt/format.h>
#include <signal.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "host/utilities.h"
#include "auth/kerberos_kit.h"
#include "launcher/command_words.h"
#include "launcher/local_ports.h"
#include "launcher/pause.h"
#include "launcher/random_values.h"
#include "launcher/tunnels.h"
#include "launcher/tunnel_commands.h"
#include "logs/logger.h"
#include "platform/files.h"
#include "platform/port_owners.h"
#include "platform/shell_words.h"
#include "platform/text.h"
#include "platform/thread_owner.h"

namespace vantrel::launcher {
namespace {

using platform::text_of;

namespace fs = std::filesystem;
using platform::Platform;
using platform::shell_quote;

const Json kTunnel{{"tunnel", true}};

// Any job id containing "HN" counts as a login-node job. For such a job the tunnel gets no second
// hop to a node, the node name is not checked and no environment file is awaited.
bool is_login_job(const std::string& job_id) { return job_id.find("HN") != std::string::npos; }

bool is_all_digits(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

std::vector<std::pair<std::string, std::string>> replacements_of(const Json& variables) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (auto& [key, value] : variables.items()) pairs.emplace_back(key, text_of(value));
  return pairs;
}

// Applied to commands before they are logged. The mask keeps the length, so a password of three
// characters shows as "***"; with an empty password the text is returned as it is.
std::string masked(std::string text, const std::string& password) {
  if (!password.empty()) text = platform::replace_all(text, password, std::string(password.size(), '*'));
  return text;
}

// A node name from remote output goes into ssh's ProxyCommand and -W; it
// must be a plain host name.
std::optional<std::string> plain_node_error(const std::string& node) {
  // The colon is tested separately because -W takes "host:port", where a colon in the name would
  // move the point at which the port begins.
  if (!comms::is_safe_remote_name(node) || node.find(':') != std::string::npos)
    return fmt::format("Refusing to tunnel to node '{}': it is not a plain host name.", node);
  return std::nullopt;
}

// A socket path goes into "-L <port>:<path>": a colon would change the forward.
std::optional<std::string> plain_socket_error(const std::string& socket) {
  if (socket.empty() || socket.find_first_of(":\n\r") != std::string::npos)
    return fmt::format("Refusing to tunnel to socket '{}'.", socket);
  return std::nullopt;
}

// What one tunnel leg runs and on whose behalf.
struct TunnelLeg {
  std::string job_id;
  size_t app_index = 0;
  std::string plugin;
  std::vector<std::string> argv;
  std::string stdin_text;       // the application's password line, if any
  bool first_of_two = false;    // the plink leg, which starts no environment read
  int local_port = 0;           // the port the application is reached on
  uint64_t generation = 0;      // of the application's tunnels (TunnelHealBook)
  // The leg is copied into its thread, and the copies share this one object. That is how the
  // liveness watcher sees the pid and the end recorded by the thread that runs ssh.
  std::shared_ptr<TunnelLife> life = std::make_shared<TunnelLife>();
};

// Collects the ssh options for both hops and prepares the remote side by writing the launch file
// and waiting for the job's environment file. It holds only references to the dependencies, so it
// must not outlive them; its users create it on the stack for one call.
class TunnelStarter {
 public:
  explicit TunnelStarter(const TunnelDeps& deps) : l_(deps), ctx_(deps.context) {}

  // Options for the hop to the login host. With accept-new, ssh stores the key of a host it has
  // not met but refuses one whose stored key has changed. An unanswered link is given up after
  // about 5 x 60 = 300 seconds.
  std::vector<std::string> login_options() const {
    const comms::ChannelContext& channel = *ctx_.channel;
    std::vector<std::string> words;
    if (channel.ssh_config_arg) for (auto& w : words_of(channel.ssh_config_arg())) words.push_back(w);
    for (auto& w : words_of(l_.channel.ssh_i_opt())) words.push_back(w);
    for (const char* w : {"-o", "ServerAliveInterval=60", "-o", "ServerAliveCountMax=5", "-o",
                          "StrictHostKeyChecking=accept-new"})
      words.push_back(w);
    // The login host is reached through the master connection the other
    // commands keep open, so a launch costs no new handshake there.
    if (channel.platform != Platform::Windows)
      words.insert(words.end(), {"-o", "ControlPath=" + channel.home.string() + "/.ssh/controlSock%r@%h:%p"});
    add_sso(words);
    return words;
  }

  // Options for the hop from the login host to the node. They carry no ControlPath, because the
  // shared master connection belongs to the login host.
  std::vector<std::string> node_options() const {
    const comms::ChannelContext& channel = *ctx_.channel;
    std::vector<std::string> words;
    if (channel.ssh_config_arg) for (auto& w : words_of(channel.ssh_config_arg())) words.push_back(w);
    for (auto& w : words_of(l_.channel.ssh_i_opt())) words.push_back(w);
    for (const char* w : {"-o", "ServerAliveInterval=60", "-o", "ServerAliveCountMax=5", "-o",
                          "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null"})
      words.push_back(w);
    add_sso(words);
    return words;
  }

  // on_sso_host is tested first, so it wins when both flags are set. The two cases use the same
  // port and differ only in the key file; with neither flag the words stay unchanged.
  void add_sso(std::vector<std::string>& words) const {
    const comms::ChannelContext& channel = *ctx_.channel;
    const std::string home = channel.home.string();
    const std::string user = l_.account.user();
    if (channel.on_sso_host) words.insert(words.end(), {"-p", "2020", "-i", home + "/.ssh/" + user + ".id_rsa_sso"});
    else if (channel.use_sso)
      words.insert(words.end(), {"-p", "2020", "-i", home + "/.ssh/broker-certs/" + user + "-sso"});
  }

  // A login-node job always gets 22. With cray 1 every node gets 203; with cray 2 only nodes
  // without "-g" in the name do, so "n12" gives 203 and "n12-g" gives 22. A value that is not a
  // number counts as 0.
  int node_ssh_port(const std::string& job_id, const std::string& node) const {
    if (is_login_job(job_id)) return 22;
    const int cray = l_.channel.hpc_data().value("cray", Json(0)).is_number() ? l_.channel.hpc_data().value("cray", 0) : 0;
    if (cray == 1 || (cray == 2 && node.find("-g") == std::string::npos)) return 203;
    return 22;
  }

  // The marker is tested for emptiness first, because find reports an empty string as present in
  // every host name and would force a terminal everywhere.
  bool force_tty(bool plink) const {
    const std::string& marker = ctx_.force_tty_host_marker;
    return !plink && !marker.empty() && l_.account.active_login_host().find(marker) != std::string::npos;
  }

  // Only $HOME is offered for replacement, so a job id is not expanded with the other variables.
  // When $HOME is not known the replacement list is empty.
  std::string health_log_path(const std::string& job_id) const {
    Json variables = l_.channel.hpc_variables();
    std::vector<std::pair<std::string, std::string>> home;
    if (variables.contains("$HOME")) home.emplace_back("$HOME", text_of(variables["$HOME"]));
    return host::placeholder_substitution("$HOME/.Vantrel/logs/remote_env_check_" + job_id + ".json", home);
  }

  // Builds the launch script locally, copies it to the login host, makes it executable there and
  // then notes its health log in the book. The copy has to come before the chmod. An exception on
  // the way leaves through tunnel_remote_command and becomes the error returned by
  // tunnel_and_launch.
  void write_launch_file(const std::string& job_id, const std::string& remote_port, bool is_socket,
                         const std::string& cmd, bool reads_password) {
    l_.channel.log().info(fmt::format("Creating tunnel to remote port '{}' and running script 'launch-{}.sh'", remote_port,
                              job_id), Json{{"job_id", job_id}, {"remote_port", remote_port}});
    LaunchFileFacts facts;
    facts.job_id = job_id;
    facts.login_job = is_login_job(job_id);
    facts.bashrc_path = text_of(l_.channel.hpc_data().value("bashrc_path", Json("")));
    facts.projects_home = text_of(l_.channel.hpc_data().value("projects_home", Json("")));
    facts.health_log = health_log_path(job_id);
    // An application on a socket gets no -p option, since its remote_port holds a path and not a
    // number.
    facts.port_option = is_socket ? "" : "-p " + shell_quote(remote_port);
    facts.command = cmd;
    facts.reads_password = reads_password;
    // The random part keeps two launches of the same job from writing the same local file. The
    // remote name has no such part, because tunnel_remote_command must name the same script in the
    // command it returns.
    const fs::path local = ctx_.log_dir.parent_path() / ("launch-" + job_id + "-" + random_uuid4() + ".sh");
    platform::write_file_or_throw(local, launch_file_text(facts), 0600);
    const std::string remote = "~/.Vantrel/launch/launch-" + job_id + ".sh";
    l_.channel.exec_scp_cmd(l_.account.user(), l_.account.active_login_host(), local.string(), remote, true, job_id, l_.channel.hpc_data());
    std::error_code ignored;
    // A local copy that cannot be removed does not fail the launch.
    fs::remove(local, ignored);
    l_.channel.exec_ssh_cmd(l_.account.user(), l_.account.active_login_host(),
                    shell_quote("chmod +x ~/.Vantrel/launch/launch-" + shell_quote(job_id) + ".sh"), job_id,
                    l_.channel.hpc_data());
    l_.channel.book().env_log_noted(job_id, facts.health_log);
  }

  // Nothing once the job's environment file is there, else why the tunnel
  // cannot start.
  std::optional<std::string> wait_for_env_file(const std::string& job_id) {
    const std::string ls = shell_quote("ls ~/.Vantrel/env/" + shell_quote(job_id) + ".txt");
    auto result = l_.channel.exec_ssh_cmd(l_.account.user(), l_.account.active_login_host(), ls, job_id, l_.channel.hpc_data(),
                                  comms::RemoteCall{.check_output = false});
    int attempt = 1;
    const auto start = std::chrono::steady_clock::now();
    // The file counts as present only when ls succeeds and its error text does not say the file is
    // missing; either sign alone keeps the wait going.
    while (result.rc != 0 || result.err.find("No such file or directory") != std::string::npos) {
      // A job dropped during the wait ends it here, before another pause and another remote call.
      if (l_.channel.job_status().is_ignored(job_id)) {
        const std::string message =
            fmt::format("Cannot launch tunnel for a job {} that does not exist in cache.", job_id);
        l_.channel.log().error(message, Json{{"job_id", job_id}});
        return message;
      }
      const std::string warning = fmt::format(
          "Remote environment file '~/.Vantrel/env/{}.txt' was not detected after attempt # {}. Delaying tunnel "
          "connection for up to 5 minutes or until file is found.", job_id, attempt);
      l_.channel.log().warning(warning, Json{{"job_id", job_id}, {"attempt", attempt}});
      l_.channel.update_job_status(job_id, "warn_msg", warning);
      const bool awake = pause_for(ctx_.timing.env_file_poll_s);
      // Measured from before the loop, so time spent in the remote calls counts as well as the
      // pauses. The limit is looked at only after a pause: with a poll of 10 s and a limit of 300
      // s, the wait ends at the first pause that finishes at or after 300 s. A pause that returns
      // false ends it too.
      const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (!awake || waited >= ctx_.timing.env_file_limit_s) {
        const std::string message =
            "Unable to launch tunnel since remote environment file was not detect after 5 minutes";
        l_.channel.log().error(message, Json{{"job_id", job_id}});
        l_.channel.update_job_status(job_id, "stderr", message);
        return message;
      }
      result = l_.channel.exec_ssh_cmd(l_.account.user(), l_.account.active_login_host(), ls, job_id, l_.channel.hpc_data());
      ++attempt;
    }
    // Only a wait that failed at least once wrote a warning, so a file found on the first try
    // leaves the job's earlier messages alone.
    if (attempt > 1) {
      l_.channel.update_job_status(job_id, "stderr", "");
      l_.channel.update_job_status(job_id, "warn_msg", "");
    }
    return std::nullopt;
  }

 private:
  const TunnelDeps& l_;
  const LauncherContext& ctx_;
};

// Records a leg whose run threw an exception. It writes to the book, the log and the job status
// and reports "fail" to the remote server, unless the cached record says the application was
// stopped.
void mark_leg_failed(const TunnelDeps& l, const TunnelLeg& leg, const std::string& message) {
  // A stopped application's tunnel did not fail.
  const Json apps = l.channel.retrieve_job_info_from_cache_file(leg.job_id).value("apps", Json::array());
  if (apps.is_array() && leg.app_index < apps.size() && apps[leg.app_index].is_object() &&
      apps[leg.app_index].value("stopped", false) == true)
    return;
  l.channel.book().tunnel_failed(leg.job_id, leg.app_index);
  l.channel.log().error(message, kTunnel);
  l.channel.update_job_status(leg.job_id, "stderr", message);
  l.channel.update_job_status(leg.job_id, "apps_launched", "failed");
  l.events.log_to_remote_server(leg.job_id, "fail");
}

// Whether the program itself ended the tunnel: killed it, replaced it
// with a newer one, stopped its application or deleted its job. Such an
// end is no failure and is never healed.
bool ended_on_purpose(const TunnelDeps& l, const TunnelLeg& leg) {
  // The mark is kept under the application's local port. The first plink leg listens on a
  // different port, so it does not ask.
  if (!leg.first_of_two && l.heal_book.take_ended_on_purpose(leg.local_port)) return true;
  // Each start of the application's tunnel takes a new generation. A leg with an older one has
  // been replaced, and healing it would compete with its successor.
  if (!l.heal_book.is_current({leg.job_id, leg.app_index}, leg.generation)) return true;
  if (l.channel.job_status().is_ignored(leg.job_id)) return true;
  const Json record = l.channel.retrieve_job_info_from_cache_file(leg.job_id);
  const Json apps = record.value("apps", Json::array());
  // An application that is gone from the record has nothing left to reach, so its tunnel's end
  // counts as intended and no rebuild follows.
  if (!apps.is_array() || leg.app_index >= apps.size()) return true;
  return apps[leg.app_index].is_object() && apps[leg.app_index].value("stopped", false) == true;
}

// Runs the tunnel process and records what it says until it ends; true
// when the program ended it on purpose.
bool tunnel_poll(const TunnelDeps& l, const TunnelLeg& leg) {
  // Used only for the log and the status message; the process itself gets the separate words of
  // argv. The password is not among them, since it travels in stdin_text.
  const std::string command_line = platform::join_shell_words(leg.argv);
  l.channel.log().info("Tunnel poll command: " + command_line, Json{{"job_id", leg.job_id}, {"local_port", leg.local_port}});
  l.channel.job_status().ensure_tunnel_out(leg.job_id, leg.plugin);
  bool first_line_seen = false;
  // Runs its body once, at the first output of any kind or, if ssh said nothing, when it ends. For
  // the leg that carries the application it also starts reading the remote environment log, on a
  // thread of its own that takes job and index by value because it may outlive this leg.
  auto on_first_output = [&] {
    if (first_line_seen) return;
    first_line_seen = true;
    l.channel.book().tunnel_started(leg.job_id, leg.app_index);
    if (!leg.first_of_two) {
      platform::process_threads().start(
          [&l, job = leg.job_id, index = leg.app_index] { l.readiness.get_and_parse_remote_env_log(job, index); });
    }
  };
  platform::CommandRequest request{leg.argv, std::nullopt, std::nullopt, leg.stdin_text};
  // ssh runs a ProxyCommand through $SHELL; ours is quoted for /bin/sh.
  if (l.context.channel->platform != Platform::Windows) request.env = l.channel.ssh_tool_environment();
  // The tunnel is known by its ssh: only that process holding the local
  // port makes the port the application's.
  if (!leg.first_of_two)
    request.on_started = [&l, &leg](int pid) {
      l.holders.note_tunnel_process(leg.job_id, leg.app_index, pid, leg.local_port);
      // Written through the shared life, so the watcher started by run_leg sees the pid although
      // it holds no reference to this leg.
      leg.life->pid = pid;
    };
  const int rc = l.context.channel->runner->run_streaming(request, [&](const std::string& raw) {
    std::string line = platform::trim(raw);
    // ssh prints "open failed" whenever the far side refuses a forwarded connection, as happens
    // while the application is still starting, so those lines are not recorded. They still count
    // as first output below. Lines for a job that is no longer held are dropped too.
    if (!line.empty() && line.find(": open failed") == std::string::npos && l.channel.job_status().has_job(leg.job_id)) {
      l.channel.job_status().append_tunnel_out(leg.job_id, leg.plugin, line);
      l.channel.log().info(Json::array({line}), kTunnel);
    }
    on_first_output();
    return std::optional<std::string>{};
  });
  // Makes sure a silent ssh is also noted as started, so that the book hears of the start before
  // tunnel_ended.
  on_first_output();
  // Set before the checks below, which read the job's cached record, so that the watcher learns of
  // the end without waiting for them.
  leg.life->ended = true;
  // Asked before the stall flag and the exit status are looked at: an ssh killed by the program
  // may end with a nonzero status, which would otherwise be reported as a failure.
  const bool on_purpose = ended_on_purpose(l, leg);
  if (on_purpose) {
    l.channel.log().info(fmt::format("Tunnel exited with status {} after Vantrel ended it.", rc), kTunnel);
  } else if (leg.life->stalled) {
    // No failure: the rebuild that follows says how it went.
    l.channel.log().info("tunnel ended: it had stopped answering",
                         Json{{"job_id", leg.job_id}, {"local_port", leg.local_port}, {"rc", rc}, {"tunnel", true}});
  } else if (rc != 0) {
    l.channel.log().warning(fmt::format("Tunnel exited with status {}.", rc), kTunnel);
    l.channel.update_job_status(leg.job_id, "stderr", fmt::format("Tunnel exited with status '{}'. Command: {}", rc,
                                                          command_line));
    l.channel.update_job_status(leg.job_id, "apps_launched", "failed");
    l.events.log_to_remote_server(leg.job_id, "fail");
  } else {
    // Status 0 marks nothing as failed, yet the function still returns false, so run_leg asks for
    // a rebuild of a tunnel that nobody meant to end.
    l.channel.log().info("Tunnel exited with status 0", kTunnel);
  }
  l.channel.book().tunnel_ended(leg.job_id, leg.app_index, rc);
  return on_purpose;
}

// The body of a leg's thread: starts the liveness watcher, runs ssh until it ends, then asks for a
// rebuild if the end was not intended. The leg is taken by value, so it does not depend on the
// caller that started the thread.
void run_leg(Tunnels& tunnels, const TunnelDeps& l, TunnelLeg leg) {
  // The leg that carries the application's forward is the one probed.
  if (!leg.first_of_two)
    platform::process_threads().start([&tunnels, job = leg.job_id, index = leg.app_index, port = leg.local_port,
                                       generation = leg.generation, life = leg.life] {
      // This thread may outlast the leg, so it gets copies of the plain values and a share of the
      // life, which keeps that object alive for it.
      tunnels.watch_liveness(job, index, port, generation, life);
    });
  // Starts as true so that a leg whose run threw is not rebuilt: the assignment is then skipped,
  // and mark_leg_failed has the last word.
  bool on_purpose = true;
  try {
    on_purpose = tunnel_poll(l, leg);
  } catch (const std::exception& e) {
    mark_leg_failed(l, leg, fmt::format("An Exception Occured Spawning the Tunnel: '{}'", e.what()));
  }
  // tunnel_poll sets this itself when it gets that far; repeated here for the case where it threw,
  // so the watcher does not take the leg for a running one.
  leg.life->ended = true;
  // The second leg of a two-leg tunnel ends with the first, so it alone
  // rebuilds both.
  if (!on_purpose && !leg.first_of_two)
    tunnels.heal_tunnel(leg.job_id, leg.app_index, leg.local_port, leg.generation, leg.life->stalled);
}

// The steps of tunnel_and_launch.

// A Windows workstation reaches a login-node job through the login host's
// internal address, which replaces "Login" in `exec_vnode`. Returns why
// there is none.
std::optional<std::string> resolve_tunnel_node(const TunnelDeps& l, std::string& exec_vnode,
                                               const std::string& job_id) {
  if (l.context.channel->platform != Platform::Windows || exec_vnode != "Login") return std::nullopt;
  const std::string prefix = text_of(l.channel.hpc_data().value("internal_ssh_ip_prefix", Json("")));
  // Finds the interface line that holds the prefix and a ".255" broadcast address. From "inet A/24
  // brd B scope global", the second field between the letters "t" is " A/24 brd B scope global";
  // cutting that at the slash leaves " A", and trim removes the space.
  auto result = l.channel.exec_ssh_cmd(l.account.user(), l.account.active_login_host(),
                               "\"ip  -f inet addr | grep ' " + prefix +
                                   "' |grep '.255'  |cut -d't' -f2 |cut -d'/' -f1 |head -1\"",
                               job_id, l.channel.hpc_data());
  const std::string address = platform::trim(result.out);
  if (address.empty()) {
    const std::string message = "Cannot launch tunnel on login noode: Unable to determine internal IP of login node";
    l.channel.log().error(message, Json{{"job_id", job_id}});
    return message;
  }
  // From here on the request carries the address, so later steps no longer see "Login" for this
  // job.
  exec_vnode = address;
  return std::nullopt;
}

// The application's command and remote port with "$RANDOM16" and
// "${FREE_PORT}" filled in, checked to be a port or a plain socket path;
// fill_tunnel_target returns why it is neither.
struct TunnelTarget {
  std::string cmd;
  std::string remote_port;
};
std::optional<std::string> fill_tunnel_target(const TunnelDeps& l, TunnelTarget& target, const std::string& job_id,
                                              size_t app_index, const std::string& node, bool is_socket,
                                              const std::string& app_password, std::optional<int> free_port) {
  const bool login_job = is_login_job(job_id);
  const std::string random16 = random_uuid4();
  l.channel.set_hpc_variable("$RANDOM16", random16);
  l.channel.book().random16_noted(job_id, app_index, random16);
  Json variables = l.channel.hpc_variables();
  // The copy gets this start's own value once more. Another start may have replaced the shared
  // variable in between, and then the command would not match what the book has noted.
  variables["$RANDOM16"] = random16;
  target.cmd = host::placeholder_substitution(target.cmd, replacements_of(variables));
  // Only a socket path is filled from the variables; a remote port can hold no placeholder but
  // ${FREE_PORT}.
  if (is_socket) target.remote_port = host::placeholder_substitution(target.remote_port, replacements_of(variables));
  if (target.remote_port.find("${FREE_PORT}") != std::string::npos) {
    // A port handed in by the caller saves the remote query. The one number goes into both the
    // command and the remote port: with 41000, "--port ${FREE_PORT}" becomes "--port 41000" and
    // the tunnel points at 41000 too.
    if (!free_port) {
      const FreeRemotePort asked = l.ports.get_free_remote_port(platform::to_lower(node), login_job);
      if (asked.error) return asked.error;
      free_port = asked.port;
    }
    const std::string port = std::to_string(*free_port);
    target.cmd = platform::replace_all(target.cmd, "${FREE_PORT}", port);
    target.remote_port = platform::replace_all(target.remote_port, "${FREE_PORT}", port);
    l.channel.log().info(fmt::format("Using remote port/socket '{}'", target.remote_port), Json{{"job_id", job_id}, {"remote_port", target.remote_port}});
  }
  // The password reaches the application on the tunnel's input, never on
  // a command line: a login-node command gets only the port appended.
  if (login_job && !app_password.empty()) target.cmd += " " + target.remote_port;
  // A "$" still left after the substitution stands for a variable with no known value. The path
  // goes into the forward as plain text, so the tunnel would point at a socket of that literal
  // name.
  if (is_socket && target.remote_port.find('$') != std::string::npos) {
    const std::string message =
        fmt::format("Environment variable detected in remote_port string '{}'.", target.remote_port);
    l.channel.log().error(message, Json{{"job_id", job_id}});
    return message;
  }
  if (is_socket) {
    // Checked after every replacement, because a variable's value could itself bring in a colon or
    // a line break.
    if (auto error = plain_socket_error(target.remote_port)) return error;
  } else if (!is_all_digits(target.remote_port)) {
    return fmt::format("Remote port '{}' is not a port.", target.remote_port);
  }
  l.channel.log().debug("Final Command: " + masked(target.cmd, app_password), Json{{"job_id", job_id}});
  return std::nullopt;
}

// What the tunnel runs on the node: the launch file, which starts the
// application, or the keep-alive command when the application still runs
// (a reconnect) or is started otherwise. True in `restarts` for the first.
// Returns the command, or why the node could not be asked.
struct RemoteCommand {
  std::string command;
  bool restarts = false;
  std::optional<std::string> error;
};
// The application still listens there (a reconnect finds it running).
RemotePortCheck still_listens(const TunnelDeps& l, const TunnelTarget& target, const std::string& job_id,
                              const std::string& node, bool is_socket) {
  // The socket check yields only whether it is in use, so unreachable stays empty here. In both
  // cases the callers read held, which is true when something is listening.
  if (is_socket) return {.held = l.ports.is_unix_socket_in_use(job_id, target.remote_port, node)};
  return l.ports.is_remote_port_free(node, target.remote_port, job_id);
}
RemoteCommand tunnel_remote_command(const TunnelDeps& l, TunnelStarter& starter, const TunnelTarget& target,
                                    const std::string& job_id, const std::string& node, bool is_socket,
                                    bool reconnect, bool use_launch_file, bool has_password) {
  // Only a reconnect asks the node. For a first start the default result stands, and the decision
  // falls to use_launch_file.
  const RemotePortCheck running = reconnect ? still_listens(l, target, job_id, node, is_socket) : RemotePortCheck{};
  // Without an answer it is unknown whether the application still runs, and going on could start
  // it a second time.
  if (running.unreachable) return {.error = running.unreachable};
  if (running.held && is_socket) {
    l.channel.log().info(fmt::format("Reconnecting tunnel to remote unix socket '{}'", target.remote_port), Json{{"job_id", job_id}, {"node", node}});
  } else if (running.held) {
    l.channel.log().info(fmt::format("Reconnecting tunnel to remote port '{}'", target.remote_port), Json{{"job_id", job_id}, {"node", node}});
  } else if (use_launch_file) {
    // Reached by a first start and also by a reconnect that found nothing listening, which then
    // starts the application again.
    starter.write_launch_file(job_id, target.remote_port, is_socket, target.cmd, has_password);
    return {.command = "$HOME/.Vantrel/launch/launch-" + shell_quote(job_id) + ".sh", .restarts = true};
  } else {
    l.channel.log().info(fmt::format("Connecting tunnel to unused remote port '{}'.", target.remote_port), Json{{"job_id", job_id}, {"node", node}});
  }
  return {.command = keep_alive_command()};
}

// Starts the tunnel's ssh (two legs through plink) on watcher threads and
// lets each settle.
void start_tunnel_legs(Tunnels& tunnels, const TunnelDeps& l, const TunnelEnds& ends, TunnelLeg leg, bool plink, int first_leg_port) {
  // The legs are copied into their threads, but tunnels and l are captured by reference, so both
  // must outlive every leg started here.
  const LauncherContext& context = l.context;
  l.channel.log().info("Part 1");
  // The first leg has a life of its own, so its end does not mark the application's leg as ended.
  // It shares the generation, so a newer start makes both outdated at once. Its input stays empty
  // because the password belongs to the leg that reaches the application.
  if (plink) {
    TunnelLeg first{leg.job_id, leg.app_index, leg.plugin, plink_first_leg_argv(ends, first_leg_port), "", true,
                    first_leg_port, leg.generation, std::make_shared<TunnelLife>()};
    platform::process_threads().start([&tunnels, &l, first] { run_leg(tunnels, l, first); });
    // The second leg connects through the port that the first one opens, so the first gets time to
    // log in and listen before the second starts.
    pause_for(context.timing.tunnel_settle_s);
    l.channel.log().info("Part 2");
    // The second leg runs the ssh found for "PKI" and not plink, which is why start_tunnel checks
    // that this path exists as well.
    leg.argv = second_leg_argv(context.channel->ssh_path("PKI"), ends, first_leg_port);
    platform::process_threads().start([&tunnels, &l, leg] { run_leg(tunnels, l, leg); });
    pause_for(context.timing.second_leg_settle_s);
  } else {
    leg.argv = openssh_tunnel_argv(ends);
    platform::process_threads().start([&tunnels, &l, leg] { run_leg(tunnels, l, leg); });
    pause_for(context.timing.tunnel_settle_s);
  }
  l.channel.log().info("Tunnel Calls Complete");
}

}  // namespace


// The ends of the tunnel to the application on `node`.
TunnelEnds Tunnels::tunnel_ends(const std::string& job_id, const std::string& node, int local_port,
                                const std::string& forward_target, const std::string& node_key) const {
  // Gathers what the argv builders need in order to write the ssh command line. The caller still
  // has to add local_socket and remote_command, which depend on the port's listener and on whether
  // the application is started.
  const comms::ChannelContext& channel = *d_.context.channel;
  TunnelStarter starter(d_);
  TunnelEnds ends;
  ends.platform = channel.platform;
  ends.ssh_path = ssh_path();
  ends.user = d_.account.user();
  ends.host_address = d_.channel.resolve(d_.account.active_login_host());
  if (auto jump = d_.channel.resolve_jump_host(d_.channel.hpc_data())) ends.jump_address = *jump;
  ends.force_tty = starter.force_tty(uses_plink());
  ends.login_options = starter.login_options();
  ends.node_options = starter.node_options();
  ends.local_port = local_port;
  ends.forward_target = forward_target;
  // Empty for a login-node job, whose tunnel ends at the login host itself.
  ends.node = is_login_job(job_id) ? "" : node;
  ends.node_ssh_port = starter.node_ssh_port(job_id, node);
  ends.node_key = node_key;
  return ends;
}

// The program depends on the system's auth_type. The path may be empty, which start_tunnel turns
// into an error before any leg starts.
std::string Tunnels::ssh_path() const {
  return d_.context.channel->ssh_path(text_of(d_.channel.hpc_data().value("auth_type", Json(""))));
}

// The path's text decides between the two shapes of tunnel: one ssh with a ProxyCommand, or two
// legs in a row.
bool Tunnels::uses_plink() const { return ssh_path().find("plink") != std::string::npos; }

// Returns once the legs have been started and given time to settle, so a result without an error
// does not say that the application answers yet. What goes wrong later is recorded by the leg
// threads.
TunnelStart Tunnels::tunnel_and_launch(std::string exec_vnode, int local_port, std::string remote_port,
                                       const std::string& job_id, std::string cmd, size_t app_index,
                                       const std::string& app_password, bool reconnect, bool use_launch_file,
                                       std::optional<int> free_port) {
  // A fault of this workstation on the way (a port file or a launch file
  // that cannot be used) fails the tunnel with its message, as a refused
  // one does.
  try {
    return start_tunnel({exec_vnode, local_port, remote_port, cmd, app_password, reconnect, use_launch_file, free_port},
                        job_id, app_index);
  } catch (const std::exception& e) {
    return {.error = e.what()};
  }
}

// Works through the checks and preparations in order and returns at the first error. The local
// port is claimed before the remote side is touched, the launch file is written before the
// environment file is awaited, and no leg starts until the key and the ssh programs are known to
// be there.
TunnelStart Tunnels::start_tunnel(TunnelRequest request, const std::string& job_id, size_t app_index) {
  const bool login_job = is_login_job(job_id);
  // Comes before the log line and the name check, since both use the node as it stands after the
  // replacement.
  if (auto error = resolve_tunnel_node(d_, request.node, job_id)) return {.error = error};
  d_.channel.log().info(fmt::format("Launching a tunnel on {}({}) and calling {}", d_.account.active_login_host(),
                                    request.node, masked(request.cmd, request.password)), Json{{"job_id", job_id}, {"node", request.node}});
  // The name of a login-node job's node is not checked because tunnel_ends passes no node on for
  // it.
  if (!login_job && request.node != "Login")
    if (auto error = plain_node_error(request.node)) return {.error = error};
  Json record = d_.channel.retrieve_job_info_from_cache_file(job_id);
  if (record.empty()) {
    const std::string message = fmt::format("Cannot launch tunnel for a job {} that does not exist in cache.", job_id);
    d_.channel.log().error(message, Json{{"job_id", job_id}});
    return {.error = message};
  }
  // Without "apps" in the record this is null and app becomes an empty object. The application
  // then counts as one on a port and has an empty name.
  const Json& apps = record["apps"];
  const Json app = apps.is_array() && app_index < apps.size() ? apps[app_index] : Json::object();
  const bool is_socket = app.value("is_socket", false) == true;
  // The holder may return a port other than the one asked for, so from here on local_port is used
  // and not request.local_port.
  const int local_port = d_.holders.claim_local_port(job_id, app_index, request.local_port);
  TunnelTarget target{request.cmd, request.remote_port};
  if (auto error = fill_tunnel_target(d_, target, job_id, app_index, request.node, is_socket, request.password,
                                      request.free_port))
    return {.error = error};
  TunnelStarter starter(d_);
  const RemoteCommand remote = tunnel_remote_command(d_, starter, target, job_id, request.node, is_socket,
                                                     request.reconnect, request.use_launch_file,
                                                     !request.password.empty());
  if (remote.error) return {.error = remote.error};
  // The application starts afresh: its password (or none) replaces what
  // an earlier start stored, before the tunnel hands it over.
  if (remote.restarts) d_.passwords.store(job_id, app_index, text_of(app.value("name", Json(""))), request.password);
  const bool plink = uses_plink();
  // The search begins one above the application's port, so the two legs cannot be given the same
  // one: with 8000 for the application it starts at 8001. 0 means there is no first leg.
  const int first_leg_port = plink ? d_.ports.get_next_free_local_port(local_port + 1) : 0;
  // Only a first start through the launch file on a compute node waits. A reconnect and a
  // login-node job go straight on.
  if (!login_job && !request.reconnect && request.use_launch_file)
    if (auto error = starter.wait_for_env_file(job_id)) return {.error = error};
  auto key = d_.readiness.get_remote_private_key(job_id);
  if (!key) {
    const std::string message = "No private key exists for " + d_.account.active_login_host();
    d_.channel.log().error(message, Json{{"job_id", job_id}});
    return {.error = message};
  }
  TunnelEnds ends = tunnel_ends(job_id, request.node, local_port,
                                is_socket ? target.remote_port : "127.0.0.1:" + target.remote_port, *key);
  // Two legs need two programs, plink for the first and the "PKI" ssh for the second, so both are
  // checked before either leg runs.
  if (ends.ssh_path.empty() || (plink && d_.context.channel->ssh_path("PKI").empty())) return {.error = auth::kSshNotFound};
  // Behind the program's listener, ssh listens on the port's socket.
  if (auto socket = d_.holders.socket_of(local_port)) ends.local_socket = socket->string();
  ends.remote_command = remote.command;
  return open_tunnel(job_id, app_index, ends, target.remote_port, target.cmd, request.password, first_leg_port);
}

// Records where the tunnel goes and starts its legs.
TunnelStart Tunnels::open_tunnel(const std::string& job_id, size_t app_index, const TunnelEnds& ends,
                                 const std::string& remote_port, const std::string& final_cmd,
                                 const std::string& password, int first_leg_port) {
  // The plugin is read afresh: the record may have changed while the
  // environment file was awaited.
  const Json fresh_apps = d_.channel.retrieve_job_info_from_cache_file(job_id).value("apps", Json::array());
  // The plugin is the name under which tunnel_poll stores the tunnel's output; it is empty when
  // the application is no longer in the record.
  const std::string plugin = fresh_apps.is_array() && app_index < fresh_apps.size()
                                 ? text_of(fresh_apps[app_index].value("app_group", Json("")))
                                 : "";
  const bool plink = uses_plink();
  if (plink && !ends.jump_address.empty()) {
    d_.channel.update_job_status(job_id, "stderr", "jump_host not supported on windows");
    d_.channel.log().info("jump_host not supported on windows", Json{{"job_id", job_id}});
    return {.local_port = ends.local_port};
  }
  // The login node stays unset for a job on a compute node and is filled in below only for a
  // login-node job.
  comms::TunnelPlacement opened{ends.local_port, remote_port, final_cmd, std::nullopt};
  if (is_login_job(job_id)) opened.login_node = d_.account.active_login_host();
  // Recorded before any leg starts, because the leg threads report tunnel_started and tunnel_ended
  // for the same application.
  d_.channel.book().tunnel_opened(job_id, app_index, opened);
  // Taken before the legs start, since each leg carries the number and compares it when it ends.
  // From this moment, legs of an earlier start count as replaced and are not healed.
  const uint64_t generation = d_.heal_book.started({job_id, app_index});
  // The line break ends the password as one line on the application's input; without a password
  // nothing is sent. The argv stays empty here because start_tunnel_legs fills it in for the shape
  // of tunnel in use.
  start_tunnel_legs(*this, d_, ends,
                    {job_id, app_index, plugin, {}, password.empty() ? "" : password + "\n", false, ends.local_port,
                     generation},
                    plink, first_leg_port);
  return {.local_port = ends.local_port};
}

}  // namespace vantrel::launcher
