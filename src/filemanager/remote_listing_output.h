#pragma once
#include <string>

#include "filemanager/folder_listing.h"

namespace vantrel::filemanager {

// What the remote listing command prints, after whatever a login shell
// prints first: fields ended by NUL bytes (the one byte no name can hold,
// so blanks, quotes, line breaks and any other bytes in a name pass as they
// are), and tags of our own at the start of every record, so that no name
// can pass for a record or for the end:
//   <token> NUL <state> NUL                       state: ok, missing, notfolder, denied
//   <absolute folder> NUL                         ok only, then per name:
//   entry NUL <type> NUL <link's target type> NUL <size> NUL <mtime> NUL <link text> NUL <name> NUL
//   end NUL                                       after the last name
// Types are find's letters (f, d, l, ...); the target type is N for a link
// to nothing, L for a loop; the mtime is seconds with a fraction.
inline constexpr const char* kListingToken = "Vantrel-list-token";

// The listing, or the problem it reports: Missing, NotAFolder, Denied, or
// Unreachable when the text holds no complete listing (a connection lost
// midway, a command that never ran). More than `limit` names make it
// truncated. `path` names the folder asked for in messages. Never throws.
FolderListing parse_remote_listing(const std::string& output, const std::string& path, size_t limit = kListingLimit);

}  // namespace vantrel::filemanager
