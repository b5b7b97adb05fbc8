#pragma once
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/json_file.h"

namespace vantrel::logs { class Logger; }

namespace vantrel::plugins {

namespace fs = std::filesystem;
using platform::Json;

// Where plugin files and icons live. Constant after construction.
struct PluginFolders {
  fs::path plugins_dir;           // PLUGINS_DIR, the user's definitions
  fs::path packaged_plugins_dir;  // "deployed" among the packaged data
  fs::path icons_dir;             // "ui/assets" among the packaged data
};

// The folders of a program whose packaged data lie under `base_path`.
PluginFolders plugin_folders(const fs::path& plugins_dir, const fs::path& base_path);

// One complete read of the user's plugin files. Never changed once made:
// a reload makes a new one.
struct PluginCatalogueData {
  Json PLUGINS_DATA = Json::object();  // group key -> definition, file key order
  Json PLUGIN_ICONS = Json::object();  // group key -> icon path
  Json APP_ICONS = Json::object();     // application name -> icon path
};

// A user definition without "applications": the catalogue cannot be built
// and the previous one stays in force.
class PluginCatalogueError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads every user plugin file into a fresh catalogue, skipping bad files
// with a log line each, upgrading user copies of a lower version than the
// packaged one when `check_version` is set and deleting retired files.
// Throws PluginCatalogueError for a definition without "applications".
PluginCatalogueData get_plugin_and_icon_data(const PluginFolders& folders,
                                             const std::vector<std::string>& packaged_plugins_files,
                                             bool check_version, logs::Logger& log);

// The program's plugin catalogue. Readers take a snapshot that a reload
// never changes; a reload replaces the whole snapshot at once. Safe for
// concurrent use.
class PluginCatalogue {
 public:
  PluginCatalogue(PluginFolders folders, logs::Logger& log);

  // Start-up: installs or upgrades the user's plugin files. The catalogue
  // stays empty until the first reload. Throws PluginInstallError (the
  // service must not start).
  void install();

  // Reads the files again and replaces the catalogue; the first reload
  // after install() also compares versions with the packaged files.
  // Throws PluginCatalogueError (the previous catalogue stays).
  void reload_plugins();

  std::shared_ptr<const PluginCatalogueData> snapshot() const;

  const PluginFolders& folders() const { return folders_; }

 private:
  const PluginFolders folders_;  // Constant after construction
  logs::Logger& log_;
  mutable std::mutex mutex_;
  std::shared_ptr<const PluginCatalogueData> data_;  // Guarded by mutex_
  std::vector<std::string> packaged_files_;          // Guarded by mutex_
  bool check_plugin_file_version_ = false;           // Guarded by mutex_
};

}  // namespace vantrel::plugins
