#include <stdlib.h>

#include <system_error>

#include "platform/private_temp_folder.h"

namespace vantrel::platform {

std::optional<std::filesystem::path> make_private_temp_folder(const std::string& prefix) {
  std::error_code error;
  const std::filesystem::path base = std::filesystem::temp_directory_path(error);
  if (error) return std::nullopt;
  std::string pattern = (base / (prefix + "XXXXXX")).string();
  // mkdtemp makes the folder with mode 0700, whatever the umask.
  if (!mkdtemp(pattern.data())) return std::nullopt;
  return std::filesystem::path(pattern);
}

}  // namespace vantrel::platform
