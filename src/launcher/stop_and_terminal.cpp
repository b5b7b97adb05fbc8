// Two user actions on a running job: stopping the applications of one
// plugin, and opening a terminal window on the login host or, through it,
// on the job's nodes.
//
// Every remote command here passes more than one shell: exec_ssh_cmd
// splits its arguments once locally, the login host's shell reads them,
// and a command sent on to a node is read once more by the node's shell.
// Values from the jobs cache or the request are quoted once per shell they
// pass, so that each stays one word and nothing in it runs.
#include <fmt/format.h>

#include <charconv>

#include "comms/jobs_cache.h"
#include "auth/kerberos_kit.h"
#include "launcher/command_words.h"
#include "launcher/random_values.h"
#include "launcher/site_tool_commands.h"
#include "launcher/stop_and_terminal.h"
#include "logs/logger.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/shell_words.h"
#include "platform/text.h"
#include "host/utilities.h"

namespace vantrel::launcher {
namespace {

using platform::text_of;

namespace fs = std::filesystem;
using platform::Platform;
using platform::shell_quote;

constexpr const char* kAcceptNew = "-o StrictHostKeyChecking=accept-new";

// A line number of the session file: a positive integer, as a number or
// as text.
std::optional<int> session_line(const Json& value) {
  if (value.is_number_integer()) {
    const auto n = value.get<long long>();
    if (n > 0 && n < 1000000) return static_cast<int>(n);
    return std::nullopt;
  }
  if (!value.is_string()) return std::nullopt;
  const std::string text = value.get<std::string>();
  int n = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || n <= 0) return std::nullopt;
  return n;
}

std::string remote_home_of(const Json& variables) {
  if (!variables.is_object() || !variables.contains("$HOME") || !variables["$HOME"].is_string()) return "";
  return variables["$HOME"].get<std::string>();
}

bool is_cray(const Json& hpc) {
  if (!hpc.is_object() || !hpc.contains("cray")) return false;
  const Json& cray = hpc["cray"];
  if (cray.is_boolean()) return cray.get<bool>();
  if (cray.is_number()) return cray.get<double>() != 0;
  const std::string text = text_of(cray);
  return !text.empty() && text != "0";
}

// Kills the process session whose id stands on line `line` of the job's
// session file, on the host whose shell reads this text. The line is read
// by $(...) rather than backquotes: inside backquotes a backquote ends the
// substitution even within single quotes, so a quoted path could not be
// trusted there.
std::string kill_session_command(const std::string& signal_option, int line, const std::string& remote_home,
                                 const std::string& job_id) {
  const std::string session_file = remote_home + "/.Vantrel/sessions/" + job_id + "-Session";
  return fmt::format("pkill {}-s $(sed \"{}q;d\" {})", signal_option, line, remote_word(session_file));
}

// The login host's command that runs `node_command` on `node`.
std::string through_node(bool port_203, const std::string& remote_home, const std::string& node,
                         const std::string& node_command) {
  const std::string hop = port_203 ? fmt::format("ssh -p 203 {} {}", kAcceptNew, remote_word(node))
                                   : fmt::format("ssh -i {} {} {}", remote_word(remote_home + "/.ssh/Vantrel"),
                                                 kAcceptNew, remote_word(node));
  return hop + " " + shell_quote(node_command);
}

std::optional<std::string> plain_name_error(const std::string& what, const std::string& name) {
  if (comms::is_safe_remote_name(name)) return std::nullopt;
  return fmt::format("Cannot open terminal: {} '{}' is not a plain user or host name.", what, name);
}

// The programs that open the terminal windows, or why they cannot.
struct TerminalStarts {
  std::vector<std::vector<std::string>> argvs;
  std::optional<std::string> error;
};

// A file the terminal reads after this call has returned, so it stays.
// Adds the window that runs it to `starts` (the program's words and then
// the file), or says why there is none.
void add_terminal_file(TerminalStarts& starts, std::vector<std::string> program, const fs::path& home,
                       const std::string& content, unsigned mode) {
  const fs::path folder = home / ".Vantrel" / "terminals";
  const fs::path file = folder / ("terminal-" + random_password(12) + ".sh");
  auto error = platform::make_private_folder(folder);
  if (!error) error = platform::write_file_atomically(file, content, mode);
  if (error) {
    starts.error = "Cannot open terminal: " + *error;
    return;
  }
  program.push_back(file.string());
  starts.argvs.push_back(std::move(program));
}

// One application to stop and where its processes run.
struct StopTarget {
  size_t index = 0;
  std::string name;
  std::optional<int> line;  // its line of the session file
  bool login_job = false;   // on a login host, not on a compute node
  std::string host;         // that login host, or the job's first node
  std::optional<int> local_port;  // of its tunnel on the workstation
};

std::optional<int> port_number(const Json& value) {
  const std::string text = text_of(value);
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  return std::stoi(text);
}

std::vector<StopTarget> running_apps_of(const Json& record, const std::string& plugin) {
  const Json apps = record.value("apps", Json::array());
  const Json nodes = record.value("exec_vnode", Json::array());
  const std::string first_node = nodes.is_array() && !nodes.empty() ? text_of(nodes[0]) : "";
  std::vector<StopTarget> targets;
  for (size_t i = 0; apps.is_array() && i < apps.size(); ++i) {
    const Json& app = apps[i];
    if (!app.is_object() || text_of(app.value("app_group", Json(""))) != plugin) continue;
    if (app.value("stopped", false) == true) continue;
    StopTarget target{i, text_of(app.value("name", Json(""))), std::nullopt, first_node == "Login", first_node};
    if (app.contains("session_index")) target.line = session_line(app["session_index"]);
    if (target.login_job) target.host = text_of(app.value("login_node", Json("")));
    target.local_port = port_number(app.value("local_port", Json("")));
    targets.push_back(std::move(target));
  }
  return targets;
}

// The session file is read on the node only when an application has a
// usable line in it.
bool needs_session_file(const std::vector<StopTarget>& targets) {
  for (const auto& target : targets)
    if (target.line) return true;
  return false;
}

// What the login host's shell reads to kill the target's session.
std::string kill_args(const StopTarget& target, const std::string& signal_option, bool port_203,
                      const std::string& remote_home, const std::string& job_id) {
  const std::string kill = kill_session_command(signal_option, *target.line, remote_home, job_id);
  return ssh_args_for(target.login_job ? kill : through_node(port_203, remote_home, target.host, kill));
}

comms::CommandOutcome run_kill(const StopDeps& launcher, const StopTarget& target, const std::string& args,
                               const std::string& job_id) {
  // pkill exits non-zero when nothing matched, so a failure is answered
  // here and never sends the command to another login host.
  const std::string host = target.login_job ? target.host : launcher.account.active_login_host();
  return launcher.channel.exec_ssh_cmd(
      launcher.account.user(), host, args, job_id, launcher.channel.hpc_data(),
      comms::RemoteCall{.check_output = false, .force_node = target.login_job, .retry = false});
}

// A tunnel that was rebuilt runs the keep-alive command rather than the
// application's session, so killing the session would not end it.
void end_tunnel_of(const StopDeps& launcher, const StopTarget& target) {
  if (target.local_port) launcher.holders.kill_tunnel(*target.local_port);
}

void stop_one(const StopDeps& launcher, const StopTarget& target, bool port_203, const std::string& remote_home,
              const std::string& job_id) {
  if (!target.line) {
    launcher.channel.log().error(fmt::format("Could not kill app '{}' since it did not have a cached session index",
                                     target.name), Json{{"job_id", job_id}, {"application", target.name}});
    launcher.channel.book().stopped(job_id, target.index);
    launcher.passwords.forget(job_id, target.index);
    end_tunnel_of(launcher, target);
    return;
  }
  if (!comms::is_safe_remote_name(target.host)) {
    launcher.channel.log().error(
        fmt::format("Could not kill app '{}': its node '{}' is not a plain host name.", target.name, target.host), Json{{"job_id", job_id}, {"node", target.host}});
    return;
  }
  launcher.channel.book().stopped(job_id, target.index);
  launcher.passwords.forget(job_id, target.index);
  if (run_kill(launcher, target, kill_args(target, "", port_203, remote_home, job_id), job_id).rc != 0 &&
      run_kill(launcher, target, kill_args(target, "-9 ", port_203, remote_home, job_id), job_id).rc != 0)
    launcher.channel.log().warning(fmt::format("Could not kill application '{}' with session_index '{}'. Either the "
                                       "session ID is invalid or the session id has already been killed.",
                                       target.name, *target.line), Json{{"job_id", job_id}, {"application", target.name}});
  end_tunnel_of(launcher, target);
}

// Drops `plugin` from the job's plugins in one jobs cache transaction.
void forget_plugin(const StopDeps& launcher, const std::string& job_id, const std::string& plugin) {
  launcher.channel.book().plugin_dropped(job_id, plugin);
}

// A fresh status record that keeps the tunnel output of the job's other
// plugins.
void renew_status_without(const StopDeps& launcher, const std::string& job_id, const std::string& plugin) {
  if (launcher.channel.job_status().is_ignored(job_id)) return;
  Json tunnel_out = launcher.channel.job_status().value(job_id, "tunnel_out");
  if (!tunnel_out.is_object()) tunnel_out = Json::object();
  tunnel_out.erase(plugin);
  Json fresh = job_status_record();
  fresh["tunnel_out"] = std::move(tunnel_out);
  launcher.channel.job_status().set_job(job_id, std::move(fresh));
}

}  // namespace

