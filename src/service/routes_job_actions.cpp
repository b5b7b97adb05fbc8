// Actions on a running job that reach past the browser: stopping one
// plugin's applications, and opening a terminal window on the workstation.
#include <fmt/format.h>

#include "logs/access_log.h"
#include "logs/logger.h"
#include "platform/process.h"
#include "service/application.h"
#include "service/http_helpers.h"
#include "service/request_reader.h"
#include "service/routes.h"

namespace vantrel::service {
namespace {

// The login host the terminal signs in to: the launcher's current one, by
// its address when the built-in host table knows it.
std::string terminal_server(const launcher::SystemLauncher& launcher, const Json& record) {
  const Json dns = record.value("dns", Json::array());
  const int index = launcher.dns_index();
  if (!dns.is_array() || index < 0 || static_cast<size_t>(index) >= dns.size() || !dns[index].is_string()) return "";
  const std::string name = dns[index].get<std::string>();
  return name.empty() ? "" : launcher.resolve(name);
}

void launch_terminal(Application& app, const httplib::Request& req, httplib::Response& res) {
  const Json body = request_json(req);
  for (const char* key : {"hpc", "nodes", "job_id"})
    if (!body.is_object() || !body.contains(key)) return bad_request(res, fmt::format("Missing '{}' POST parameter", key));
  if (!body["nodes"].is_array())
    return bad_request(res, "'nodes' POST parameter must be an array. Even an empty array will do.");
  if (!body["hpc"].is_string()) return bad_request(res, "Could not find the requested HPC " + body["hpc"].dump());
  const std::string hpc = body["hpc"].get<std::string>();
  std::vector<std::string> nodes;
  for (const Json& node : body["nodes"]) {
    if (!node.is_string()) return bad_request(res, "Cannot open terminal: node " + node.dump() + " is not a host name.");
    nodes.push_back(node.get<std::string>());
  }
  const std::string job_id = body["job_id"].is_string() ? body["job_id"].get<std::string>() : body["job_id"].dump();

  const Json record = app.catalogue->get_hpc_by_name(hpc);
  if (!record.is_object() || record.empty()) return bad_request(res, "Could not find the requested HPC \"" + hpc + "\"");
  launcher::SystemLauncher& launcher = app.launcher_for(hpc);
  const std::string server = terminal_server(launcher, record);
  if (server.empty()) return send_json(res, Json("Could not find full domain name for HPC \"" + hpc + "\""), 500);
  const std::string user = launcher.user();
  if (user.empty()) return send_json(res, Json("Username is not set."), 500);
  if (auto error = launcher.launch_terminal(user, server, platform::current_environment(), nodes, job_id,
                                            app.base.path)) {
    launcher.log().exception("Terminal failed to open!", *error, Json{{"system", hpc}, {"job_id", job_id}});
    return bad_request(res, *error);
  }
  res.status = 200;
}

// A missing value or an unknown system fails the request (500), as a
// launcher without a user does ("User not set!", logged).
void stop_plugin(Application& app, const httplib::Request& req, httplib::Response& res) {
  const auto values = query_values(req, {"system", "jobId", "plugin"});
  if (!values) return answer_missing_query(res, app.logger, req);
  const std::string& system = (*values)[0];
  const std::string& job_id = (*values)[1];
  const std::string& plugin = (*values)[2];
  launcher::SystemLauncher* launcher = app.find_launcher(system);
  if (!launcher) {
    app.logger.error("unknown system", Json{{"route", req.path}, {"system", system}});
    res.status = 500;
    return;
  }
  if (auto error = launcher->stop_plugin_and_apps(job_id, plugin, app.deployment.text("NODE_PORT_203_SYSTEM"))) {
    // Answered as any failed route is: logged, 500 without a body.
    app.logger.exception("route failed", *error,
                         Json{{"method", req.method}, {"target", logs::mask_query_values(req.target)}});
    res.status = 500;
    return;
  }
  res.status = 200;
}

}  // namespace

void register_job_action_routes(httplib::Server& server, Application& app) {
  server.Post("/launch-terminal",
              [&app](const httplib::Request& req, httplib::Response& res) { launch_terminal(app, req, res); });
  server.Put("/stop-plugin", [&app](const httplib::Request& req, httplib::Response& res) { stop_plugin(app, req, res); });
}

}  // namespace vantrel::service
