// The systems the user adds from their own ssh set-up: the hosts of their
// ssh configuration, adding, probing again and removing.
#include "onboard/ssh_config_hosts.h"
#include "platform/os_facts.h"
#include "service/added_systems_service.h"
#include "service/application.h"
#include "service/http_helpers.h"
#include "service/request_reader.h"
#include "service/routes.h"

namespace vantrel::service {

namespace {

// Status 200 sends the result under "results"; any other status sends the error as the bare JSON
// body with that status. A caller therefore has to look at the status before it looks for
// "results".
void answer(httplib::Response& res, const SystemChange& change) {
  if (change.status == 200) send_json(res, Json{{"results", change.result}});
  else send_json(res, Json(change.error), change.status);
}

void ssh_config_hosts(Application& app, httplib::Response& res) {
  const std::filesystem::path ssh_dir = app.paths.HOME / ".ssh";
  // Made an array from the start because a default Json is null: with no hosts found the reply
  // would otherwise carry null where the page gets [].
  Json hosts = Json::array();
  for (const auto& host : onboard::ssh_config_hosts(ssh_dir / "config", ssh_dir)) hosts.push_back(host);
  send_json(res, Json{{"results", {{"hosts", hosts}, {"config", (ssh_dir / "config").string()}}}});
}

}  // namespace

void register_system_routes(httplib::Server& server, Application& app) {
  server.Get("/ssh-config-hosts", [&app](const httplib::Request&, httplib::Response& res) { ssh_config_hosts(app, res); });
  // The three changes below share one path: the request's JSON goes to the service function, and
  // answer() turns the returned SystemChange into the reply.
  server.Post("/add-system", [&app](const httplib::Request& req, httplib::Response& res) {
    answer(res, add_system(app, request_json(req)));
  });
  server.Post("/edit-system", [&app](const httplib::Request& req, httplib::Response& res) {
    answer(res, edit_system(app, request_json(req)));
  });
  server.Post("/remove-system", [&app](const httplib::Request& req, httplib::Response& res) {
    answer(res, remove_system(app, request_json(req)));
  });
}

}  // namespace vantrel::service
