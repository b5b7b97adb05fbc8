#pragma once
#include <array>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json_file.h"

namespace vantrel::logs { class Logger; }

namespace vantrel::plugins {

namespace fs = std::filesystem;
using platform::Json;

// Packaged definitions that later releases retired; a user copy with one of
// these names is deleted at the next reload.
inline constexpr std::array<std::string_view, 4> DEPRECATED_PLUGIN_FILENAMES = {
    "jupyter_lab_legacy.json", "rstudio_server_v1.json", "matlab_desktop.json", "paraview_web.json"};

inline constexpr std::string_view kLegacyPluginsFile = "plugins.json";
inline constexpr std::string_view kReadme = "README";
inline constexpr std::string_view kDefaultIcon = "assets/dravo-icon.jpg";

// The plugin files could not be installed; the service does not start.
class PluginInstallError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The user's plugin files: regular files ending in ".json" whose names do
// not begin with ".", in folder-listing order. Empty for a missing folder.
std::vector<std::string> get_all_user_plugin_files(const fs::path& plugins_dir);

// Every regular file of the packaged folder ("README" included), sorted.
// Throws PluginInstallError when the folder cannot be listed.
std::vector<std::string> list_packaged_plugin_files(const fs::path& packaged_plugins_dir);

// Replaces the single file of old releases by one file per group. Throws
// PluginInstallError when the legacy file is not JSON (the service must
// not start: the user has to fix or delete it) or a file cannot be written.
void upgrade_from_legacy_plugin_files(const fs::path& plugins_dir, const fs::path& legacy_plugins_file,
                                      const fs::path& packaged_plugins_dir,
                                      const std::vector<std::string>& packaged_plugins_files, logs::Logger& log);

// Seeds an empty user folder with every packaged file (answers false: there
// is nothing to compare yet), or copies back the packaged definitions the
// user folder lacks (answers true). Throws PluginInstallError when a file
// cannot be copied.
bool add_new_plugin_files(const fs::path& plugins_dir, const fs::path& packaged_plugins_dir,
                          const std::vector<std::string>& packaged_plugins_files, logs::Logger& log);

// Makes the user's README equal to the packaged one.
void update_readme(const fs::path& plugins_dir, const fs::path& packaged_plugins_dir, logs::Logger& log);

// The icon path the browser loads: an inline image unchanged,
// "assets/<name>" for a file of the icons folder, else the default icon.
std::string get_icon_path(const fs::path& icons_dir, const std::string& name);

// A definition's "version" as a decimal number (a number, or a text that
// holds one); nothing when it is absent or not a number.
std::optional<double> plugin_version(const Json& definition);

// Copies a file through a temporary file beside the target; the error text
// on failure.
std::optional<std::string> copy_plugin_file(const fs::path& from, const fs::path& to);

}  // namespace vantrel::plugins
