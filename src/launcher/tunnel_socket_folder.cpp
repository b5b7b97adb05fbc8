/*
 * Picks the folder for the tunnels' Unix sockets and builds each socket's path inside it.
 * Candidates are tried in a fixed order and the first that passes ends the search. Each rejection
 * adds its reason to one string, which becomes the error only when no candidate passes. Who owns a
 * folder and who else may enter or change it is asked through the FolderSafety passed in.
 */
#include "launcher/tunnel_socket_folder.h"

#include <fmt/format.h>

#include "platform/files.h"
#include "platform/port_splice.h"

namespace vantrel::launcher {
namespace {

using platform::EntryKind;
using platform::EntryOwner;

// The longest socket name: the highest port.
constexpr size_t kLongestSocketName = sizeof("65535.sock") - 1;

// Short enough for sun_path, and with no colon: the path goes into ssh's
// "-L <socket>:<target>", where a colon would split it.
bool fits(const fs::path& folder) {
  // The 1 is the slash before the name. "65535.sock" has 10 characters, so the folder must be at
  // least 11 characters shorter than the longest socket path.
  const std::string text = folder.string();
  return text.size() + 1 + kLongestSocketName <= platform::longest_socket_path() &&
         text.find_first_of(":\n") == std::string::npos;
}

// Why `path` is not a folder of ours that others cannot change, or nothing.
std::optional<std::string> not_our_folder(const fs::path& path, const platform::FolderSafety& safety,
                                          bool private_only) {
  const platform::EntryFacts facts = safety.inspect(path);
  if (facts.kind == EntryKind::Symlink) return path.string() + " is a symbolic link";
  if (facts.kind != EntryKind::Folder) return path.string() + " is not a folder";
  if (facts.owner != EntryOwner::Me) return fmt::format("{} belongs to {}", path.string(), facts.owner_name);
  if (facts.others_can_write) return fmt::format("others can change {} ({})", path.string(), facts.access);
  // Asked only for the socket folder itself; a parent may be entered by others as long as they
  // cannot write in it.
  if (private_only && facts.others_have_access)
    return fmt::format("others can enter {} ({})", path.string(), facts.access);
  return std::nullopt;
}

// Why `folder` (made 0700 if missing) cannot hold the sockets, or nothing.
std::optional<std::string> unusable(const fs::path& folder, const platform::FolderSafety& safety) {
  if (!fits(folder)) return folder.string() + " is too long for a Unix socket path (or holds a colon)";
  // The parent comes first: whoever can write there could rename the folder and put another in its
  // place, whatever the folder's own access.
  if (auto problem = not_our_folder(folder.parent_path(), safety, false)) return problem;
  if (auto error = platform::make_private_folder(folder)) return error;
  // The folder may have existed before, with another owner or wider access, so it is inspected
  // even after it was made without error.
  return not_our_folder(folder, safety, true);
}

}  // namespace

fs::path tunnel_socket_path(const fs::path& folder, int local_port) {
  return folder / (std::to_string(local_port) + ".sock");
}

SocketFolderChoice choose_socket_folder(const fs::path& runtime_dir, const fs::path& data_folder,
                                        const MakeTempFolder& make_temp, const platform::FolderSafety& safety) {
  std::string reasons;
  auto note = [&reasons](const std::string& reason) { reasons += (reasons.empty() ? "" : "; ") + reason; };
  // An empty runtime_dir stays an empty path and is skipped; joined with "vantrel" it would become
  // a relative path in the working directory.
  for (const fs::path& folder : {runtime_dir.empty() ? fs::path() : runtime_dir / "vantrel", data_folder / "tunnels"}) {
    if (folder.empty()) continue;
    const auto problem = unusable(folder, safety);
    if (!problem) return {.folder = folder};
    note(*problem);
  }
  if (const auto temp = make_temp()) {
    // Only the folder itself is inspected, since a system's temporary folder is commonly writable
    // by others and would be refused as a parent.
    const auto problem = fits(*temp) ? not_our_folder(*temp, safety, true)
                                     : std::optional<std::string>(temp->string() + " is too long for a Unix socket path (or holds a colon)");
    if (!problem) return {.folder = *temp};
    note(*problem);
  } else {
    note("no temporary folder could be made");
  }
  return {.error = "No private folder for the applications' tunnel sockets: " + reasons};
}

}  // namespace vantrel::launcher
