/*
 * Creates, upgrades and loads the user's settings file, and gathers workstation facts for the UI.
 * kSettingTypes and default_user_settings work as a pair: the first decides whether a stored value
 * is usable, the second supplies its replacement. update_user_file repairs wrong types, adds or
 * removes keys and saves the result, while load_user_data_from_file repairs only the copy in
 * memory. Tool folders are returned beside the settings, so that a refused folder can stay in the
 * file.
 */
#include "host/user_settings.h"

#include <fmt/format.h>

#include <cstdlib>

#include "logs/log_system.h"
#include "platform/folder_safety.h"

namespace vantrel::host {

using platform::Json;
using platform::JsonFileError;
using platform::read_json_file;
using platform::write_json_file;
namespace {

bool non_empty_text(const Json& settings, const char* key) {
  // contains must come first: on a const Json, operator[] with a missing key is undefined
  // behaviour.
  return settings.contains(key) && settings[key].is_string() &&
         !settings[key].get<std::string>().empty();
}

using TypeCheck = bool (*)(const Json&);

bool is_text(const Json& v) { return v.is_string(); }
bool is_text_or_number(const Json& v) { return v.is_string() || v.is_number(); }
bool is_boolean(const Json& v) { return v.is_boolean(); }
bool is_list(const Json& v) { return v.is_array(); }
bool is_object(const Json& v) { return v.is_object(); }

// The type every reader of a setting relies on. The seconds settings and
// the idle threshold are read as numbers or numeric text alike.
const std::pair<const char*, TypeCheck> kSettingTypes[] = {
    {"accounts", is_list},          {"cloud_users", is_object},          {"pki_creds", is_object},
    {"kerberos_dir", is_text},      {"ssh_dir", is_text},                {"version", is_text},
    {"logging_level", is_text},     {"threshold", is_text_or_number},    {"job_expire", is_text},
    {"system_status_check", is_boolean}, {"web_browser", is_text},       {"timeout_frequency", is_text_or_number},
    {"control_persist", is_text_or_number},
};

// A saved kit folder is searched first, so its programs run as the user:
// it is used only while no other account can change it. A value saved
// before that rule, or a folder that has changed hands since, is left
// unused (the usual search applies) and logged; the file keeps it.
std::string trusted_kit_dir(const Json& settings, const char* key, const std::filesystem::path& user_file) {
  // Covers a missing, empty or wrong-typed value, so this can run before the types are repaired.
  if (!non_empty_text(settings, key)) return "";
  const std::string folder = settings[key].get<std::string>();
  const auto problem = platform::program_folder_problem(folder);
  if (!problem) return folder;
  logs::log_system().get_logger("utils").warning(
      fmt::format("Not searching the saved {} '{}' of {}: {}", key, folder, user_file.string(), *problem),
      Json{{"key", key}, {"folder", folder}, {"reason", *problem}});
  return "";
}

}  // namespace

bool repair_setting_types(Json& settings, const std::filesystem::path& user_file) {
  // Each key in kSettingTypes needs an entry in these defaults, because the lookups below on a
  // const object must not miss.
  const Json defaults = default_user_settings();
  bool repaired = false;
  for (const auto& [key, has_type] : kSettingTypes) {
    // Absent keys are passed over, since adding them is left to update_user_file. For example, a
    // "timeout_frequency" of 20 or "20" stays, while true is replaced by "15".
    if (!settings.contains(key) || has_type(settings[key])) continue;
    logs::log_system().get_logger("utils").warning(
        fmt::format("Setting '{}' in {} has the wrong type; using its default {}", key, user_file.string(),
                    defaults[key].dump()),
        // The type, not the value: a damaged "pki_creds" may still hold a credential.
        Json{{"key", key},
             {"file", user_file.string()},
             {"type", settings[key].type_name()},
             {"default", defaults[key].dump()}});
    // Must follow the warning, which reports the type of the value being replaced.
    settings[key] = defaults[key];
    repaired = true;
  }
  return repaired;
}

bool has_usable_setting_type(const std::string& key, const Json& value) {
  for (const auto& [name, has_type] : kSettingTypes)
    if (key == name) return has_type(value);
  // A key outside the table has no fixed type, so its value is accepted whatever it is.
  return true;
}

// Each default must pass its own check in kSettingTypes; otherwise a repair would store a value
// that the next load rejects again.
Json default_user_settings() {
  Json settings = Json::object();
  settings["accounts"] = Json::array();
  settings["cloud_users"] = Json::object();
  settings["pki_creds"] = Json::object();
  settings["kerberos_dir"] = "";
  settings["ssh_dir"] = "";
  settings["version"] = "";
  settings["logging_level"] = "INFO";
  settings["threshold"] = 2;
  // This one has to be text: is_text refuses the number 5, and a repair would turn it into "5".
  settings["job_expire"] = "5";
  settings["system_status_check"] = true;
  settings["web_browser"] = "";
  settings["timeout_frequency"] = "15";
  settings["control_persist"] = "15";
  return settings;
}

void create_user_file(const std::filesystem::path& user_file) {
  write_json_file(user_file, default_user_settings());
}

UserFileUpdate update_user_file(const std::filesystem::path& user_file, bool system_status_check) {
  Json settings = read_json_file(user_file);
  // The key lookups and erasures below need an object; erase by key on an array or a number would
  // throw the library's own exception instead of JsonFileError.
  if (!settings.is_object())
    throw JsonFileError(user_file.string() + ": the settings must be a JSON object");
  ToolFolders folders{trusted_kit_dir(settings, "kerberos_dir", user_file),
                      trusted_kit_dir(settings, "ssh_dir", user_file)};
  // A retired key that alone is no reason to rewrite the file.
  settings.erase("heartbeat_count");

  // Repair runs apart from add_missing, which tests only for presence and would let a wrong-typed
  // value stand.
  bool changed = repair_setting_types(settings, user_file);
  auto add_missing = [&](const char* key, Json value) {
    if (settings.contains(key)) return;
    settings[key] = std::move(value);
    changed = true;
  };
  // erase returns how many entries it removed, so a key that was not there leaves changed as it
  // was.
  auto remove = [&](const char* key) { changed |= settings.erase(key) > 0; };

  add_missing("threshold", 2);
  // A missing key takes the caller's value, whereas a wrong-typed one has already been set to the
  // fixed default, true, by the repair.
  add_missing("system_status_check", system_status_check);
  remove("tessary_user");
  add_missing("cloud_users", Json::object());
  add_missing("logging_level", "INFO");
  add_missing("web_browser", "");
  add_missing("timeout_frequency", "15");
  add_missing("control_persist", "15");
  add_missing("job_expire", "5");
  add_missing("pki_creds", Json::object());
  remove("forms");

  // A file whose sole leftover is "heartbeat_count" is not rewritten and keeps it on disk; with
  // any other change the key disappears from the file too.
  if (changed) write_json_file(user_file, settings);
  return {std::move(settings), std::move(folders)};
}

Json load_user_data_from_file(const std::filesystem::path& user_file) {
  Json settings = read_json_file(user_file);
  // Content that is not an object is returned unrepaired, so callers may receive any JSON value.
  // The repair's result is ignored because nothing is written back here.
  if (settings.is_object()) repair_setting_types(settings, user_file);
  return settings;
}

Json user_info(const std::string& version, const std::string& kerberos_username,
               platform::Platform platform, const platform::OsFacts& facts, bool dont_upgrade) {
  Json info = Json::object();
  info["version"] = version;
  info["local_username"] = facts.local_username;
  info["kerberos_username"] = kerberos_username;
  info["platform"] = platform::platform_name(platform);
  info["architecture"] = Json::array({facts.bits, facts.executable_format});
  info["release"] = facts.release;
  info["hostname"] = facts.hostname;
  info["dont_upgrade"] = dont_upgrade;
  // The key is present on every platform; it is null outside Linux and when the distribution is
  // unknown.
  if (platform == platform::Platform::Linux && facts.linux_dist)
    info["linux_dist"] = Json::array(
        {facts.linux_dist->name, facts.linux_dist->version, facts.linux_dist->codename});
  else
    info["linux_dist"] = nullptr;
  return info;
}

bool dont_upgrade_from_environment() {
  const char* value = std::getenv("VANTREL_DONT_UPGRADE");
  // The null test guards the std::string constructor, which must not be given a null pointer.
  return value && std::string(value) == "true";
}

}  // namespace vantrel::host
