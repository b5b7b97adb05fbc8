// The reachability of the Kerberos systems.
#include "service/application.h"
#include "service/http_helpers.h"
#include "service/routes.h"
#include "service/system_status.h"

namespace vantrel::service {

void register_status_routes(httplib::Server& server, Application& app) {
  server.Get("/get-system-status", [&app](const httplib::Request&, httplib::Response& res) {
    send_json(res, Json{{"results", app.state.SYSTEM_STATUS.snapshot()}});
  });
  // Only the exact text "true" forces a refresh; a missing force parameter reads as empty text and
  // asks for an unforced one. The reply has no statuses in it: /get-system-status gives those.
  server.Get("/refresh-system-status", [&app](const httplib::Request& req, httplib::Response& res) {
    refresh_system_status(app, req.get_param_value("force") == "true");
    res.status = 200;
  });
}

}  // namespace vantrel::service
