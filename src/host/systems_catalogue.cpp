/*
 * Installs or upgrades the user's systems file from a packaged one and answers queries from it.
 * Systems, groups and node types have separate caches, filled from the file under mutex_ on first
 * use; an empty cache counts as unfilled, so a missing file is looked for again on the next call.
 * Lookups by name and the list of active systems go through get_all_systems, which takes the lock
 * itself, so it must not be called with mutex_ held: the mutex is not recursive.
 */
#include "host/systems_catalogue.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "host/data_dir.h"
#include "logs/logger.h"
#include "platform/files.h"

namespace vantrel::host {

using platform::Json;
using platform::JsonFileError;
using platform::read_json_file;
namespace {

std::string version_text(const Json& catalogue) {
  // The conditional yields a temporary, which the const reference keeps alive until the function
  // returns.
  const Json& v = catalogue.contains("version") ? catalogue["version"] : Json(nullptr);
  // A string is returned bare because dump would add quotes; a missing version comes out as the
  // text null.
  return v.is_string() ? v.get<std::string>() : v.dump();
}

// "${{standard}}" -> "standard"; nothing for any other form.
std::optional<std::string> queue_set_reference(const Json& queues) {
  if (!queues.is_string()) return std::nullopt;
  const std::string text = queues.get<std::string>();
  // Five is the length of the opening and closing marks together. A 13-character "${{standard}}"
  // therefore yields 13 - 5 = 8 characters from offset 3.
  if (text.size() < 5 || text.rfind("${{", 0) != 0 || text.substr(text.size() - 2) != "}}")
    return std::nullopt;
  return text.substr(3, text.size() - 5);
}

}  // namespace

double catalogue_version(const Json& catalogue) {
  const Json& v = catalogue.contains("version") ? catalogue["version"] : Json(nullptr);
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    const std::string text = v.get<std::string>();
    char* end = nullptr;
    double value = std::strtod(text.c_str(), &end);
    // Both tests are needed: strtod must have consumed something and must have stopped at the
    // terminator. "1.5" passes, while "1.5b" and "abc" fall through to the throw.
    if (end != text.c_str() && *end == '\0') return value;
  }
  throw JsonFileError(fmt::format("catalogue version '{}' is not a number", version_text(catalogue)));
}

SystemsCatalogue::SystemsCatalogue(std::filesystem::path systems_file, logs::Logger& log)
    : systems_file_(std::move(systems_file)), log_(log) {}

void SystemsCatalogue::update_systems_file(const std::filesystem::path& packaged_file) {
  // Parsed before anything is written, so a malformed packaged file throws and leaves the user's
  // file untouched.
  Json packaged = read_json_file(packaged_file);
  if (!std::filesystem::exists(systems_file_)) {
    log_.info("No systems.json found. Copying packaged systems.json to local system.",
              Json{{"file", systems_file_.string()}, {"packaged", packaged_file.string()}});
    // Copies the file's text rather than dumping the parsed value, which would lay it out anew.
    platform::write_file_or_throw(systems_file_, *platform::read_file(packaged_file));
    return;
  }
  Json user = read_json_file(systems_file_);
  double packaged_version = catalogue_version(packaged);
  double user_version = catalogue_version(user);
  // The comparison is strict, so at equal versions the user's copy stays, along with any edits in
  // it.
  if (packaged_version > user_version) {
    log_.info(fmt::format("Updating systems.json file from version {} to {}.", version_text(user),
                          version_text(packaged)),
              Json{{"file", systems_file_.string()}, {"from", version_text(user)}, {"to", version_text(packaged)}});
    platform::write_file_or_throw(systems_file_, *platform::read_file(packaged_file));
  } else {
    log_.info(fmt::format("Your systems.json is up to date at version {}.", version_text(user)),
              Json{{"file", systems_file_.string()}, {"version", version_text(user)}});
  }
}

Json SystemsCatalogue::read_file_or_empty() {
  if (!std::filesystem::exists(systems_file_)) {
    log_.error("No 'systems.json' file found!", Json{{"file", systems_file_.string()}});
    // Null tells the callers that there is no file; they then return their cache, which is still
    // empty.
    return nullptr;
  }
  return read_json_file(systems_file_);
}

