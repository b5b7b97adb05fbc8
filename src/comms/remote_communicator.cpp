/*
 * Runs ssh, scp and other tools for one remote system, retries failed calls on its other login
 * hosts and records the outcome in the job status. exec_ssh_cmd and exec_scp_cmd check the names,
 * build one text of arguments and hand it to run_command, which splits it into words and starts
 * the child. Output is either collected and passed through filter_and_log, or appended line by
 * line to a file by run_streaming. The end marker of such a file is left to the outer call, since
 * one call can make several attempts. state_mutex_ guards the key option and the variables.
 */
#include "comms/remote_communicator.h"

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <re2/re2.h>
#include <thread>

#include "auth/kerberos_kit.h"
#include "comms/output_filters.h"
#include "comms/posix_shell.h"
#include "comms/user_key_systems.h"
#include "logs/logger.h"
#include "platform/shell_words.h"
#include "platform/text.h"
#include "platform/user_names.h"

namespace vantrel::comms {

namespace fs = std::filesystem;
using platform::Platform;

RemoteCommunicator::RemoteCommunicator(std::string system_name, Json hpc_data, logs::Logger& log,
                                       const ChannelContext& context)
    : context_(context), system_name_(std::move(system_name)), hpc_data_(std::move(hpc_data)), log_(log),
      book_(system_name_, context.jobs_cache_file, log) {
  // Made in the body because make_ssh_i_opt reads context_, system_name_ and hpc_data_, which must
  // be set by then. No lock is needed: no other thread has the object yet.
  ssh_i_opt_ = make_ssh_i_opt();
}

std::string RemoteCommunicator::ssh_i_opt() const {
  std::lock_guard lock(state_mutex_);
  return ssh_i_opt_;
}

void RemoteCommunicator::set_ssh_i_opt(std::string option) {
  std::lock_guard lock(state_mutex_);
  ssh_i_opt_ = std::move(option);
}

std::string RemoteCommunicator::make_ssh_i_opt() const {
  const std::string auth_type = hpc_data_.value("auth_type", "");
  if (auth_type == "DravoGateway") {
    std::string key = platform::replace_all(
        (context_.home / ".Vantrel" / ("." + system_name_ + "-key")).string(), "\\", "/");
    // run_command later splits the option into words; the quotes keep a home folder with a blank
    // in one piece.
    if (context_.platform == Platform::Windows && key.find(' ') != std::string::npos) key = "\"" + key + "\"";
    return " -i " + key + " ";
  }
  if (auth_type == "PKI") {
    const Json creds = context_.user_data.value("pki_creds", Json::object());
    // A system without stored credentials is not an error: ssh then runs without a key option. An
    // entry that exists but has no usable private_key is logged.
    if (!creds.contains(system_name_)) return "";
    const Json& entry = creds[system_name_];
    if (!entry.is_object() || !entry.contains("private_key") || !entry["private_key"].is_string()) {
      log_.error("Could not ssh_i_opt: no private_key in the stored credentials", Json{{"system", system_name_}});
      return "";
    }
    return "-i " + platform::shell_quote(entry["private_key"].get<std::string>());
  }
  if (auth_type == kUserKeyAuthType) return user_key_ssh_options(hpc_data_, context_.user_ssh_config);
  return "";
}

std::string RemoteCommunicator::resolve(const std::string& host) const {
  const Json& table = context_.host_table;
  if (table.is_object() && table.contains(host) && table[host].is_string()) return table[host].get<std::string>();
  return host;
}

std::optional<std::string> RemoteCommunicator::resolve_jump_host(const Json& hpc) const {
  if (!hpc.contains("jump_host") || !hpc["jump_host"].is_string()) return std::nullopt;
  return resolve(hpc["jump_host"].get<std::string>());
}

int RemoteCommunicator::attempts_for(const Json& hpc) const {
  size_t names = hpc.value("dns", Json::array()).size();
  // One attempt per login host, between 1 and 3: no "dns" list gives 1, two names give 2, five
  // give 3. The lower bound makes the loops in exec_ssh_cmd and exec_scp_cmd run at least once.
  return static_cast<int>(std::clamp<size_t>(names, 1, 3));
}

// --- exec_cmd ---------------------------------------------------------------

// script(1) counts too: it runs scp, through $SHELL.
bool RemoteCommunicator::is_kerberos_aware(const std::string& prog_path) {
  // The search covers the whole path, folders included. script is compared in full, with the path
  // that scp_line sets; the two must stay the same, or a copy through script loses the adjusted
  // environment.
  return prog_path.find("klist") != std::string::npos || prog_path.find("ssh") != std::string::npos ||
         prog_path.find("scp") != std::string::npos || prog_path == "/usr/bin/script";
}

// Given to the child alone: changing the service's environment while other
// threads read it is undefined behaviour.
std::map<std::string, std::string> RemoteCommunicator::ssh_tool_environment() const {
  std::map<std::string, std::string> env = platform::current_environment();
  // The packaged kit's libraries must not reach the system's ssh.
  env.erase("LD_LIBRARY_PATH");
  bool needs_cache = context_.platform == Platform::Linux ||
                     (context_.platform == Platform::Darwin && context_.macos_catalina_or_newer);
  // A cache that is already set is kept. Otherwise, with home /home/ann, the value becomes
  // DIR:/home/ann/.tickets.
  if (needs_cache && !env.contains("KRB5CCNAME")) env["KRB5CCNAME"] = "DIR:" + context_.home.string() + "/.tickets";
  // A login shell such as fish or csh would read our quoting differently.
  env["SHELL"] = "/bin/sh";
  return env;
}

CommandOutcome RemoteCommunicator::exec_cmd(const std::string& prog_path, const std::string& args,
                                            const std::string& job_id, bool log_message,
                                            const std::optional<std::map<std::string, std::string>>& env,
                                            const std::optional<fs::path>& out_file) {
  CommandOutcome result = run_command(prog_path, args, job_id, log_message, env, out_file);
  end_stream(out_file, result.rc);
  return result;
}

bool RemoteCommunicator::streams_to(const std::optional<fs::path>& out_file) {
  // A missing folder means no streaming at all: run_command logs it and collects the output
  // instead, and no marker or note is written. A bare file name has an empty parent path and
  // counts as missing too.
  return out_file && fs::is_directory(out_file->parent_path());
}

// The stream's reader stops at the first marker, so a command retried on
// another host writes its marker once, after the last attempt.
void RemoteCommunicator::end_stream(const std::optional<fs::path>& out_file, int rc, const std::string& message) {
  if (!streams_to(out_file)) return;
  // Opened in append mode, because the attempts before wrote their lines to the same file. Any
  // code but 0 gives the failure marker, so callers that refuse a command pass 1 or 2 here.
  std::ofstream file(*out_file, std::ios::app | std::ios::binary);
  if (!message.empty()) file << clean_stream_line(message) << '\n';
  file << (rc == 0 ? "<===== EOF =====>" : "<===== Non 0 Return =====>") << std::flush;
}

void RemoteCommunicator::note_in_stream(const std::optional<fs::path>& out_file, const std::string& message) {
  if (!streams_to(out_file)) return;
  std::ofstream(*out_file, std::ios::app | std::ios::binary) << clean_stream_line(message) << '\n' << std::flush;
}

// Makes one attempt and writes no end marker. The child is started from argv, which holds the
// program path untouched and the split words of args; command_line serves logs and messages alone,
// so its escaping has no effect on what runs.
CommandOutcome RemoteCommunicator::run_command(const std::string& prog_path, const std::string& args,
                                               const std::string& job_id, bool log_message,
                                               const std::optional<std::map<std::string, std::string>>& env,
                                               const std::optional<fs::path>& out_file, const std::string& input) {
  std::string command_line;
  if (context_.platform == Platform::Windows) {
    command_line = prog_path + " " + args;
  } else {
    for (char c : prog_path) {
      if (c == '(' || c == ')' || c == ' ') command_line += '\\';
      command_line += c;
    }
    command_line += " " + args;
  }
  auto words = platform::split_shell_words(args);
  if (!words) {
    log_.error("Cannot split the command's arguments", Json{{"command", command_line}});
    return filter_and_log({"", "Unbalanced quotes in command: " + command_line, 2}, command_line, job_id);
  }
  std::vector<std::string> argv{prog_path};
  argv.insert(argv.end(), words->begin(), words->end());
  // Kerberos-aware tools get the service's environment (adjusted), not `env`.
  std::optional<std::map<std::string, std::string>> child_env = env;
  if (context_.platform != Platform::Windows && is_kerberos_aware(prog_path)) child_env = ssh_tool_environment();
  if (log_message) log_.info("running command", Json{{"command", command_line}});

  if (out_file) {
    if (streams_to(out_file)) return run_streaming(argv, child_env, *out_file, input);
    log_.error(
        fmt::format("Out file was provided but parent dir does NOT exist! '{}'", out_file->parent_path().string()),
        Json{{"folder", out_file->parent_path().string()}});
  }
  platform::CommandRequest request{argv, child_env, context_.time_limit_s(),
                                   input.empty() && context_.platform == Platform::Windows ? "y" : input};
  platform::ProcessResult run = context_.runner->run(request);
  CommandOutcome result;
  if (run.timed_out || run.rc == platform::kTimedOutCode) {
    result = {"", fmt::format("Command '{}' timed out after {:.1f} seconds", command_line, context_.time_limit_s()),
              platform::kTimedOutCode};
  } else {
    result = {platform::trim(run.out), platform::trim(run.err), run.rc};
  }
  // A quiet call that succeeds returns here unfiltered: banners and noise can still be in its
  // texts. A failure is logged and filtered even when log_message is false.
  if (!log_message && result.rc == 0) return result;
  return filter_and_log(std::move(result), command_line, job_id);
}

CommandOutcome RemoteCommunicator::filter_and_log(CommandOutcome result, const std::string& command_line,
                                                  const std::string& job_id) {
  logs::Level code_level = result.rc == 0 ? logs::Level::Info : logs::Level::Error;
  log_.log(code_level, fmt::format("returning with code {}", result.rc), Json{{"code", result.rc}}, {});
  // Banners go first; what is left is then either all noise and cleared, or kept whole. Clearing
  // matters for more than the log: a job's stderr is set from this text further down.
  result.err = remove_banners(result.err);
  if (is_noise(result.err)) result.err.clear();
  if (!result.err.empty()) {
    log_.log(result.rc == 0 ? logs::Level::Debug : logs::Level::Error,
             fmt::format("STDERR: '{}' on cmd: {}", result.err, command_line), Json::object(), {});
    bool network = result.err.find("Connection timed out") != std::string::npos ||
                   result.err.find("Session open refused by peer ControlSocket") != std::string::npos;
    // A network error sets the warning and leaves the job's stderr alone, whatever the return
    // code. Another failure sets stderr and clears an earlier warning. With code 0, other error
    // text reaches the log but not the job.
    if (!job_id.empty() && network) {
      update_job_status(job_id, "warn_msg", "Network error: Connection timed out. Retrying..");
    } else if (!job_id.empty() && result.rc != 0) {
      update_job_status(job_id, "stderr", result.err);
      update_job_status(job_id, "warn_msg", "");
    }
  }
  // Output with a private key in it is not logged, and it is returned without the removal of the
  // site banner.
  if (!result.out.empty() && result.out.find("PRIVATE KEY") == std::string::npos) {
    result.out = platform::trim(remove_site_banner(result.out, context_.site_banner_word));
    logs::Level level = result.rc != 0 ? logs::Level::Error
                        : is_routine_output(command_line) ? logs::Level::Debug
                                                          : logs::Level::Info;
    log_.log(level, "STDOUT: " + result.out, Json::object(), {});
  }
  return result;
}

// Lines are flushed as they come, so that a reader of the file can follow the command while it
// runs. The texts of the result stay empty, so messages the callers build from it show the return
// code but no error text. filter_and_log is not used here, so a failure does not reach the job's
// status from this method.
CommandOutcome RemoteCommunicator::run_streaming(const std::vector<std::string>& argv,
                                                 const std::optional<std::map<std::string, std::string>>& env,
                                                 const fs::path& out_file, const std::string& input) {
  std::ofstream file(out_file, std::ios::app | std::ios::binary);
  // A copy does not go on for nobody when the service dies midway.
  int rc = context_.runner->run_streaming(
      {.argv = argv, .env = env, .stdin_text = input, .ends_with_service = true}, [&file](const std::string& line) -> std::optional<std::string> {
        file << clean_stream_line(line) << '\n' << std::flush;
        if (line.find("Press Return") != std::string::npos) return std::string("\r\n");
        return std::nullopt;
      });
  log_.log(rc == 0 ? logs::Level::Info : logs::Level::Error, fmt::format("returning with code {}", rc),
           Json{{"code", rc}}, {});
  return {"", "", rc};
}

// --- ssh --------------------------------------------------------------------

std::string RemoteCommunicator::ssh_options(const std::string& user, const Json& hpc,
                                            const std::string& ssh_program) const {
  // Every piece added below begins with a blank, so that the pieces stay apart in any combination
  // and ssh_transport can append the result directly to the program's path.
  const Platform p = context_.platform;
  const std::string home = context_.home.string();
  std::string options;
  if (auto jump = resolve_jump_host(hpc)) options += " -J " + *jump;
  if (p == Platform::Darwin) options += " -K";
  if (p == Platform::Linux || p == Platform::Darwin) {
    options += " -o StrictHostKeyChecking=accept-new " + control_master_options();
    std::string config = context_.ssh_config_arg ? context_.ssh_config_arg() : "";
    if (!config.empty()) options += " " + config;
  }
  if (p == Platform::Windows && hpc.value("auth_type", "") == "DravoGateway")
    options += " -o StrictHostKeyChecking=accept-new";
  if (ssh_program.find("plink") != std::string::npos) options += " -share";
  // The key of the sso host takes precedence: with both flags set, broker-certs is left out, while
  // port 2020 applies to either.
  if (context_.on_sso_host) options += " -i " + home + "/.ssh/" + user + ".id_rsa_sso";
  if (context_.use_sso && !context_.on_sso_host) options += " -i " + home + "/.ssh/broker-certs/" + user + "-sso";
  if (context_.on_sso_host || context_.use_sso) options += " -p 2020 -o StrictHostKeyChecking=accept-new";
  return options;
}

// The shared master connection of a login host: every ssh and scp to it
// rides on one authenticated session instead of signing in again.
std::string RemoteCommunicator::control_master_options() const {
  // While an identity is being proved, no shared master may be used: a session opened earlier with
  // another key would let the command succeed whatever key is given now. BatchMode makes ssh fail
  // instead of asking for a password.
  if (proving_identity_)
    return "-o ControlMaster=no -o ControlPath=none -o IdentitiesOnly=yes -o BatchMode=yes";
  // ssh replaces %r, %h and %p by user, host and port, as in controlSockann@login1:22.
  // remove_control_sockets looks for this prefix and the host part, so the two must change
  // together. The quotes keep a home folder with blanks in one word.
  return "-o \"ControlMaster=auto\" -o \"ControlPath=" + context_.home.string() +
         "/.ssh/controlSock%r@%h:%p\" -o \"ControlPersist=" + context_.control_persist() + "s\"";
}

void RemoteCommunicator::remove_control_sockets(const std::string& resolved_host) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(context_.home / ".ssh", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("controlSock", 0) != 0 || name.find(resolved_host) == std::string::npos) continue;
    log_.warning(fmt::format("Removing SSH control socket: {}.", name), Json{{"file", name}});
    std::error_code remove_error;
    // remove returns false without an error when the file is already gone, for instance because
    // ssh itself took it away; that needs no warning.
    if (!fs::remove(entry.path(), remove_error) && remove_error)
      log_.warning(fmt::format("Unable to remove file {}: {}", name, remove_error.message()),
                   Json{{"file", name}, {"error", remove_error.message()}});
  }
}

