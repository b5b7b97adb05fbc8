/*
 * Works out which node types each system and group offers, and whether a user's choice among them
 * has to be spelled out. Systems go into the map first, because a group's list is gathered from
 * its members' entries there. The finished map is what add_node_types later looks a place up in.
 */
#include "plugins/editor/node_types.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "logs/logger.h"

namespace vantrel::plugins {
namespace {

std::vector<std::string> system_node_types(const Json& record, const std::vector<std::string>& node_type_names) {
  std::vector<std::string> types;
  for (const auto& type : node_type_names) {
    if (!record.is_object() || !record.contains(type)) continue;
    // operator[] on a const object needs the key to exist, hence the check above. Counts of 0, 2.5
    // or "2" all leave the type out.
    const Json& count = record[type];
    if (count.is_number_integer() && count.get<long long>() > 0) types.push_back(type);
  }
  return types;
}

}  // namespace

NodeTypeMap node_types_for_systems_and_groups(const Json& systems, const Json& groups,
                                              const std::vector<std::string>& node_type_names, logs::Logger& log) {
  NodeTypeMap map;
  if (systems.is_object())
    for (auto& [name, record] : systems.items()) map[name] = system_node_types(record, node_type_names);
  if (!groups.is_object()) return map;
  for (auto& [group, members] : groups.items()) {
    if (systems.is_object() && systems.contains(group)) {
      log.critical(fmt::format("Group {} is also a system name! Please fix systems.json", group), Json{{"group", group}});
      continue;
    }
    std::vector<std::string> types;
    for (const auto& member : members.is_array() ? members : Json::array()) {
      // Asking contains first matters: map[...] on an unknown member would insert an empty entry
      // for it.
      if (!member.is_string() || !map.contains(member.get<std::string>())) continue;
      for (const auto& type : map[member.get<std::string>()])
        if (std::find(types.begin(), types.end(), type) == types.end()) types.push_back(type);
    }
    map[group] = types;
  }
  return map;
}

bool add_node_types(const NodeTypeMap& node_types, const std::string& name, const std::vector<std::string>& selected,
                    logs::Logger& log) {
  auto found = node_types.find(name);
  // With no known node types there is nothing to compare against, so the user's selection is kept.
  if (found == node_types.end() || found->second.empty()) {
    log.error(fmt::format("Could not find {} in all_node_types_for_systems_and_groups.", name), Json{{"name", name}});
    return true;
  }
  std::set<std::string> chosen(selected.begin(), selected.end());
  if (chosen.contains("login")) return true;
  // Compared as sets, so order and repeats do not count. For a place offering login, compute and
  // gpu, choosing gpu and compute gives false, while compute alone gives true.
  std::set<std::string> all_but_login(found->second.begin(), found->second.end());
  all_but_login.erase("login");
  if (chosen != all_but_login) return true;
  log.warning(fmt::format("Not adding node types string for {} since all node types except 'login' were provided by user.",
                          name),
              Json{{"name", name}});
  return false;
}

}  // namespace vantrel::plugins
