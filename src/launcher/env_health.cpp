/*
 * Compares what was logged about the remote environment with what a launch expects and lists each
 * difference as an issue. environment_issues runs all its checks rather than stopping at the
 * first, so one call can report several problems; a missing field reads as null through member.
 */
#include "launcher/env_health.h"

#include <fmt/format.h>

#include <filesystem>

#include "launcher/json_fields.h"

namespace vantrel::launcher {
namespace {

using platform::Json;

std::string text_or_dump(const Json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

// Returns a reference into `object`, which must therefore outlive the result; a missing key or a
// non-object gives the shared null.
const Json& member(const Json& object, const char* key) {
  static const Json none;
  if (!object.is_object()) return none;
  auto it = object.find(key);
  return it != object.end() ? *it : none;
}

// Non-empty text counts as true, even "false"; 0, null, "" and empty arrays or objects count as
// false.
bool truthy(const Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0;
  if (value.is_string()) return !value.get<std::string>().empty();
  return !value.is_null() && !value.empty();
}

bool port_in_use(const Json& app, const Json& ports) {
  if (!app.is_object() || truthy(member(app, "stopped")) || truthy(member(app, "is_socket"))) return false;
  if (!ports.is_array()) return false;
  // Both sides become text, so the number 8080 matches the string "8080".
  const std::string remote_port = text_or_dump(member(app, "remote_port"));
  for (const Json& port : ports)
    if (text_or_dump(port) == remote_port) return true;
  return false;
}

}  // namespace

std::string normalised_path(const std::string& path) {
  // For example, /apps/x/../y/ becomes /apps/y, while the size test keeps a lone / as it is.
  std::string text = std::filesystem::path(path).lexically_normal().generic_string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text.empty() ? "." : text;
}

std::vector<EnvIssue> environment_issues(const Json& log_data, const std::string& projects_home, const Json& app) {
  std::vector<EnvIssue> issues;
  const Json& env = member(log_data, "EnvVars");
  // Both homes are normalised before the comparison, so a trailing slash alone raises no issue; an
  // empty one becomes ".".
  const std::string remote_home = normalised_path(string_at(env, "PROJECTS_HOME"));
  const std::string catalogue_home = normalised_path(projects_home);
  if (remote_home != catalogue_home)
    issues.push_back({"EnvVars", fmt::format("PROJECTS_HOME definition issue: {} (remote) != {} (systems.json)",
                                             remote_home, catalogue_home)});
  if (string_at(env, "WORKDIR").empty()) issues.push_back({"EnvVars", "WORKDIR not defined"});
  if (string_at(env, "BC_HOST").empty()) issues.push_back({"EnvVars", "BC_HOST not defined"});
  if (port_in_use(app, member(log_data, "PortsInUse")))
    issues.push_back({"PORT", fmt::format("{}'s remote port {} is already in use", string_at(app, "name"),
                                          text_or_dump(member(app, "remote_port")))});
  return issues;
}

}  // namespace vantrel::launcher
