#include "filemanager/remote_folder_listing.h"

#include <fmt/format.h>

#include "filemanager/remote_listing_output.h"
#include "filemanager/remote_path_check.h"
#include "launcher/system_launcher.h"
#include "logs/logger.h"
#include "platform/process.h"
#include "platform/shell_words.h"

namespace vantrel::filemanager {

namespace {

// Run by /bin/sh whatever the user's login shell is; it holds no single
// quote, so it stays one word for that shell. $1 is the folder, $2 the
// number of fields to let through (a name more than the limit, so that a
// cut listing can say so). CDPATH could send cd elsewhere.
constexpr const char* kListingScript =
    "CDPATH=; d=$1; "
    "if [ ! -e \"$d\" ]; then s=missing; "
    "elif [ ! -d \"$d\" ]; then s=notfolder; "
    "elif [ ! -r \"$d\" ] || [ ! -x \"$d\" ] || ! cd -P -- \"$d\" 2>/dev/null; then s=denied; "
    "else s=ok; fi; "
    "printf \"%s\\0%s\\0\" {token} \"$s\"; "
    "[ \"$s\" = ok ] || exit 0; "
    // pwd's own line break goes, a line break that ends the name stays.
    "p=$(pwd -P; printf x); p=${{p%?x}}; printf \"%s\\0\" \"$p\"; "
    // A head without -z (coreutils before 8.25) fails before reading: all
    // names then pass and the reader cuts them at the limit instead.
    "find . -mindepth 1 -maxdepth 1 -printf \"entry\\0%y\\0%Y\\0%s\\0%T@\\0%l\\0%f\\0\" | "
    "{{ head -z -n \"$2\" 2>/dev/null || cat; }}; "
    "printf \"end\\0\"";

constexpr size_t kFieldsPerRecord = 7;

const char* problem_name(ListingProblem problem) {
  switch (problem) {
    case ListingProblem::None: return "";
    case ListingProblem::BadPath: return "bad path";
    case ListingProblem::Missing: return "missing";
    case ListingProblem::NotAFolder: return "not a folder";
    case ListingProblem::Denied: return "denied";
    case ListingProblem::Unreachable: return "unreachable";
  }
  return "";
}

}  // namespace

bool is_listable_remote_path(const std::string& path) {
  if (path.find('\0') != std::string::npos) return false;
  return path.empty() || path == "~" || path.starts_with("~/") || path.starts_with('/') ||
         (path.starts_with('$') && is_expanded_remotely(path));
}

std::string remote_listing_command(const std::string& path, size_t limit) {
  const std::string script = fmt::format(kListingScript, fmt::arg("token", kListingToken));
  const std::string folder = path.empty() ? "~" : path;
  const std::string remote = fmt::format("/bin/sh -c '{}' vantrel-list {} {}", script, remote_expandable_word(folder),
                                         (limit + 1) * kFieldsPerRecord);
  // One word for the local split; ssh hands it whole to the login shell.
  return platform::shell_quote(remote);
}

FolderListing list_remote_folder(launcher::SystemLauncher& system, const std::string& path) {
  // The listing itself is no log line: only what was listed and how it went.
  const comms::CommandOutcome outcome =
      system.exec_ssh_cmd(system.user(), system.active_login_host(), remote_listing_command(path), "",
                          system.hpc_data(), comms::RemoteCall{.log_message = false, .posix_shell = true});
  FolderListing listing;
  if (outcome.rc == platform::kTimedOutCode) {
    listing.problem = ListingProblem::Unreachable;
    listing.message = "the login host did not answer in time";
  } else if (outcome.rc != 0) {
    listing.problem = ListingProblem::Unreachable;
    listing.message = outcome.err.empty() ? fmt::format("ssh ended with code {}", outcome.rc) : outcome.err;
  } else {
    listing = parse_remote_listing(outcome.out, path);
  }
  system.log().info("folder listed", platform::Json{{"system", system.system_name()},
                                                    {"path", path},
                                                    {"entries", listing.entries.size()},
                                                    {"problem", problem_name(listing.problem)}});
  return listing;
}

}  // namespace vantrel::filemanager