Json SystemsCatalogue::get_all_systems() {
  std::lock_guard lock(mutex_);
  if (!systems_data_.empty()) return systems_data_;
  Json catalogue = read_file_or_empty();
  if (catalogue.is_null()) return systems_data_;
  const Json queue_sets = catalogue.value("queues", Json::object());
  const Json systems = catalogue.value("systems", Json::object());
  for (auto& [name, record] : systems.items()) {
    Json system = record;
    auto set_name = queue_set_reference(system.value("queues", Json(nullptr)));
    if (!set_name) {
      const std::string queues = system.value("queues", Json(nullptr)).dump();
      log_.error(fmt::format("Invalid queue syntax '{}' for {}!", queues, name),
                 Json{{"system", name}, {"queues", queues}});
      continue;
    }
    // A well-formed reference to an unknown set is logged, but the system is kept with the
    // reference text still in "queues". Only a malformed reference drops the system, through the
    // continue above.
    if (queue_sets.contains(*set_name))
      system["queues"] = queue_sets[*set_name];
    else
      log_.error(fmt::format("Could not find the '{}' queue on system {}!", *set_name, name),
                 Json{{"system", name}, {"queue_set", *set_name}}, logs::kWithStack);
    systems_data_[name] = std::move(system);
  }
  return systems_data_;
}

Json SystemsCatalogue::get_hpc_by_name(const std::string& name) {
  // This is a copy made under the lock, so the lookup below needs no lock of its own.
  Json all = get_all_systems();
  return all.contains(name) ? all[name] : Json::object();
}

Json SystemsCatalogue::get_system_groups() {
  std::lock_guard lock(mutex_);
  if (!groups_data_.empty()) return groups_data_;
  Json catalogue = read_file_or_empty();
  if (catalogue.is_null()) return groups_data_;
  if (catalogue.contains("groups"))
    groups_data_ = catalogue["groups"];
  else
    log_.error(fmt::format("Could not find 'groups' key in {}", systems_file_.string()),
               Json{{"file", systems_file_.string()}}, logs::kWithStack);
  return groups_data_;
}

std::vector<std::string> SystemsCatalogue::get_node_types() {
  std::lock_guard lock(mutex_);
  if (!node_types_.empty()) return node_types_;
  Json catalogue = read_file_or_empty();
  if (catalogue.is_null()) return node_types_;
  const Json systems = catalogue.value("systems", Json::object());
  for (auto& [name, record] : systems.items()) {
    const Json nodes = record.value("nodes", Json::array());
    for (const auto& node : nodes) {
      std::string type = node.value("name", "");
      // The linear search keeps the names in the order they first appear, which a set would not.
      if (std::find(node_types_.begin(), node_types_.end(), type) == node_types_.end())
        node_types_.push_back(type);
    }
  }
  return node_types_;
}

std::map<int, std::string> SystemsCatalogue::get_active_hpc_names(const Json& all_systems) {
  std::map<int, std::string> active;
  // The number comes from the count of active systems so far, not from the position in the
  // catalogue: with a active, b inactive and c active, the result is 1 -> a, 2 -> c.
  for (auto& [name, record] : all_systems.items())
    if (record.value("active", false) == true) active[static_cast<int>(active.size()) + 1] = name;
  return active;
}

std::map<int, std::string> SystemsCatalogue::get_active_hpc_names() {
  return get_active_hpc_names(get_all_systems());
}

void SystemsCatalogue::clear_systems_cache() {
  std::lock_guard lock(mutex_);
  // get_all_systems takes an empty object as unfilled, so its next call reads the file again.
  systems_data_ = Json::object();
}

Json SystemsCatalogue::get_show_usage_cache(const std::filesystem::path& show_usage_file) {
  // The guard lives until the return value is built, so the whole read and parse happens under the
  // lock.
  std::lock_guard lock(file_locks().SHOW_USAGE_LOCK);
  return read_json_file(show_usage_file);
}

}  // namespace vantrel::host
