#pragma once
#include <string>

namespace vantrel::launcher { class SystemLauncher; }

namespace vantrel::filemanager {

// A path as the system it lies on expands it, or why it could not be asked.
struct ResolvedRemotePath {
  std::string path;   // meaningful only when error is empty
  std::string error;  // empty on success
};

// "~" and variable references in `path` expanded by the login shell of
// `system` (one ssh command over the login host's master connection); the
// rest of the path comes back byte for byte. A path with nothing to expand
// is answered as it is, without asking. A copy program that hands a
// "<user>@<host>:<path>" to the far side takes the path literally (rsync
// no longer lets the far shell expand it), so that side's expansions must
// be done first.
ResolvedRemotePath resolve_remote_path(launcher::SystemLauncher& system, const std::string& path);

// The remote command that prints the expanded path between two markers.
std::string remote_print_path_command(const std::string& path);

}  // namespace vantrel::filemanager
