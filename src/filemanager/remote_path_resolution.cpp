#include "filemanager/remote_path_resolution.h"

#include <fmt/format.h>

#include "comms/output_filters.h"
#include "filemanager/remote_path_check.h"
#include "launcher/system_launcher.h"
#include "platform/shell_words.h"

namespace vantrel::filemanager {

namespace {

// Markers around the printed path: a login banner or a trailing blank or
// line break in a name must not be mistaken for part of it or trimmed away.
constexpr const char* kPathToken = "Vantrel-path-token";

}  // namespace

std::string remote_print_path_command(const std::string& path) {
  return fmt::format("printf '%s%s%s' {} {} {}", kPathToken, remote_expandable_word(path), kPathToken);
}

ResolvedRemotePath resolve_remote_path(launcher::SystemLauncher& system, const std::string& path) {
  if (!is_expanded_remotely(path)) return {path, ""};
  const comms::CommandOutcome outcome = system.exec_ssh_cmd(
      system.user(), system.active_login_host(), platform::shell_quote(remote_print_path_command(path)), "",
      system.hpc_data(), comms::RemoteCall{.check_output = false, .retry = false, .posix_shell = true});
  const std::string failure = fmt::format("Could not resolve the path '{}' on {}", path, system.system_name());
  if (outcome.rc != 0) return {"", fmt::format("{}: {} (code {})", failure, outcome.err, outcome.rc)};
  std::optional<std::string> printed = comms::extract_marked_text(outcome.out, kPathToken);
  if (!printed) return {"", failure + ": the login shell printed no path"};
  // An unset variable would make the path empty, i.e. the home folder.
  if (printed->empty()) return {"", failure + ": it is empty there"};
  return {*printed, ""};
}

}  // namespace vantrel::filemanager
