#pragma once
#include <functional>
#include <optional>
#include <string>

#include "platform/json_file.h"

namespace vantrel::logs { class Logger; }
namespace vantrel::host { class SystemsCatalogue; }

namespace vantrel::plugins {

using platform::Json;

// The development system whose commands first source its bashrc.
inline constexpr const char* kDevBoxSystem = "Vantrel-dev-box";

// The bashrc_path of a system's catalogue record ("" when it has none).
using BashrcLookup = std::function<std::string(const std::string& system)>;
BashrcLookup bashrc_lookup(host::SystemsCatalogue& catalogue);

// One application's command after its parameters were put in. `error`
// names what the definition lacks; the other fields are then meaningless.
struct SubstitutedCommand {
  std::string command;
  bool restricted = false;
  std::string error;
  bool ok() const { return error.empty(); }
};

// Position of the first browser entry named `app`, or nothing.
std::optional<size_t> _get_app_index(const Json& applications, const std::string& app);

// The value of the first parameter entry named `param` in that browser
// entry, or nothing (a null value counts as nothing).
std::optional<Json> _get_param_value(const Json& applications, std::optional<size_t> app_index,
                                     const std::string& param);

// Puts the user's values into the command of application `app` (its
// definition entry `app_vals`). Values reach a remote shell, so a value
// that is not a plain word is single-quoted there; the definition's own
// texts (`arg`, a bool's `default`) are inserted as written. Every
// placeholder is replaced in one pass over the template, so a value that
// holds another placeholder stays as the user typed it.
SubstitutedCommand _replace_cmd_values(const Json& applications, const std::string& app, const Json& app_vals,
                                       const Json& restriction_rules);

// The application command records of a standard group, in definition
// order. A definition that lacks what a command needs, or an application
// with both or neither of "port" and "socket", ends the building: the
// error is logged and the records built so far are returned.
Json build_application_commands(const Json& plugins_data, const std::string& system, const std::string& app_group,
                                const Json& applications, const BashrcLookup& bashrc, logs::Logger& log);

// The launch command records of a custom group, built and ended likewise.
Json build_custom_launch_commands(const Json& plugins_data, const std::string& app_group, const Json& applications,
                                  logs::Logger& log);

}  // namespace vantrel::plugins
