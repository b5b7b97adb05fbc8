/*
 * Builds shell words and commands for remote paths, and asks several systems over ssh whether they
 * hold them. remote_expandable_word and is_expanded_remotely both rely on
 * variable_reference_length, so they agree on what counts as a reference. check_remote_path_reqs
 * builds one stat command and runs it in a thread per distinct launcher. Each thread writes its
 * own slot of the codes, and the slots are read only after all threads are joined.
 */
#include "filemanager/remote_path_check.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <thread>

#include "launcher/system_launcher.h"
#include "logs/logger.h"
#include "platform/shell_words.h"
#include "platform/text.h"

namespace vantrel::filemanager {

namespace {

// The cast matters: a negative char passed to isalpha is undefined behaviour. A digit cannot start
// a name, so "$1" is no reference.
bool is_name_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool is_name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Length of a variable reference starting at text[at] == '$': "$NAME" or
// "${NAME}"; 0 when none starts there.
size_t variable_reference_length(const std::string& text, size_t at) {
  size_t i = at + 1;
  bool braced = i < text.size() && text[i] == '{';
  if (braced) ++i;
  if (i >= text.size() || !is_name_start(text[i])) return 0;
  while (i < text.size() && is_name_char(text[i])) ++i;
  if (braced) {
    // The brace must follow the name directly: "${A1}" gives 5, while "${A:-x}" gives 0 and is
    // then taken literally.
    if (i >= text.size() || text[i] != '}') return 0;
    ++i;
  }
  return i - at;
}

}  // namespace

std::string join_remote_path(const std::string& env_var, const std::string& path) {
  const std::string joined = env_var + "/" + path;
  // An empty env_var makes the result absolute: "" and "data" give "/data".
  std::string result = joined.starts_with('/') ? "/" : "";
  for (const std::string& part : platform::split(joined, '/')) {
    if (part.empty() || part == ".") continue;
    // The test for a slash at the end keeps the root from being doubled: "/" and "a" give "/a",
    // not "//a".
    if (!result.empty() && result.back() != '/') result += '/';
    result += part;
  }
  // Reached with an empty result when every part was dropped, as for "." joined with ".".
  return result.empty() ? "." : result;
}

std::string remote_expandable_word(const std::string& path) {
  std::string word = "\"";
  size_t i = 0;
  if (path == "~" || path.starts_with("~/")) {
    // A shell does not expand "~" inside double quotes, so HOME stands in for it. Only the "~" is
    // skipped; the slash after it is copied by the loop.
    word += "${HOME}";
    i = 1;
  }
  for (; i < path.size(); ++i) {
    const char c = path[i];
    if (c == '$') {
      // A reference is copied whole so that its "$" gets no backslash. In "$5" the length is 0, so
      // it falls through and becomes "\$5".
      if (size_t n = variable_reference_length(path, i)) {
        word += path.substr(i, n);
        // The loop adds the last step itself: for "$A/b" n is 2, i goes to 1 and then to 2, the
        // slash.
        i += n - 1;
        continue;
      }
    }
    // Inside double quotes only these keep a meaning; a backslash takes it away.
    if (c == '$' || c == '`' || c == '"' || c == '\\') word += '\\';
    word += c;
  }
  return word + "\"";
}

bool is_expanded_remotely(const std::string& path) {
  if (path == "~" || path.starts_with("~/")) return true;
  // A "$" that starts no reference does not end the search: in "a$5/$B" the second one decides.
  for (size_t at = path.find('$'); at != std::string::npos; at = path.find('$', at + 1))
    if (variable_reference_length(path, at) > 0) return true;
  return false;
}

std::string remote_stat_command(const std::vector<std::string>& paths) {
  // The "--" makes stat take a path that begins with a dash as a name, not as an option.
  std::string remote = "stat --";
  for (const std::string& path : paths) remote += " " + remote_expandable_word(path);
  // One word for the local split; ssh hands it whole to the remote shell.
  return platform::shell_quote(remote);
}

Json check_remote_path_reqs(const std::vector<std::pair<std::string, launcher::SystemLauncher*>>& systems,
                            const std::vector<std::string>& paths) {
  Json results = Json::object();
  if (paths.empty()) {  // nothing asked for: every system has it all
    for (const auto& [name, launcher] : systems) results[name] = "Yes";
    return results;
  }
  // A system named twice (by key and by display name) is checked once.
  std::vector<launcher::SystemLauncher*> launchers;
  for (const auto& [name, launcher] : systems)
    if (std::find(launchers.begin(), launchers.end(), launcher) == launchers.end()) launchers.push_back(launcher);
  // A thread that ends in an exception leaves its -1, which is reported as "Unknown". The vector
  // must not be resized while threads hold references into it.
  std::vector<int> codes(launchers.size(), -1);
  std::vector<std::thread> threads;
  const std::string command = remote_stat_command(paths);
  for (size_t i = 0; i < launchers.size(); ++i) {
    launcher::SystemLauncher* launcher = launchers[i];
    launcher->log().info("Checking remote path reqs: " + fmt::format("{}", fmt::join(paths, " ")),
                         platform::Json{{"system", launcher->system_name()}, {"path_count", paths.size()}});
    threads.emplace_back([launcher, &command, &code = codes[i]] {
      // An exception that left the thread's function would end the whole program.
      try {
        code = launcher
                   ->exec_ssh_cmd(launcher->user(), launcher->active_login_host(), command, "", launcher->hpc_data(),
                                  comms::RemoteCall{.check_output = false, .retry = false, .posix_shell = true})
                   .rc;
      } catch (const std::exception& e) {
        launcher->log().error("remote path check failed",
                              platform::Json{{"system", launcher->system_name()}, {"error", e.what()}});
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& [name, launcher] : systems) {
    // The search cannot miss, since each launcher was put in the list above; two names for one
    // launcher read the same slot.
    const int code = codes[std::find(launchers.begin(), launchers.end(), launcher) - launchers.begin()];
    // stat ends with 1 for a missing path; other codes, such as the 255 of ssh's own failures, say
    // nothing about the paths.
    results[name] = code == 0 ? "Yes" : code == 1 ? "No" : "Unknown";
  }
  return results;
}

}  // namespace vantrel::filemanager
