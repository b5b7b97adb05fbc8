#pragma once
// The catalogue entry of a system the user adds: what they asked for and
// what the probe found, in the form every other part of Vantrel reads.
#include <optional>
#include <string>

#include "onboard/detected_system.h"
#include "onboard/plain_names.h"
#include "platform/json_file.h"

namespace vantrel::onboard {

using platform::Json;

// What the user asks for. `host` is a name of their ssh configuration or
// a host name or address; `key_file` is "" for their agent and
// configuration.
struct AddRequest {
  std::string name;
  std::string host;
  std::string user;
  std::string key_file;
};

// Reads {"name", "host", "user", "key_file"?}; a "user@host" in "host"
// gives the user when "user" is absent. The error says which field is
// wrong and why; nothing is checked against the network.
struct ParsedRequest {
  AddRequest request;
  std::string error;
};
ParsedRequest read_add_request(const Json& body);

// Where Vantrel's own site tools live on a cluster, below the remote home.
std::string site_tools_folder(const std::string& remote_home, const std::string& version);

// The name of an added system's queue set in the catalogue: apart from the
// site's own sets, whatever the system is called.
std::string added_queue_set_name(const std::string& system_name);

// The system record (its "queues" the reference to its own set) and the
// queue set it refers to.
struct SystemEntry {
  Json record;
  Json queue_set;
};
SystemEntry system_entry(const AddRequest& request, const DetectedSystem& detected,
                         const std::string& projects_home, const std::string& version);

}  // namespace vantrel::onboard
