#pragma once
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/json_file.h"

namespace vantrel::logs { class Logger; }

namespace vantrel::host {

using platform::Json;
using platform::JsonFileError;

// The user's systems catalogue (~/.Vantrel/systems/systems.json) and its
// caches, filled on first use. Safe for concurrent use.
class SystemsCatalogue {
 public:
  SystemsCatalogue(std::filesystem::path systems_file, logs::Logger& log);

  // Installs the packaged catalogue when the user has none, or replaces the
  // user's copy when the packaged "version" is the greater number. Throws
  // JsonFileError when either file cannot be parsed.
  void update_systems_file(const std::filesystem::path& packaged_file);

  // System name -> record, in file order, with queue-set references
  // resolved. Systems with an invalid queue reference are left out.
  Json get_all_systems();
  // The record, or an empty object for an unknown name.
  Json get_hpc_by_name(const std::string& name);
  Json get_system_groups();
  // The distinct node-type names of all systems.
  std::vector<std::string> get_node_types();
  // 1, 2, 3, ... -> names of the active systems, in catalogue order.
  std::map<int, std::string> get_active_hpc_names();
  static std::map<int, std::string> get_active_hpc_names(const Json& all_systems);

  // The usage report cache (SHOW_USAGE_FILE): system name -> usage rows,
  // read under SHOW_USAGE_LOCK. Throws JsonFileError when the file is
  // missing or not valid JSON.
  static Json get_show_usage_cache(const std::filesystem::path& show_usage_file);

  // Forgets the systems cache, after the file changed.
  void clear_systems_cache();

  const std::filesystem::path& file() const { return systems_file_; }

 private:
  Json read_file_or_empty();

  const std::filesystem::path systems_file_;  // Constant after construction
  logs::Logger& log_;
  std::mutex mutex_;
  Json systems_data_ = Json::object();  // Guarded by mutex_
  Json groups_data_ = Json::object();   // Guarded by mutex_
  std::vector<std::string> node_types_;  // Guarded by mutex_
};

// The catalogue "version" as a number: a number or a text holding one.
double catalogue_version(const Json& catalogue);

}  // namespace vantrel::host
