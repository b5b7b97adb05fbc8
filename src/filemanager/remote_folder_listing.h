#pragma once
#include <string>

#include "filemanager/folder_listing.h"

namespace vantrel::launcher { class SystemLauncher; }

namespace vantrel::filemanager {

// True for a path a system's folder can be named by: empty or "~" (the
// home folder), "~/…", an absolute path, or one that starts with a variable
// reference ($WORKDIR/…), which the system's login shell expands. No NUL.
bool is_listable_remote_path(const std::string& path);

// The command line, for exec_ssh_cmd, that prints the listing of `path`
// (see remote_listing_output.h) with at most `limit` + 1 names: a POSIX
// shell script that tells a missing, non-folder or unreadable path apart,
// then GNU find. The path is one word, expanded on the system and taken
// literally otherwise.
std::string remote_listing_command(const std::string& path, size_t limit = kListingLimit);

// The folder on the system's active login host, over its shared
// connection; a connection that fails moves on to the next login host as
// any command does. Never throws.
FolderListing list_remote_folder(launcher::SystemLauncher& system, const std::string& path);

}  // namespace vantrel::filemanager
