#pragma once
#include <filesystem>
#include <string>

#include "platform/json_file.h"
#include "platform/os_facts.h"
#include "platform/platform.h"

namespace vantrel::host {

using platform::Json;
using platform::JsonFileError;

// A new settings file with every default, in the documented key order.
Json default_user_settings();

// Writes a new settings file with the defaults.
void create_user_file(const std::filesystem::path& user_file);

// The folders where the user keeps their own Kerberos and ssh programs, as
// the settings name them; empty where they name none, or name a folder
// that another account could change (logged). The caller puts them
// in front of the tool search lists (the settings know no tool search).
struct ToolFolders {
  std::string kerberos_dir;
  std::string ssh_dir;
};

struct UserFileUpdate {
  Json settings;  // without "heartbeat_count"
  ToolFolders tool_folders;
};

// Upgrades an existing settings file: drops retired keys, adds missing
// ones at the end, replaces wrong-typed settings by their defaults, and
// writes the file only when something changed on disk. Returns the settings
// and the user's own tool folders. Throws JsonFileError.
UserFileUpdate update_user_file(const std::filesystem::path& user_file, bool system_status_check);

// Replaces every setting whose type its readers cannot use by its default,
// logging a warning that names the key and the file. Returns whether any
// was replaced.
bool repair_setting_types(Json& settings, const std::filesystem::path& user_file);

// Whether `value` has a type the readers of setting `key` can use; any
// value of a key that has no fixed type.
bool has_usable_setting_type(const std::string& key, const Json& value);

// The settings file's content, wrong-typed settings replaced by their
// defaults (the file is left as it is). Throws JsonFileError.
Json load_user_data_from_file(const std::filesystem::path& user_file);

// What the workstation and the signed-in user look like, for the UI.
Json user_info(const std::string& version, const std::string& kerberos_username,
               platform::Platform platform, const platform::OsFacts& facts, bool dont_upgrade);

// VANTREL_DONT_UPGRADE is exactly "true".
bool dont_upgrade_from_environment();

}  // namespace vantrel::host
