// Whether a plugin may join a running job.
#include <fmt/format.h>

#include <algorithm>

#include "launcher/launch_steps.h"

namespace vantrel::launcher {
namespace {

using platform::text_of;

}  // namespace

// Returns the refusal text for adding a plugin to a running job, or an empty string when it may
// join. The job's cached record is checked first for the same plugin, then for applications not
// marked stopped whose remote ports the plugin's own applications ask for. A plugin match ends the
// check at once, while port clashes are gathered into one message.
std::string LaunchSteps::resolve_add_plugin_policy(const std::string& job_id, const Json& plugin_def,
                                                      const std::string& plugin) {
  const Json record = d_.channel.retrieve_job_info_from_cache_file(job_id);
  const std::string title = text_of(plugin_def.value("title", Json("")));
  for (const Json& running : record.value("plugins", Json::array()))
    if (text_of(running) == plugin)
      return fmt::format("Plugin '{}' is already running. Cannot have duplicate plugins on same compute node", title);
  std::vector<std::string> held;
  for (const Json& app : record.value("apps", Json::array()))
    if (app.is_object() && app.value("stopped", false) != true) held.push_back(text_of(app.value("remote_port", Json(""))));
  std::string conflicts;
  const Json applications = plugin_def.value("applications", Json::object());
  for (auto& [name, app] : applications.items()) {
    if (!app.is_object() || !app.contains("port")) continue;
    const std::string port = text_of(app["port"]);
    // With 8080 and 8888 both held, the text grows from "8080" to "8080, 8888".
    if (std::find(held.begin(), held.end(), port) != held.end()) conflicts += (conflicts.empty() ? "" : ", ") + port;
  }
  if (conflicts.empty()) return "";
  return fmt::format("Cannot launch {} because port(s) {} are already in use on remote system.", title, conflicts);
}

}  // namespace vantrel::launcher
