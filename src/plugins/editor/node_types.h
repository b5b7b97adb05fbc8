#pragma once
#include <map>
#include <string>
#include <vector>

#include "platform/json_file.h"

namespace vantrel::logs { class Logger; }

namespace vantrel::plugins {

using platform::Json;

// System or group name -> the node types it offers.
using NodeTypeMap = std::map<std::string, std::vector<std::string>>;

// For each system, the node-type keys of its record (among `node_type_names`)
// whose value is a whole number above 0; for each group, the distinct union
// of its systems' node types. A group named like a system is skipped with a
// critical log line.
NodeTypeMap node_types_for_systems_and_groups(const Json& systems, const Json& groups,
                                              const std::vector<std::string>& node_type_names, logs::Logger& log);

// Whether "available-on" should carry the selected node types: not when
// they are exactly all of the place's node types but "login" and "login"
// was not chosen (the bare name already means that).
bool add_node_types(const NodeTypeMap& node_types, const std::string& name, const std::vector<std::string>& selected,
                    logs::Logger& log);

}  // namespace vantrel::plugins