// Checks that start nothing come first, then up to three attempts, then one marker. The early
// returns write the marker as well, because a reader of out_file would otherwise go on waiting for
// it.
CommandOutcome RemoteCommunicator::exec_ssh_cmd(const std::string& user, std::string host, const std::string& args,
                                                const std::string& job_id, const Json& hpc, const RemoteCall& call) {
  const bool log_message = call.log_message, checkOutput = call.check_output, force_node = call.force_node,
             retry = call.retry;
  const std::optional<fs::path>& out_file = call.out_file;
  if (!platform::is_valid_user_name(user) || !is_safe_remote_name(host)) {
    std::string message = fmt::format("Refusing to connect: '{}@{}' is not a plain user and host name.", user, host);
    log_.error("connection refused: not a plain user and host name",
               Json{{"user", user}, {"host", host}, {"job_id", job_id}, {"system", system_name_}});
    update_job_status(job_id, "stderr", message);
    end_stream(out_file, 1, message);
    return {"", message, 1};
  }
  const std::string ssh_program = context_.ssh_path(hpc.value("auth_type", "KAVROKerberos"));
  if (ssh_program.empty()) {
    update_job_status(job_id, "stderr", auth::kSshNotFound);
    end_stream(out_file, 1, auth::kSshNotFound);
    return {"", auth::kSshNotFound, 1};
  }
  bool plink = ssh_program.find("plink") != std::string::npos;
  if (hpc.contains("jump_host") && plink) {
    update_job_status(job_id, "stderr", "jump_host not supported on windows");
    log_.info("jump_host not supported on windows", Json{{"system", system_name_}});
    end_stream(out_file, 1, "jump_host not supported on windows");
    return {"0", "jump_host not supported on windows", 1};
  }
  const RemoteText remote = remote_text(args, call.posix_shell);
  if (remote.error) {
    log_.error("Cannot split the command's arguments", Json{{"command", args}, {"system", system_name_}});
    end_stream(out_file, 2, *remote.error);
    return {"", *remote.error, 2};
  }
  const int attempts = attempts_for(hpc);
  CommandOutcome result{"", "", 1};
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    // Resolved anew for each attempt because host may have moved on to the next name. host itself
    // stays unresolved, as _increment_dns looks it up in the "dns" list.
    const std::string resolved = resolve(host);
    // "--": nothing from the destination on is read as an option of ssh.
    const std::string text = ssh_options(user, hpc, ssh_program) + " " + ssh_i_opt() + (plink ? " " : " -- ") +
                             user + "@" + resolved + " " + remote.command;
    result = run_command(ssh_program, text, job_id, log_message, std::nullopt, out_file, remote.input);
    if (result.rc == 0) {
      update_job_status("", "warn_msg", "");
      break;
    }
    // Without check_output a non-zero code is left to the caller to judge: no warning, no change
    // of host, no socket removed. With retry set, the same host is asked again until the attempts
    // run out.
    if (!checkOutput) {
      if (!retry) break;
      if (attempt < attempts)
        note_in_stream(out_file, fmt::format("Attempt {} returned {}; trying again.", attempt, result.rc));
      continue;
    }
    std::string message = fmt::format("'{}@{} {}' returned {}: {}. Retry attempt # {}.", user, resolved, args,
                                      result.rc, result.err, attempt);
    update_job_status("", "warn_msg", message);
    log_.error(message, Json{{"system", system_name_}, {"host", resolved}, {"rc", result.rc}, {"attempt", attempt}});
    if (!force_node) host = _increment_dns(host, hpc);
    // Uses resolved, the host just tried, because host may already name the next one. With its
    // socket gone, a later connection opens a fresh master instead of joining the old one.
    if (result.rc == 1 && context_.platform != Platform::Windows) remove_control_sockets(resolved);
    if (!retry) break;
    if (attempt < attempts)
      note_in_stream(out_file, fmt::format("Attempt {} returned {}; trying again.", attempt, result.rc));
  }
  end_stream(out_file, result.rc);
  return result;
}

