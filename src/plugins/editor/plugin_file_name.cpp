/*
 * Decides which plugin file names are accepted and cuts an accepted one at its first ".json":
 * "a.json.json" gives "a", and a name without it stays whole.
 */
#include "plugins/editor/plugin_file_name.h"

#include "platform/files.h"

namespace vantrel::plugins {

bool is_plain_plugin_file_name(const std::string& filename) {
  return platform::is_plain_file_name(filename) && filename.front() != '-' && filename.find("..") == std::string::npos;
}

std::optional<std::string> plugin_base_name(const std::string& filename) {
  if (!is_plain_plugin_file_name(filename)) return std::nullopt;
  std::string base = filename.substr(0, filename.find(".json"));
  if (base.empty()) return std::nullopt;
  return base;
}

}  // namespace vantrel::plugins
