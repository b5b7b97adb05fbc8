#pragma once
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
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

// A fresh catalogue, or why none could be built: a user definition without
// "applications" (the previous catalogue then stays in force).
struct CatalogueRead {
  PluginCatalogueData data;
  std::optional<std::string> error;
};

// Reads every user plugin file into a fresh catalogue, skipping bad files
// with a log line each, upgrading user copies of a lower version than the
// packaged one when `check_version` is set and deleting retired files.
CatalogueRead get_plugin_and_icon_data(const PluginFolders& folders,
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
  // Returns why the catalogue could not be rebuilt (the previous one then
  // stays), or nothing.
  std::optional<std::string> reload_plugins();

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