// --- stopping a plugin ------------------------------------------------------

std::optional<std::string> StopAndTerminal::stop_plugin_and_apps(const std::string& job_id,
                                                                 const std::string& plugin,
                                                                 const std::string& node_port_203_system) {
  const Json record = d_.channel.retrieve_job_info_from_cache_file(job_id);
  const std::string user_name = d_.account.user();
  if (user_name.empty()) return "User not set!";
  if (!record.is_object() || record.empty()) {
    d_.channel.log().warning(fmt::format("Cannot stop plugin '{}': job '{}' is not cached.", plugin, job_id), Json{{"job_id", job_id}, {"plugin", plugin}, {"system", d_.channel.system_name()}});
    return std::nullopt;
  }
  if (!d_.channel.hpc_variables().contains("$HOME")) d_.channel.run_user_checks_set_hpc_vars(user_name, 0);
  const std::string remote_home = remote_home_of(d_.channel.hpc_variables());
  const std::vector<StopTarget> targets = running_apps_of(record, plugin);
  // The kill commands name files below the remote home: without it nothing
  // can be stopped, and nothing that still runs is marked stopped.
  if (needs_session_file(targets) && remote_home.empty()) {
    const std::string message = fmt::format("Unable to resolve user's $HOME on {}. Cannot stop plugin '{}' of job {}.",
                                            d_.channel.system_name(), plugin, job_id);
    d_.channel.log().error(message, Json{{"job_id", job_id}, {"plugin", plugin}, {"system", d_.channel.system_name()}});
    return message;
  }
  const bool port_203 = !node_port_203_system.empty() && d_.channel.system_name() == node_port_203_system;
  for (const auto& target : targets) stop_one(d_, target, port_203, remote_home, job_id);
  forget_plugin(d_, job_id, plugin);
  renew_status_without(d_, job_id, plugin);
  return std::nullopt;
}

