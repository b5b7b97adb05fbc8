// What the UI shows about the program and the workstation.
#include "host/user_settings.h"
#include "host/utilities.h"
#include "platform/os_facts.h"
#include "service/application.h"
#include "service/http_helpers.h"
#include "service/routes.h"

namespace vantrel::service {

// Registers three GET routes that each answer with a JSON object holding the value under
// "results". The handlers capture the application by reference and gather their values when a
// request arrives, so it must outlive the server's use of them.
void register_info_routes(httplib::Server& server, Application& app) {
  server.Get("/platform", [&app](const httplib::Request&, httplib::Response& res) {
    send_json(res, Json{{"results", platform::platform_name(app.platform)}});
  });
  server.Get("/get-version", [&app](const httplib::Request&, httplib::Response& res) {
    send_json(res, Json{{"results", host::version(app.base.path, app.logger)}});
  });
  server.Get("/get-user-info", [&app](const httplib::Request&, httplib::Response& res) {
    // The version comes from the same call that /get-version makes; change both together, or the
    // two routes may disagree.
    Json info = host::user_info(host::version(app.base.path, app.logger),
                                app.kerberos_kit->kerberos_username(), app.platform,
                                platform::read_os_facts(), host::dont_upgrade_from_environment());
    send_json(res, Json{{"results", info}});
  });
}

}  // namespace vantrel::service