// Gives the ssh program and its options as one text, without "--", destination or remote command.
// There is none when no ssh is found or when it is plink.
std::optional<std::string> RemoteCommunicator::ssh_transport(const std::string& user, const Json& hpc) const {
  const std::string ssh_program = context_.ssh_path(hpc.value("auth_type", "KAVROKerberos"));
  if (ssh_program.empty() || ssh_program.find("plink") != std::string::npos) return std::nullopt;
  return platform::shell_quote(ssh_program) + ssh_options(user, hpc, ssh_program) + " " + ssh_i_opt();
}

CommandOutcome RemoteCommunicator::exec_streaming_cmd(const std::string& prog_path, const std::string& args,
                                                      const fs::path& out_file) {
  // No job and no end marker: a caller whose reader waits for the marker has to write it with
  // end_stream. The environment is passed explicitly, so it applies even to a program that
  // is_kerberos_aware does not recognise.
  return run_command(prog_path, args, "", true, ssh_tool_environment(), out_file);
}

std::string RemoteCommunicator::_increment_dns(const std::string& dns, const Json& hpc) {
  const Json names = hpc.value("dns", Json::array());
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] != dns) continue;
    // Wraps around: in ["a", "b", "c"], "b" is followed by "c" and "c" by "a"; a single name is
    // followed by itself.
    size_t next = (i + 1) % names.size();
    dns_index_.store(static_cast<int>(next));
    return names[next].get<std::string>();
  }
  // A host outside the list (a node): stay with it rather than guess.
  log_.warning("host outside the login hosts tried again", Json{{"host", dns}, {"system", system_name_}});
  return dns;
}

