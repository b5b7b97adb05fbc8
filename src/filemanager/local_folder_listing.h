#pragma once
#include <filesystem>
#include <string>

#include "filemanager/folder_listing.h"

namespace vantrel::filemanager {

// A workstation folder, read with the file system library (no shell, no
// program): `path` is empty or "~" (the user's `home`), "~/…" or absolute;
// anything else is BadPath. Links are reported as links, with what they
// point at; the answer's path has its links resolved. Never throws.
FolderListing list_local_folder(const std::string& path, const std::filesystem::path& home);

}  // namespace vantrel::filemanager
