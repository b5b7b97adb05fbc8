#pragma once
#include <filesystem>
#include <optional>
#include <string>

namespace vantrel::platform {

// A new folder of mode 0700 with a unique name starting with `prefix`
// under the system's temporary folder (mkdtemp), or nothing when none
// could be made.
std::optional<std::filesystem::path> make_private_temp_folder(const std::string& prefix);

}  // namespace vantrel::platform
