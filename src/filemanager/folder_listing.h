#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/json_file.h"

namespace vantrel::filemanager {

using platform::Json;

// At most this many entries of one folder are answered; a larger folder is
// answered in part and says so ("truncated"), so that a folder of millions
// of files neither stalls the login host's connection nor the browser.
inline constexpr size_t kListingLimit = 5000;

// One name in a folder. `kind` is "file", "folder", "link" or "other"
// (devices, sockets, pipes); a link also says what it points at.
struct FolderEntry {
  std::string name;                    // the bytes of the name, exactly
  std::string kind;
  std::optional<std::uint64_t> size;   // bytes; files only
  std::optional<std::int64_t> mtime;   // seconds since 1970-01-01 UTC
  std::string target;                  // links only: the link's own text
  std::string target_kind;             // links only: "file", "folder", "missing" or "other"
  bool operator==(const FolderEntry&) const = default;
};

// Why a folder could not be listed. The route turns each into its status.
enum class ListingProblem {
  None,
  BadPath,      // not a path this side can list (relative, a NUL in it)
  Missing,      // nothing by that name
  NotAFolder,   // a file or something else that holds no names
  Denied,       // there, but this user may not read it
  Unreachable,  // the system did not answer (connection, time-out, no listing)
};

struct FolderListing {
  std::string path;                    // absolute, links resolved
  std::vector<FolderEntry> entries;    // folders first, then by name
  bool truncated = false;
  ListingProblem problem = ListingProblem::None;
  std::string message;                 // what the user is told when there is a problem
};

// Folders (and links to folders) first, then by name without regard to
// case, ties by the exact bytes; then cut at kListingLimit.
void sort_and_cap(FolderListing& listing);

// The parent of an absolute POSIX path ("/a/b" -> "/a"); none for "/".
std::optional<std::string> parent_folder(const std::string& path);

// True when the name can be shown and sent back exactly (valid UTF-8): a
// browser cannot hold other bytes in a text.
bool is_exact_text(const std::string& name);

// The answer of the listing route: {"system", "path", "parent", "entries",
// "truncated", "limit"}. An entry whose name is not UTF-8 is shown with
// replacement characters and "exact_name": false (it cannot be copied by
// name from the browser).
Json listing_json(const std::string& system, const FolderListing& listing);

}  // namespace vantrel::filemanager