// --- scp --------------------------------------------------------------------

std::string RemoteCommunicator::scp_command(const std::string& scp_path, const std::string& argument_text,
                                            bool streaming, int attempt, bool* variant_a) const {
  // With use_GSSAPI_ true, variant_a is true, false, true for attempts 0, 1 and 2; with
  // use_GSSAPI_ false it is false, true, false. Attempt 0 thus repeats the stored setting and
  // attempt 1 tries the opposite. variant_a true means the option that switches delegation off is
  // taken out of the text.
  if (context_.platform == Platform::Darwin) {
    // Some Macs need delegation switched off; try first what worked last.
    *variant_a = (attempt % 2 == 0) == use_GSSAPI_.load();
    std::string text = argument_text;
    if (*variant_a) text = platform::replace_all(text, "-o GSSAPIDelegateCredentials=no", "");
    else text = "-o GSSAPIDelegateCredentials=no " + text;
    // On macOS, script takes the command as separate words after the file and starts it without a
    // shell, so the text needs no second quoting, unlike the Linux form below.
    return "-q /dev/null " + scp_path + " " + text;
  }
  if (context_.platform == Platform::Linux && streaming) {
    // script(1) hands its command to a shell: quote every word once for it,
    // and the whole command once more for our own word splitting, so a
    // path's quotes and blanks reach scp as they are.
    auto words = platform::split_shell_words(argument_text);
    // Text that cannot be split is passed on unchanged: run_command fails on the same text and
    // reports the unbalanced quotes with code 2.
    if (!words) return argument_text;
    words->insert(words->begin(), scp_path);
    // -e: script(1) otherwise exits 0 whatever the copy did, and a failed
    // copy would be shown as done.
    return "-q -e /dev/null -c " + platform::shell_quote(platform::join_shell_words(*words));
  }
  return argument_text;
}

