/*
 * Keeps added systems in a JSON file and copies them into, or drops them from, a catalogue object
 * the caller holds. The file methods cache nothing: put and remove read the whole file, change the
 * object and write it back. The catalogue functions work in memory only, and their return value
 * tells the caller whether an entry changed. An "added" key in a record is what marks it as the
 * user's.
 */
#include "onboard/added_systems.h"

#include <vector>

#include "onboard/system_record.h"

namespace vantrel::onboard {

namespace fs = std::filesystem;

Json AddedSystems::read() const {
  std::error_code ec;
  // With ec, a status check that fails counts as no file instead of throwing.
  if (!fs::exists(file_, ec)) return Json::object();
  Json content = platform::read_json_file(file_);
  if (!content.is_object() || !content.contains("systems") || !content["systems"].is_object())
    throw platform::JsonFileError(file_.string() + ": expected an object with \"systems\"");
  return content["systems"];
}

bool AddedSystems::contains(const std::string& name) const { return read().contains(name); }

void AddedSystems::put(const std::string& name, const Json& record, const Json& queue_set) const {
  Json systems = read();
  systems[name] = {{"record", record}, {"queue_set", queue_set}};
  platform::write_json_file(file_, Json{{"version", 1}, {"systems", systems}});
}

void AddedSystems::remove(const std::string& name) const {
  Json systems = read();
  if (!systems.contains(name)) return;
  systems.erase(name);
  platform::write_json_file(file_, Json{{"version", 1}, {"systems", systems}});
}

bool is_added_record(const Json& record) { return record.is_object() && record.contains("added"); }

bool merge_added_systems(Json& catalogue, const Json& added, std::vector<std::string>* shadowed) {
  if (!catalogue.is_object() || !added.is_object()) return false;
  if (!catalogue.contains("systems") || !catalogue["systems"].is_object()) catalogue["systems"] = Json::object();
  if (!catalogue.contains("queues") || !catalogue["queues"].is_object()) catalogue["queues"] = Json::object();
  bool changed = false;
  for (const auto& [name, entry] : added.items()) {
    if (!entry.is_object() || !entry.contains("record") || !entry["record"].is_object()) continue;
    Json& systems = catalogue["systems"];
    if (systems.contains(name) && !is_added_record(systems[name])) {
      if (shadowed) shadowed->push_back(name);
      continue;
    }
    Json record = entry["record"];
    // Copied before the comparison below, so a system the user switched off in the catalogue stays
    // off and does not count as a change.
    if (systems.contains(name) && systems[name].contains("active")) record["active"] = systems[name]["active"];
    const Json queue_set = entry.value("queue_set", Json::array());
    const std::string set = added_queue_set_name(name);
    // Both halves must match to skip the write. A missing queue set reads as null, which differs
    // even from an empty array, so it is put back.
    if (systems.contains(name) && systems[name] == record && catalogue["queues"].value(set, Json()) == queue_set)
      continue;
    systems[name] = std::move(record);
    catalogue["queues"][set] = queue_set;
    changed = true;
  }
  return changed;
}

bool drop_added_system(Json& catalogue, const std::string& name) {
  if (!catalogue.is_object() || !catalogue.contains("systems") || !catalogue["systems"].is_object()) return false;
  Json& systems = catalogue["systems"];
  // A site's system of this name stays, with its queues.
  if (!systems.contains(name) || !is_added_record(systems[name])) return false;
  systems.erase(name);
  if (catalogue.contains("queues") && catalogue["queues"].is_object()) catalogue["queues"].erase(added_queue_set_name(name));
  return true;
}

}  // namespace vantrel::onboard
