/*
 * Helpers for the host service: reading the program version, filling in placeholders, deleting
 * temporary keys and starting local programs. exec_cmd waits for a tool, logs its output and
 * returns it, while fire_and_forget starts a program and moves on. Both can point the child at a
 * Kerberos ticket cache through an environment map and leave the service's own environment alone;
 * exec_cmd works on a copy of the map, whereas fire_and_forget changes the caller's.
 */
#include "host/utilities.h"

#include <fmt/format.h>

#include <cstdlib>
#include <stdexcept>

#include "logs/logger.h"
#include "platform/files.h"
#include "platform/os_facts.h"
#include "platform/shell_words.h"
#include "platform/text.h"

namespace vantrel::host {

namespace fs = std::filesystem;

// A local tool that has not answered in this time is stuck (a ticket
// cache on a hung network folder, say); it is killed.
constexpr double kToolTimeLimitS = 30.0;

std::string version(const fs::path& base_path, logs::Logger& log) {
  auto text = platform::read_file(base_path / "Vantrel.version");
  if (!text) {
    log.error("Could not get version from file!", logs::Json{{"file", (base_path / "Vantrel.version").string()}},
              logs::kWithStack);
    return "";
  }
  std::string trimmed = platform::trim(*text);
  // Without a dash, find returns npos and substr keeps the whole text.
  return trimmed.substr(0, trimmed.find('-'));
}

std::string placeholder_substitution(
    std::string text, const std::vector<std::pair<std::string, std::string>>& replacements) {
  using platform::replace_all;
  // Values put in by one pair are visible to the pairs after it, so the order of the list can
  // change the result.
  for (const auto& [key, value] : replacements) {
    std::string clean = replace_all(key, "$", "");
    // Dropping the backslash here leaves the escape step below nothing to protect, so the
    // placeholder is replaced after all.
    if (clean == "PROJECTS_HOME") text = replace_all(text, "\\$PROJECTS_HOME", "$PROJECTS_HOME");
    // Hides escaped placeholders by swapping the backslash and the dollar. With $HOME as /home/u,
    // "\$HOME $HOME" becomes "$\HOME $HOME", then "$\HOME /home/u", and the last step swaps back
    // to give "\$HOME /home/u".
    text = replace_all(text, "\\$" + clean, "$\\" + clean);
    text = replace_all(text, key, value);
    text = replace_all(text, "$\\" + clean, "\\$" + clean);
  }
  return text;
}

void purge_private_keys(const fs::path& home, logs::Logger& log,
                        const std::optional<std::string>& system) {
  const fs::path ssh_dir = home / ".ssh";
  std::error_code ec;
  // A missing .ssh folder is no error: there is nothing to purge.
  if (!fs::is_directory(ssh_dir, ec)) return;
  for (const auto& entry : fs::directory_iterator(ssh_dir, ec)) {
    const std::string name = entry.path().filename().string();
    // The length test must precede compare, as size() - 7 would wrap for a shorter name.
    // ".alpha-hpc-key" matches.
    bool is_key = entry.is_regular_file(ec) && name.front() == '.' && name.size() >= 7 &&
                  name.compare(name.size() - 7, 7, "hpc-key") == 0;
    if (!is_key || (system && name.find(*system) == std::string::npos)) continue;
    // remove returns false when nothing was deleted, so the log names only files that are really
    // gone; a failure does not stop the loop.
    if (fs::remove(entry.path(), ec))
      log.info("Purged private key file: " + entry.path().string(), logs::Json{{"file", entry.path().string()}});
  }
}

bool needs_ticket_cache_variable(platform::Platform platform) {
  // The macOS version is queried only on Darwin, thanks to the short-circuit.
  return platform == platform::Platform::Linux ||
         (platform == platform::Platform::Darwin &&
          platform::macos_catalina_or_newer(platform::macos_product_version()));
}

void add_default_ticket_cache(std::map<std::string, std::string>& env, const fs::path& home,
                              platform::Platform platform) {
  if (!env.contains("KRB5CCNAME") && needs_ticket_cache_variable(platform))
    env["KRB5CCNAME"] = "DIR:" + home.string() + "/.tickets";
}

namespace {

// Kerberos-aware tools need the ticket cache folder named. It goes into the
// child's environment only: other threads start children at the same time,
// and changing the service's own environment under them is a data race.
std::optional<std::map<std::string, std::string>> child_environment(
    const std::string& prog_path, const fs::path& home, platform::Platform platform,
    const std::optional<std::map<std::string, std::string>>& env) {
  // The whole path is searched, not just the file name, so a folder called ssh also makes its
  // programs count as Kerberos tools.
  bool kerberos_tool = prog_path.find("klist") != std::string::npos ||
                       prog_path.find("ssh") != std::string::npos;
  // An absent env is passed on as absent, which lets the child have the service's environment.
  if (!kerberos_tool || !needs_ticket_cache_variable(platform)) return env;
  // Starts from the full current environment when the caller gave none, because a map holding just
  // KRB5CCNAME would leave the child without PATH and the rest.
  auto child = env.value_or(platform::current_environment());
  add_default_ticket_cache(child, home, platform);
  return child;
}

}  // namespace

platform::ProcessResult exec_cmd(const std::string& prog_path, const std::vector<std::string>& args,
                                 const fs::path& home, logs::Logger& log, platform::Platform platform,
                                 const std::optional<std::map<std::string, std::string>>& env,
                                 bool merge_error_output) {
  // An argument vector, never a shell: the program's folder comes from the
  // user's settings and may hold any character.
  std::vector<std::string> argv{prog_path};
  argv.insert(argv.end(), args.begin(), args.end());
  platform::ProcessOptions options;
  options.env = platform == platform::Platform::Windows ? env : child_environment(prog_path, home, platform, env);
  options.time_limit_s = kToolTimeLimitS;
  options.merge_error_output = merge_error_output;
  platform::ProcessResult result = platform::run_process(argv, options);
  // The joined command serves the log alone; the program was started from argv itself.
  const std::string command = platform::join_shell_words(argv);
  log.info(fmt::format("Ran cmd: {} -- return code: {}", command, result.rc),
           logs::Json{{"command", command}, {"rc", result.rc}});
  if (!result.out.empty()) log.info("out: " + result.out, logs::Json{{"command", command}, {"output", result.out}});
  if (!result.err.empty())
    log.error("error: " + result.err, logs::Json{{"command", command}, {"error_output", result.err}});
  // Trimmed after logging, so the log keeps the output as the tool wrote it.
  result.out = platform::trim(result.out);
  result.err = platform::trim(result.err);
  return result;
}

std::optional<std::string> fire_and_forget(const std::string& command, std::map<std::string, std::string>& env,
                                           const fs::path& home, platform::Platform platform) {
  auto argv = platform::split_shell_words(command);
  // Returns before env is touched, so a command that cannot be split or is blank leaves the
  // caller's map unchanged.
  if (!argv || argv->empty()) return "Cannot run the command: " + command;
  if (needs_ticket_cache_variable(platform)) {
    const char* own = std::getenv("KRB5CCNAME");
    // Overwrites any KRB5CCNAME already in env, unlike add_default_ticket_cache, which respects
    // it.
    env["KRB5CCNAME"] = own ? std::string(own) : "DIR:" + home.string() + "/.tickets";
  }
  return platform::spawn_detached(*argv, env);
}

std::optional<std::string> find_terminal_linux() {
  std::vector<std::string> candidates;
  // A TERMINAL that is set but empty counts as unset.
  if (const char* terminal = std::getenv("TERMINAL"); terminal && *terminal)
    candidates.emplace_back(terminal);
  for (const char* name : {"x-terminal-emulator", "gnome-terminal", "xterm", "urxvt", "rxvt",
                           "termit", "terminator", "konsole", "xfce4-terminal"})
    candidates.emplace_back(name);
  // The first candidate found wins, so a TERMINAL naming a program that is not installed falls
  // back to the list.
  for (const auto& name : candidates)
    if (platform::find_executable(name)) return name;
  return std::nullopt;
}

}  // namespace vantrel::host