RemoteCommunicator::ScpLine RemoteCommunicator::scp_line(const std::string& user, const std::string& operands_text,
                                                         const std::optional<std::string>& jump,
                                                         const std::string& scp_path, const std::string& ssh_path,
                                                         const RemoteCall& call, int attempt) const {
  const Platform p = context_.platform;
  std::string options;
  if (context_.on_sso_host)
    options += "-i " + context_.home.string() + "/.ssh/" + user + ".id_rsa_sso ";
  else if (context_.use_sso)
    options += "-i " + context_.home.string() + "/.ssh/broker-certs/" + user + "-sso ";
  // scp takes the port as -P, where ssh takes -p; scp's own -p keeps file times instead.
  if (context_.on_sso_host || context_.use_sso) options += "-P 2020 -o StrictHostKeyChecking=accept-new ";
  if (call.recursive) options += "-r ";
  if (jump) options += "-o 'ProxyJump " + *jump + "' -S " + ssh_path + " ";
  ScpLine line{scp_path, "", false};
  // pscp is not OpenSSH's scp, so it leaves here, before the master connection, the ssh config and
  // "--" are added.
  if (scp_path.find("pscp") != std::string::npos) {
    line.arguments = "-scp " + std::string(call.out_file ? "-unsafe " : "") + options + operands_text;
    return line;
  }
  std::string config = context_.ssh_config_arg ? context_.ssh_config_arg() : "";
  // scp's ssh joins the master the ssh commands opened (Linux, macOS).
  if (p == Platform::Linux || p == Platform::Darwin) options += control_master_options() + " ";
  // "--": no file name or destination is read as an option of scp.
  const std::string text = options + "-o StrictHostKeyChecking=accept-new -S " + ssh_path + " " + config + " " +
                           ssh_i_opt() + " -- " + operands_text;
  // scp shows its progress only on a terminal, and script provides one. The condition must match
  // the cases scp_command handles, since program and arguments belong together: on Linux a copy
  // that is not streamed runs scp directly.
  if (p == Platform::Darwin || (p == Platform::Linux && call.out_file)) line.program = "/usr/bin/script";
  line.arguments = scp_command(scp_path, text, call.out_file.has_value(), attempt, &line.variant_a);
  return line;
}

