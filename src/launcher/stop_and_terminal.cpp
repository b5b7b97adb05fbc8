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
#include <stdexcept>

#include "comms/jobs_cache.h"
#include "launcher/random_values.h"
#include "launcher/site_tool_commands.h"
#include "launcher/system_launcher.h"
#include "logs/logger.h"
#include "platform/files.h"
#include "platform/os_facts.h"
#include "platform/process.h"
#include "platform/shell_words.h"
#include "platform/text.h"
#include "host/utilities.h"

namespace vantrel::launcher {
namespace {

namespace fs = std::filesystem;
using platform::Platform;
using platform::shell_quote;

constexpr const char* kAcceptNew = "-o StrictHostKeyChecking=accept-new";

std::string text_of(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "";
  return value.dump();
}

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

void refuse_unless_plain(const std::string& what, const std::string& name) {
  if (!comms::is_safe_remote_name(name))
    throw std::runtime_error(
        fmt::format("Cannot open terminal: {} '{}' is not a plain user or host name.", what, name));
}

std::vector<std::string> words_of(const std::string& text) {
  return platform::split_shell_words(text).value_or(std::vector<std::string>{});
}

void append(std::vector<std::string>& to, const std::vector<std::string>& words) {
  to.insert(to.end(), words.begin(), words.end());
}

// A file the terminal reads after this call has returned, so it stays.
fs::path write_terminal_file(const fs::path& home, const std::string& content, unsigned mode) {
  const fs::path folder = home / ".Vantrel" / "terminals";
  if (auto error = platform::make_private_folder(folder))
    throw std::runtime_error("Cannot open terminal: " + *error);
  const fs::path file = folder / ("terminal-" + random_password(12) + ".sh");
  if (auto error = platform::write_file_atomically(file, content, mode))
    throw std::runtime_error("Cannot open terminal: " + *error);
  return file;
}

}  // namespace

// --- stopping a plugin ------------------------------------------------------

void SystemLauncher::stop_plugin_and_apps(const std::string& job_id, const std::string& plugin,
                                          const std::string& node_port_203_system) {
  const Json record = retrieve_job_info_from_cache_file(job_id);
  const std::string user_name = user();
  if (user_name.empty()) throw std::runtime_error("User not set!");
  if (!record.is_object() || record.empty()) {
    log().warning(fmt::format("Cannot stop plugin '{}': job '{}' is not cached.", plugin, job_id));
    return;
  }
  if (!hpc_variables().contains("$HOME")) run_user_checks_set_hpc_vars(user_name, 0);
  const std::string remote_home = remote_home_of(hpc_variables());

  const Json apps = record.value("apps", Json::array());
  std::vector<size_t> to_stop;
  bool needs_command = false;
  for (size_t i = 0; apps.is_array() && i < apps.size(); ++i) {
    const Json& app = apps[i];
    if (!app.is_object() || text_of(app.value("app_group", Json(""))) != plugin) continue;
    if (app.value("stopped", false) == true) continue;
    to_stop.push_back(i);
    needs_command = needs_command || app.contains("session_index");
  }
  // The kill commands name files below the remote home: without it nothing
  // can be stopped, and nothing is marked stopped that still runs.
  if (needs_command && remote_home.empty()) {
    const std::string message =
        fmt::format("Unable to resolve user's $HOME on {}. Cannot stop plugin '{}' of job {}.", system_name(),
                    plugin, job_id);
    log().error(message);
    throw std::runtime_error(message);
  }

  const Json exec_vnode = record.value("exec_vnode", Json::array());
  const std::string first_node = exec_vnode.is_array() && !exec_vnode.empty() ? text_of(exec_vnode[0]) : "";
  const bool port_203 = !node_port_203_system.empty() && system_name() == node_port_203_system;
  for (size_t index : to_stop) {
    const Json& app = apps[index];
    const std::string name = text_of(app.value("name", Json("")));
    if (!app.contains("session_index")) {
      log().error(fmt::format("Could not kill app '{}' since it did not have a cached session index", name));
      patch_app(job_id, index, Json{{"stopped", true}});
      continue;
    }
    const std::optional<int> line = session_line(app["session_index"]);
    if (!line) {
      log().error(fmt::format("Could not kill app '{}' since its session index {} is not a line number", name,
                              app["session_index"].dump()));
      patch_app(job_id, index, Json{{"stopped", true}});
      continue;
    }
    // A login-node job runs on the login host its application names; a
    // batch job on its first node, reached through the active login host.
    const bool login_job = first_node == "Login";
    const std::string host = login_job ? text_of(app.value("login_node", Json(""))) : first_node;
    if (!comms::is_safe_remote_name(host)) {
      log().error(fmt::format("Could not kill app '{}': its node '{}' is not a plain host name.", name, host));
      continue;
    }
    auto command_for = [&](const std::string& signal_option) {
      const std::string kill = kill_session_command(signal_option, *line, remote_home, job_id);
      return ssh_args_for(login_job ? kill : through_node(port_203, remote_home, host, kill));
    };
    auto run = [&](const std::string& args) {
      return login_job ? exec_ssh_cmd(user_name, host, args, job_id, hpc_data(), true, false, true, false)
                       : exec_ssh_cmd(user_name, active_login_host(), args, job_id, hpc_data(), true, false,
                                      false, false);
    };
    patch_app(job_id, index, Json{{"stopped", true}});
    if (run(command_for("")).rc == 0) continue;
    if (run(command_for("-9 ")).rc != 0)
      log().warning(fmt::format("Could not kill application '{}' with session_index '{}'. Either the session ID is "
                                "invalid or the session id has already been killed.",
                                name, *line));
  }

  const std::string short_id = comms::short_job_id(job_id);
  transact_jobs([&](Json& jobs) {
    if (job_status().is_ignored(short_id) || !jobs.contains(short_id) || !jobs[short_id].is_object())
      return comms::Change::None;
    Json& plugins = jobs[short_id]["plugins"];
    if (!plugins.is_array()) return comms::Change::None;
    const size_t before = plugins.size();
    for (size_t i = plugins.size(); i-- > 0;)
      if (text_of(plugins[i]) == plugin) plugins.erase(i);
    if (plugins.size() == before) return comms::Change::None;
    jobs[short_id]["last_update"] = comms::jobs_cache_timestamp();
    return comms::Change::Write;
  });

  if (job_status().is_ignored(job_id)) return;
  Json tunnel_out = job_status().value(job_id, "tunnel_out");
  if (!tunnel_out.is_object()) tunnel_out = Json::object();
  tunnel_out.erase(plugin);
  Json fresh = _job_status_dict();
  fresh["tunnel_out"] = std::move(tunnel_out);
  job_status().set_job(job_id, std::move(fresh));
}

// --- terminals --------------------------------------------------------------

std::optional<fs::path> SystemLauncher::find_terminal_windows(const fs::path& home, const fs::path& base_path) {
  for (const fs::path& candidate : {home / "Desktop" / "Vantrel" / "bin" / "putty.exe", base_path / "putty.exe",
                                    base_path / ".." / "build" / "KAVRO Kerberos" / "putty.exe"}) {
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

void SystemLauncher::launch_terminal(const std::string& username, const std::string& server,
                                     std::map<std::string, std::string> env, const std::vector<std::string>& nodes,
                                     const std::string& job_id, const fs::path& base_path) {
  refuse_unless_plain("user", username);
  refuse_unless_plain("login host", server);
  for (const auto& node : nodes) refuse_unless_plain("node", node);

  if (hpc_variables().empty()) run_user_checks_set_hpc_vars(username, 0);
  const comms::ChannelContext& channel = *context_.channel;
  const fs::path& home = channel.home;

  std::string node_list;
  for (const auto& node : nodes) node_list += (node_list.empty() ? "" : ",") + node;
  std::string node_option;
  if (is_cray(hpc_data()) && node_list.find("batch") != std::string::npos) {
    const std::string remote_home = remote_home_of(hpc_variables());
    if (remote_home.empty()) {
      const std::string message = fmt::format("Unable to resolve user's $HOME on {}. Cannot open terminal to {}.",
                                              system_name(), node_list);
      log().error(message);
      throw std::runtime_error(message);
    }
    // The port of the job's own SSH server, first line of its port file
    // (read with $(...), which keeps the quoted path whole, as backquotes
    // would not).
    node_option = fmt::format("-p $(head -1 {})  {}",
                              remote_word(remote_home + "/.ssh/vantrel-connect-" + job_id + ".pbs01"), kAcceptNew);
  } else if (is_cray(hpc_data())) {
    node_option = std::string("-p 203 ") + kAcceptNew;
  } else {
    node_option = std::string("-i ~/.ssh/Vantrel ") + kAcceptNew;
  }
  // What the login host runs to reach a node; its shell reads it once and
  // the inner bash once more.
  auto node_hop = [&](const std::string& node) { return "ssh " + node_option + " " + remote_word(node); };
  const std::string login = username + "@" + server;

  std::vector<std::vector<std::string>> starts;
  const Platform platform = channel.platform;
  if (platform == Platform::Windows) {
    const auto putty = find_terminal_windows(home, base_path);
    if (!putty) throw std::runtime_error("error finding terminal for windows");
    if (nodes.empty()) starts.push_back({putty->string(), "-ssh", login});
    for (const auto& node : nodes) {
      const fs::path file = write_terminal_file(home, node_hop(node), 0600);
      starts.push_back({putty->string(), "-ssh", "-t", login, "-m", file.string()});
    }
  } else {
    const std::string auth_type = hpc_data().value("auth_type", "KAVROKerberos");
    const std::string ssh_path = channel.ssh_path(auth_type);
    const std::vector<std::string> config = words_of(channel.ssh_config_arg ? channel.ssh_config_arg() : "");
    std::vector<std::string> identity;
    if (channel.on_sso_host)
      identity = {"-p", "2020", "-i", (home / ".ssh" / (username + ".id_rsa_sso")).string()};
    else if (channel.use_sso)
      identity = {"-p", "2020", "-i", (home / ".ssh" / "broker-certs" / (username + "-sso")).string()};
    else
      identity = words_of(ssh_i_opt());

    std::vector<std::vector<std::string>> ssh_commands;
    if (nodes.empty()) {
      std::vector<std::string> argv{ssh_path};
      if (platform == Platform::Darwin) {
        append(argv, config);
      } else {
        append(argv, identity);
        append(argv, config);
      }
      argv.push_back(login);
      ssh_commands.push_back(argv);
    }
    for (const auto& node : nodes) {
      std::vector<std::string> argv{ssh_path};
      append(argv, config);
      append(argv, platform == Platform::Darwin ? words_of(ssh_i_opt()) : identity);
      // The login host's shell reads the remote command once; on Linux an
      // inner bash runs the hop.
      append(argv, {"-t", login, platform == Platform::Darwin ? node_hop(node) : "bash -c " + shell_quote(node_hop(node))});
      ssh_commands.push_back(argv);
    }

    if (platform == Platform::Darwin) {
      // Terminal runs the file through the user's shell: every word quoted.
      for (const auto& argv : ssh_commands) {
        std::string text;
        if (channel.macos_catalina_or_newer) {
          const auto own = env.find("KRB5CCNAME");
          const std::string cache = own != env.end() ? own->second : "DIR:" + home.string() + "/.tickets";
          text += "export KRB5CCNAME=" + shell_quote(cache) + "\n";
        }
        text += platform::join_shell_words(argv);
        starts.push_back({"open", "-a", "Terminal", write_terminal_file(home, text, 0755).string()});
      }
    } else {
      const auto terminal = host::find_terminal_linux();
      // No terminal found: the start fails with the missing program's error.
      const std::string program = terminal.value_or("x-terminal-emulator");
      for (const auto& argv : ssh_commands) {
        // The user's bash set-up first; the ssh words stay arguments and
        // never become shell text.
        std::vector<std::string> start{program, "-e", "bash", "-c",
                                       "[ -r ~/.bashrc ] && . ~/.bashrc; exec \"$@\"", "vantrel-terminal"};
        append(start, argv);
        starts.push_back(start);
      }
    }
  }

  if (platform != Platform::Windows && (platform == Platform::Linux || channel.macos_catalina_or_newer) &&
      !env.count("KRB5CCNAME"))
    env["KRB5CCNAME"] = "DIR:" + home.string() + "/.tickets";
  for (const auto& argv : starts) {
    log().info("Launching Terminal", Json{{"command", platform::join_shell_words(argv)}});
    if (auto failure = platform::spawn_detached(argv, env)) throw std::runtime_error(*failure);
  }
}

}  // namespace vantrel::launcher
