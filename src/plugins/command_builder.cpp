// Turning a plugin definition and the user's parameter values into the
// commands the launch engine runs.
#include "plugins/command_builder.h"

#include <fmt/format.h>

#include <map>

#include "logs/logger.h"
#include "platform/shell_words.h"

namespace vantrel::plugins {
namespace {

bool is_name_start(char c) { return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }
// '~' and '$' are left out because is_plain_shell_word accepts them only by position or as part of
// a whole reference.
bool is_plain_char(char c) {
  return is_name_char(c) || std::string_view("./:=@%+,-").find(c) != std::string_view::npos;
}

// The length of a "$NAME" or "${NAME}" reference at `at`, or 0.
size_t variable_reference_length(std::string_view text, size_t at) {
  // A '$' that ends the text has no name after it and is no reference.
  if (at + 1 >= text.size()) return 0;
  if (text[at + 1] == '{') {
    size_t end = at + 2;
    if (end >= text.size() || !is_name_start(text[end])) return 0;
    while (end < text.size() && is_name_char(text[end])) ++end;
    // Only a bare name may stand between the braces: "${HOME}" gives 7, while "${HOME" and
    // "${HOME:-x}" give 0.
    return end < text.size() && text[end] == '}' ? end + 1 - at : 0;
  }
  if (!is_name_start(text[at + 1])) return 0;
  size_t end = at + 1;
  while (end < text.size() && is_name_char(text[end])) ++end;
  // The length stops at the first character outside the name: "$WORKDIR/run" gives 8, and the
  // caller goes on at the '/'.
  return end - at;
}

// A word the remote shell takes as it is: no quotes, blanks, command
// substitution, globs or operators. A leading "~" and variable references
// ($WORKDIR/run) keep working, as users of a site expect; neither can run
// anything.
bool is_plain_shell_word(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    // The shell expands '~' to a home directory only at the start of a word, so "a~b" is not plain
    // and gets quoted.
    if (i == 0 && text[i] == '~') {
      ++i;
    } else if (text[i] == '$') {
      size_t length = variable_reference_length(text, i);
      // A '$' that starts no variable reference, as in "$(id)" or "$1", makes the whole value
      // quoted.
      if (length == 0) return false;
      i += length;
    } else if (is_plain_char(text[i])) {
      ++i;
    } else {
      return false;
    }
  }
  return true;
}

std::string quoted_value(const std::string& value) {
  return is_plain_shell_word(value) ? value : platform::shell_quote(value);
}

// The browser sends texts; other JSON values count by their JSON text.
std::string value_text(const Json& value) {
  // The replace handler swaps invalid UTF-8 for a substitute character, where the default one
  // would throw. A number 4 becomes "4", a boolean true becomes "true".
  return value.is_string() ? value.get<std::string>() : value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Treats null, "", 0 and false like a missing key, so a definition may carry an unused "port": 0
// beside a real "socket".
bool is_set(const Json& entry, const char* key) {
  if (!entry.contains(key)) return false;
  const Json& value = entry[key];
  return !(value.is_null() || (value.is_string() && value.get<std::string>().empty()) ||
           (value.is_number() && value == 0) || (value.is_boolean() && !value.get<bool>()));
}

// The two texts part when quoting is needed: for the value "a b", `text` holds the single-quoted
// form and `logical` stays "a b", so a rule can be written without shell quoting.
struct Replacement {
  std::string text;     // as inserted into the command
  std::string logical;  // before quoting: what a restriction rule compares
};

Replacement replacement_for(const Json& param_entry, const std::optional<Json>& user_value) {
  // With no value or an empty one both texts are empty, so the placeholder vanishes from the
  // command and its `arg` is left out too.
  if (!user_value) return {};
  const std::string value = value_text(*user_value);
  if (value.empty()) return {};
  if (param_entry.is_object() && param_entry.contains("arg")) {
    const std::string arg = value_text(param_entry["arg"]);
    // The rule text includes the `arg`: with arg "-n" and value "4", `logical` is "-n 4", so a
    // rule value of plain "4" would not match. This branch comes first, so an entry with `arg`
    // never reaches the bool case.
    return {arg + " " + quoted_value(value), arg + " " + value};
  }
  // Both the text "true" and the JSON boolean true arrive here as "true". The flag's `default` is
  // what goes into the command, not the word itself.
  if (param_entry.is_object() && param_entry.value("type", Json("")) == "bool" && value == "true") {
    std::string text = param_entry.contains("default") ? value_text(param_entry["default"]) : "";
    return {text, text};
  }
  return {quoted_value(value), value};
}

// Replaces every "${name}" of a known parameter in one pass; inserted text
// is never scanned again, and unknown placeholders stay as written.
std::string fill_placeholders(const std::string& command, const std::map<std::string, std::string>& values) {
  std::string out;
  size_t at = 0;
  while (at < command.size()) {
    size_t start = command.find("${", at);
    if (start == std::string::npos) break;
    out.append(command, at, start - at);
    size_t end = command.find('}', start + 2);
    if (end != std::string::npos) {
      auto found = values.find(command.substr(start + 2, end - start - 2));
      if (found != values.end()) {
        out += found->second;
        at = end + 1;
        continue;
      }
    }
    // Only the '$' is copied, and the search resumes at the '{', so a known placeholder inside an
    // unknown one is still found: with n = 4, "${x${n}}" becomes "${x4}".
    out += "$";
    at = start + 1;
  }
  // Copies what follows the last placeholder, or the whole command when there was none.
  out.append(command, at, std::string::npos);
  return out;
}

std::string restriction_error(const Json& rules) {
  if (!rules.is_object()) return "its 'restricted' rule is not an object";
  // An empty object means no restriction; group_restriction returns one when the group has no
  // rule.
  if (rules.empty()) return "";
  if (!rules.contains("param") || !rules.contains("value")) return "its 'restricted' rule needs 'param' and 'value'";
  return "";
}

// The group's applications, or the reason it cannot give them.
const Json* group_applications(const Json& plugins_data, const std::string& app_group, std::string& error) {
  if (!plugins_data.is_object() || !plugins_data.contains(app_group)) {
    error = "it does not exist within plugins data structure";
    return nullptr;
  }
  const Json& definition = plugins_data[app_group];
  if (!definition.is_object() || !definition.contains("applications") || !definition["applications"].is_object()) {
    error = "it has no 'applications'";
    return nullptr;
  }
  // Points into `plugins_data`, which must stay alive and unchanged while the caller uses the
  // result.
  return &definition["applications"];
}

Json group_restriction(const Json& plugins_data, const std::string& app_group) {
  // Call only after group_applications succeeded: operator[] on a const object requires the key to
  // be present.
  const Json& definition = plugins_data[app_group];
  return definition.contains("restricted") ? definition["restricted"] : Json::object();
}

void log_build_error(logs::Logger& log, const std::string& app_group, const std::string& reason) {
  log.error(fmt::format("Unable to build application commands for plugin '{}': {}", app_group, reason),
            Json{{"plugin", app_group}, {"reason", reason}});
}

// The port-or-socket question of a standard application; "" when sound.
std::string endpoint_error(const std::string& app, const Json& entry) {
  bool port = is_set(entry, "port");
  bool socket = is_set(entry, "socket");
  if (port && socket) return "Cannot provide values for both 'port' and 'socket' in plugin file!";
  // Nothing would tell the launcher where to tunnel to.
  if (!port && !socket) return fmt::format("application '{}' provides neither 'port' nor 'socket'", app);
  return "";
}

Json application_command_record(const std::string& app, const std::string& app_group, const Json& entry,
                                const SubstitutedCommand& substituted, const std::string& command) {
  // endpoint_error has already ensured that exactly one of the two is set, so `is_socket` tells
  // the reader of the record how to take `remote_port`.
  bool socket = is_set(entry, "socket");
  return Json{{"name", app},
              {"app_group", app_group},
              {"remote_port", socket ? entry["socket"] : entry.value("port", Json(nullptr))},
              {"command", command},
              {"stop", entry.contains("stop") ? entry["stop"] : Json(nullptr)},
              {"path", entry.contains("path") ? entry["path"] : Json(nullptr)},
              {"restricted", substituted.restricted},
              {"ssl", entry.contains("ssl") && entry["ssl"] == true},
              {"is_socket", socket}};
}

}  // namespace

std::optional<size_t> _get_app_index(const Json& applications, const std::string& app) {
  if (!applications.is_array()) return std::nullopt;
  for (size_t i = 0; i < applications.size(); ++i) {
    const Json& entry = applications[i];
    // The first match wins, so later entries of the same name are ignored.
    if (entry.is_object() && entry.contains("name") && entry["name"] == app) return i;
  }
  return std::nullopt;
}

std::optional<Json> _get_param_value(const Json& applications, std::optional<size_t> app_index,
                                     const std::string& param) {
  // Checks the index here, so the result of _get_app_index can be passed on untested, even when it
  // found nothing.
  if (!app_index || !applications.is_array() || *app_index >= applications.size()) return std::nullopt;
  const Json& entry = applications[*app_index];
  if (!entry.is_object() || !entry.contains("params") || !entry["params"].is_array()) return std::nullopt;
  for (const Json& p : entry["params"]) {
    if (!p.is_object() || !p.contains("name") || p["name"] != param) continue;
    // The first parameter with this name decides: a missing or null value ends the search, and a
    // later duplicate is not consulted.
    if (!p.contains("value") || p["value"].is_null()) return std::nullopt;
    return p["value"];
  }
  return std::nullopt;
}

SubstitutedCommand _replace_cmd_values(const Json& applications, const std::string& app, const Json& app_vals,
                                       const Json& restriction_rules) {
  // Validates the definition first, then computes one replacement per defined parameter, and fills
  // the template last. Returning early leaves `command` empty and `error` set.
  SubstitutedCommand result;
  if (!app_vals.is_object() || !app_vals.contains("command") || app_vals["command"].is_null()) {
    result.error = fmt::format("application '{}' has no 'command'", app);
    return result;
  }
  if (!app_vals.contains("params") || !app_vals["params"].is_object()) {
    result.error = fmt::format("application '{}' has no 'params'", app);
    return result;
  }
  result.error = restriction_error(restriction_rules);
  if (!result.ok()) return result;

  const auto app_index = _get_app_index(applications, app);
  std::map<std::string, std::string> values;
  for (auto& [param, param_entry] : app_vals["params"].items()) {
    Replacement replacement = replacement_for(param_entry, _get_param_value(applications, app_index, param));
    // Runs for unset parameters too, whose `logical` is "", so a rule with value "" marks the
    // command restricted when the user leaves that parameter out. The comparison is with a string:
    // a rule value of the number 4 does not match "4".
    if (!restriction_rules.empty() && restriction_rules["param"] == param &&
        restriction_rules["value"] == replacement.logical)
      result.restricted = true;
    // An unset parameter is stored with empty text, because a name absent from the map would leave
    // its "${name}" in the command.
    values.emplace(param, std::move(replacement.text));
  }
  result.command = fill_placeholders(value_text(app_vals["command"]), values);
  return result;
}

Json build_application_commands(const Json& plugins_data, const std::string& system, const std::string& app_group,
                                const Json& applications, const BashrcLookup& bashrc, logs::Logger& log) {
  Json records = Json::array();
  std::string error;
  const Json* apps = group_applications(plugins_data, app_group, error);
  if (!apps) {
    log_build_error(log, app_group, error);
    return records;
  }
  const Json rules = group_restriction(plugins_data, app_group);
  for (auto& [app, entry] : apps->items()) {
    SubstitutedCommand substituted = _replace_cmd_values(applications, app, entry, rules);
    // The endpoint is checked only after a sound substitution, so the log names the first problem
    // found.
    error = substituted.ok() ? endpoint_error(app, entry) : substituted.error;
    if (!error.empty()) {
      log_build_error(log, app_group, error);
      return records;
    }
    std::string command = substituted.command;
    // Prefixes the command after substitution, so the path is neither quoted nor searched for
    // placeholders. Calling an empty std::function would throw, hence the test of `bashrc`.
    if (system == kDevBoxSystem) command = ". " + (bashrc ? bashrc(system) : "") + " ; " + command;
    records.push_back(application_command_record(app, app_group, entry, substituted, command));
  }
  return records;
}

Json build_custom_launch_commands(const Json& plugins_data, const std::string& app_group, const Json& applications,
                                  logs::Logger& log) {
  Json records = Json::array();
  std::string error;
  const Json* apps = group_applications(plugins_data, app_group, error);
  if (!apps) {
    log_build_error(log, app_group, error);
    return records;
  }
  const Json rules = group_restriction(plugins_data, app_group);
  for (auto& [app, entry] : apps->items()) {
    SubstitutedCommand substituted = _replace_cmd_values(applications, app, entry, rules);
    // Tested only when the substitution succeeded, so an earlier error is not overwritten. A
    // custom group needs `remote_apps` where a standard one needs a port or socket.
    if (substituted.ok() && (!entry.contains("remote_apps") || !entry["remote_apps"].is_object()))
      substituted.error = fmt::format("application '{}' has no 'remote_apps'", app);
    if (!substituted.ok()) {
      log_build_error(log, app_group, substituted.error);
      return records;
    }
    // `remote_apps` is passed on as the definition has it: placeholders inside it are not filled.
    records.push_back(Json{{"name", app},
                           {"app_group", app_group},
                           {"command", substituted.command},
                           {"restricted", substituted.restricted},
                           {"remote_apps", entry["remote_apps"]}});
  }
  return records;
}

}  // namespace vantrel::plugins
