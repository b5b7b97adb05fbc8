// The systems catalogue as the command builder asks it for a bashrc.
#include "host/systems_catalogue.h"
#include "plugins/command_builder.h"

namespace vantrel::plugins {

BashrcLookup bashrc_lookup(host::SystemsCatalogue& catalogue) {
  return [&catalogue](const std::string& system) {
    Json record = catalogue.get_hpc_by_name(system);
    return record.contains("bashrc_path") && record["bashrc_path"].is_string()
               ? record["bashrc_path"].get<std::string>()
               : std::string();
  };
}

}  // namespace vantrel::plugins
