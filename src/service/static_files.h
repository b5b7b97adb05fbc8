#pragma once
#include <filesystem>
#include <optional>
#include <string>

namespace vantrel::service {

// The file `relative` under `root`, or nothing when the name climbs out of
// it (".." parts, an absolute name, a link pointing elsewhere) or is not a
// regular file.
std::optional<std::filesystem::path> resolve_static_file(const std::filesystem::path& root,
                                                         const std::string& relative);

// The Content-Type for a file name's extension.
std::string content_type_for(const std::filesystem::path& file);

}  // namespace vantrel::service