// --- terminals --------------------------------------------------------------

namespace {

// What every terminal window of one request shares.
struct TerminalFacts {
  const comms::ChannelContext* channel = nullptr;
  std::string login;        // user@server
  std::string node_option;  // how the login host reaches a node
  std::string ssh_path;
  std::vector<std::string> config;    // the ssh configuration option
  std::vector<std::string> identity;  // the identity options of Linux
  std::vector<std::string> ssh_i_opt;
};

// What the login host runs to reach a node.
std::string node_hop(const TerminalFacts& facts, const std::string& node) {
  return "ssh " + facts.node_option + " " + remote_word(node);
}

std::vector<std::string> identity_options(const comms::ChannelContext& channel, const std::string& username,
                                          const std::string& ssh_i_opt) {
  if (channel.on_sso_host) return {"-p", "2020", "-i", (channel.home / ".ssh" / (username + ".id_rsa_sso")).string()};
  if (channel.use_sso)
    return {"-p", "2020", "-i", (channel.home / ".ssh" / "broker-certs" / (username + "-sso")).string()};
  return words_of(ssh_i_opt);
}

// One ssh command per window: to the login host, or per node through it.
// The login host's shell reads the remote command once; on Linux an inner
// bash runs the hop.
std::vector<std::vector<std::string>> ssh_commands(const TerminalFacts& facts, const std::vector<std::string>& nodes) {
  const bool mac = facts.channel->platform == Platform::Darwin;
  std::vector<std::vector<std::string>> commands;
  if (nodes.empty()) {
    std::vector<std::string> argv{facts.ssh_path};
    if (!mac) append(argv, facts.identity);
    append(argv, facts.config);
    argv.push_back(facts.login);
    commands.push_back(argv);
  }
  for (const auto& node : nodes) {
    std::vector<std::string> argv{facts.ssh_path};
    append(argv, facts.config);
    append(argv, mac ? facts.ssh_i_opt : facts.identity);
    append(argv, {"-t", facts.login, mac ? node_hop(facts, node) : "bash -c " + shell_quote(node_hop(facts, node))});
    commands.push_back(argv);
  }
  return commands;
}

TerminalStarts windows_starts(const TerminalFacts& facts, const fs::path& base_path,
                              const std::vector<std::string>& nodes) {
  const auto putty = StopAndTerminal::find_terminal_windows(facts.channel->home, base_path);
  if (!putty) return {.error = "error finding terminal for windows"};
  if (nodes.empty()) return {.argvs = {{putty->string(), "-ssh", facts.login}}};
  TerminalStarts starts;
  for (size_t i = 0; i < nodes.size() && !starts.error; ++i)
    add_terminal_file(starts, {putty->string(), "-ssh", "-t", facts.login, "-m"}, facts.channel->home,
                      node_hop(facts, nodes[i]), 0600);
  return starts;
}

// Terminal runs each file through the user's shell: every word is quoted.
TerminalStarts macos_starts(const TerminalFacts& facts, const std::vector<std::string>& nodes,
                            const std::map<std::string, std::string>& env) {
  TerminalStarts starts;
  for (const auto& argv : ssh_commands(facts, nodes)) {
    if (starts.error) break;
    std::string text;
    if (facts.channel->macos_catalina_or_newer) {
      const auto own = env.find("KRB5CCNAME");
      const std::string cache = own != env.end() ? own->second : "DIR:" + facts.channel->home.string() + "/.tickets";
      text += "export KRB5CCNAME=" + shell_quote(cache) + "\n";
    }
    text += platform::join_shell_words(argv);
    add_terminal_file(starts, {"open", "-a", "Terminal"}, facts.channel->home, text, 0755);
  }
  return starts;
}

// The terminal runs the user's bash set-up first; the ssh words stay
// arguments and never become shell text. Without any terminal the start
// fails with the missing program's error.
TerminalStarts linux_starts(const TerminalFacts& facts, const std::vector<std::string>& nodes) {
  const std::string program = host::find_terminal_linux().value_or("x-terminal-emulator");
  TerminalStarts starts;
  for (const auto& argv : ssh_commands(facts, nodes)) {
    std::vector<std::string> start{program, "-e", "bash", "-c", "[ -r ~/.bashrc ] && . ~/.bashrc; exec \"$@\"",
                                   "vantrel-terminal"};
    append(start, argv);
    starts.argvs.push_back(start);
  }
  return starts;
}

// How the login host reaches the job's nodes: a Cray batch node on the
// port of the job's own SSH server, first line of its port file (read with
// $(...), which keeps the quoted path whole, as backquotes would not); any
// other Cray node on port 203; other nodes with the node key. Writes the
// option to `option`, or returns why there is none.
std::optional<std::string> terminal_node_option(const StopDeps& launcher, const std::vector<std::string>& nodes,
                                                const std::string& job_id, std::string* option) {
  std::string node_list;
  for (const auto& node : nodes) node_list += (node_list.empty() ? "" : ",") + node;
  if (!is_cray(launcher.channel.hpc_data())) {
    *option = std::string("-i ~/.ssh/Vantrel ") + kAcceptNew;
    return std::nullopt;
  }
  if (node_list.find("batch") == std::string::npos) {
    *option = std::string("-p 203 ") + kAcceptNew;
    return std::nullopt;
  }
  const std::string remote_home = remote_home_of(launcher.channel.hpc_variables());
  if (remote_home.empty()) {
    const std::string message = fmt::format("Unable to resolve user's $HOME on {}. Cannot open terminal to {}.",
                                            launcher.channel.system_name(), node_list);
    launcher.channel.log().error(message, Json{{"job_id", job_id}, {"system", launcher.channel.system_name()}});
    return message;
  }
  *option = fmt::format("-p $(head -1 {})  {}",
                        remote_word(remote_home + "/.ssh/vantrel-connect-" + job_id + ".pbs01"), kAcceptNew);
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> StopAndTerminal::find_terminal_windows(const fs::path& home, const fs::path& base_path) {
  for (const fs::path& candidate : {home / "Desktop" / "Vantrel" / "bin" / "putty.exe", base_path / "putty.exe",
                                    base_path / ".." / "build" / "KAVRO Kerberos" / "putty.exe"}) {
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

std::optional<std::string> StopAndTerminal::launch_terminal(const std::string& username, const std::string& server,
                                                            std::map<std::string, std::string> env,
                                                            const std::vector<std::string>& nodes,
                                                            const std::string& job_id, const fs::path& base_path) {
  std::optional<std::string> refused = plain_name_error("user", username);
  if (!refused) refused = plain_name_error("login host", server);
  for (size_t i = 0; i < nodes.size() && !refused; ++i) refused = plain_name_error("node", nodes[i]);
  if (refused) return refused;
  if (d_.channel.hpc_variables().empty()) d_.channel.run_user_checks_set_hpc_vars(username, 0);

  TerminalFacts facts;
  facts.channel = d_.context.channel;
  facts.login = username + "@" + server;
  if (auto error = terminal_node_option(d_, nodes, job_id, &facts.node_option)) return error;
  TerminalStarts starts;
  if (facts.channel->platform == Platform::Windows) {
    starts = windows_starts(facts, base_path, nodes);
  } else {
    facts.ssh_path = facts.channel->ssh_path(d_.channel.hpc_data().value("auth_type", "KAVROKerberos"));
    if (facts.ssh_path.empty()) return auth::kSshNotFound;
    facts.config = words_of(facts.channel->ssh_config_arg ? facts.channel->ssh_config_arg() : "");
    facts.ssh_i_opt = words_of(d_.channel.ssh_i_opt());
    facts.identity = identity_options(*facts.channel, username, d_.channel.ssh_i_opt());
    starts = facts.channel->platform == Platform::Darwin ? macos_starts(facts, nodes, env) : linux_starts(facts, nodes);
    if (facts.channel->platform == Platform::Linux || facts.channel->macos_catalina_or_newer)
      env.try_emplace("KRB5CCNAME", "DIR:" + facts.channel->home.string() + "/.tickets");
  }
  if (starts.error) return starts.error;
  for (const auto& argv : starts.argvs) {
    d_.channel.log().info("Launching Terminal", Json{{"command", platform::join_shell_words(argv)}});
    if (auto failure = platform::spawn_detached(argv, env)) return failure;
  }
  return std::nullopt;
}

}  // namespace vantrel::launcher