void RemoteCommunicator::scp_succeeded(const std::string& job_id, const std::optional<fs::path>& out_file,
                                       bool variant_a) {
  end_stream(out_file, 0);
  if (context_.platform == Platform::Darwin) use_GSSAPI_.store(variant_a);
  // An earlier try's failure no longer stands.
  Json stderr_now = book_.status().value(job_id, "stderr");
  // "scp attempt" is how exec_scp_cmd begins its message for a failed try; error text without
  // these words is left in place.
  if (!job_id.empty() && stderr_now.is_string() &&
      stderr_now.get<std::string>().find("scp attempt") != std::string::npos)
    update_job_status(job_id, "stderr", "");
}

// Returns nothing: the outcome is found in the job's status and in the marker of call.out_file.
// Unlike exec_ssh_cmd it does not read call.retry or call.force_node, so a failed copy moves on to
// the next login host while attempts remain.
void RemoteCommunicator::exec_scp_cmd(const std::string& user, std::string host, const std::string& local_loc,
                                      const std::string& remote_loc, bool to_remote, const std::string& job_id,
                                      const Json& hpc, const RemoteCall& call) {
  const auto refuse = [&](const std::string& message) {
    update_job_status(job_id, "stderr", message);
    end_stream(call.out_file, 1, message);
  };
  // A colon in the host would end it early: "a:b" copies from host "a".
  if (!platform::is_valid_user_name(user) || !is_safe_remote_name(host) || host.find(':') != std::string::npos)
    return refuse(fmt::format("Refusing to copy: '{}@{}' is not a plain user and host name.", user, host));
  const std::string auth_type = hpc.value("auth_type", "KAVROKerberos");
  const std::string scp_path = context_.scp_path(auth_type);
  std::string ssh_path = platform::replace_all(context_.ssh_path(auth_type), "\\", "/");
  if (scp_path.empty() || ssh_path.empty()) return refuse(auth::kSshNotFound);
  if (context_.platform == Platform::Windows && ssh_path.find(' ') != std::string::npos)
    ssh_path = "\"" + ssh_path + "\"";
  const auto jump = resolve_jump_host(hpc);
  if (jump && context_.platform == Platform::Windows) {
    log_.info("jump_host not supported on windows", Json{{"system", system_name_}});
    return refuse("jump_host not supported on windows");
  }
  const int attempts = attempts_for(hpc);
  CommandOutcome result{"", "", 1};
  ScpLine line;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    const std::string remote = user + "@" + resolve(host) + ":" + remote_loc;
    const std::string operands = to_remote ? local_loc + " " + remote : remote + " " + local_loc;
    line = scp_line(user, operands, jump, scp_path, ssh_path, call, attempt);
    result = run_command(line.program, line.arguments, job_id, call.log_message, std::nullopt, call.out_file);
    // Checked before the return code: a stopped copy may end with 0 and must not pass as done, so
    // 0 becomes 1 for the marker. No other host is tried after a stop.
    if (call.stopped_by_caller && call.stopped_by_caller()) {
      update_job_status(job_id, "stderr", "The copy was stopped: it made no progress.");
      return end_stream(call.out_file, result.rc == 0 ? 1 : result.rc);
    }
    if (result.rc == 0) return scp_succeeded(job_id, call.out_file, line.variant_a);
    std::string message = fmt::format("scp attempt (# {}) failed with return code {}: {}.", attempt, result.rc,
                                      result.err);
    update_job_status(job_id, "stderr", message);
    log_.info(message, Json{{"job_id", job_id}, {"system", system_name_}, {"rc", result.rc}});
    if (attempt + 1 < attempts) note_in_stream(call.out_file, message + " Trying again.");
    host = _increment_dns(host, hpc);
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  // One marker for all attempts, with the last code. line is declared outside the loop so that the
  // final message can show the arguments of the last attempt.
  end_stream(call.out_file, result.rc);
  std::string final_message = fmt::format("'{} {}' failed due to error: {}", scp_path, line.arguments, result.err);
  log_.info(final_message, Json{{"job_id", job_id}, {"system", system_name_}, {"rc", result.rc}});
  // The final entries are written just for a job the status still knows; it may have been removed
  // while the copy ran.
  if (!job_id.empty() && book_.status().has_job(job_id)) {
    update_job_status(job_id, "stderr", final_message);
    update_job_status(job_id, "apps_launched", "failed");
  }
}

// --- status and JSON ----------------------------------------------------------

void RemoteCommunicator::update_job_status(const std::string& job_id, const std::string& key, const Json& msg) {
  book_.status().update(job_id, key, msg, log_);
}

Json RemoteCommunicator::parse_json(const std::string& text, const std::string& token) {
  std::string problem;
  Json result = extract_marked_json(text, token, &problem);
  // The prefix comes from extract_marked_json, for a marked part that is not a JSON object;
  // rewording it there would turn these errors into warnings. Fewer than two marks give a warning.
  // Either way the caller gets an empty object.
  if (problem.rfind("Invalid JSON", 0) == 0) log_.error(problem, Json{{"token", token}}, logs::kWithStack);
  else if (!problem.empty()) log_.warning(problem, Json{{"token", token}});
  return result;
}

Json RemoteCommunicator::hpc_variables() const {
  // The caller gets a copy, which it can read without the lock and which later changes do not
  // reach.
  std::lock_guard lock(state_mutex_);
  return hpc_variables_;
}

void RemoteCommunicator::set_hpc_variable(const std::string& key, const Json& value) {
  std::lock_guard lock(state_mutex_);
  hpc_variables_[key] = value;
}

void RemoteCommunicator::set_hpc_variables(Json variables) {
  std::lock_guard lock(state_mutex_);
  hpc_variables_ = std::move(variables);
}

}  // namespace vantrel::comms
