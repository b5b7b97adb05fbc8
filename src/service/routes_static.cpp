// "/" (the cloud sign-in's hand-back), the start of that sign-in, and the
// static UI files.
#include <fmt/format.h>

#include <set>

#include "logs/logger.h"
#include "platform/files.h"
#include "platform/text.h"
#include "service/application.h"
#include "service/http_helpers.h"
#include "service/routes.h"
#include "service/static_files.h"
#include "service/tab_sign_in.h"

namespace vantrel::service {
namespace {

namespace fs = std::filesystem;

// Names the single-page UI routes itself; a reload of one starts the UI.
const std::set<std::string> kClientRoutes = {"home",  "jobs",        "settings",     "logs",
                                             "about", "show-queues", "file-manager", "plugin-editor"};

void serve_file(httplib::Response& res, StaticFiles& files, const std::string& relative) {
  auto file = files.find(relative);
  if (!file) {
    res.status = 404;
    return;
  }
  res.set_content(*file->bytes, file->content_type);
}

// The gateway's token is written only for a sign-in that the page started
// (see GatewayHandBack); any other hand-back writes nothing.
void redirect_ui(Application& app, const httplib::Request& req, httplib::Response& res) {
  std::string jwt = req.get_param_value("jwt");
  if (!jwt.empty()) {
    if (!app.gateway_hand_back.take()) {
      app.logger.warning("a gateway token was handed back without a sign-in started from the page; not kept");
      return bad_request(res, "No gateway sign-in was started from Vantrel's page in the last 10 minutes: start it "
                              "again from Settings.");
    }
    platform::write_file_or_throw(app.paths.DATA_DIR / ".tessary-jwt", jwt, 0600);
  }
  res.set_redirect("/ui/index.html", 302);
}

}  // namespace

void register_static_routes(httplib::Server& server, Application& app) {
  // Shared by the route handlers for the server's lifetime.
  auto ui = std::make_shared<StaticFiles>(app.base.path / "ui");
  auto assets = std::make_shared<StaticFiles>(app.base.path / "ui" / "assets");
  server.Get("/", [&app](const httplib::Request& req, httplib::Response& res) {
    redirect_ui(app, req, res);
  });
  server.Post("/gateway-sign-in", [&app](const httplib::Request&, httplib::Response& res) {
    app.gateway_hand_back.expect();
    send_json(res, Json{{"results", ""}});
  });
  server.Get(R"(/ui/assets/(.+))", [assets](const httplib::Request& req, httplib::Response& res) {
    serve_file(res, *assets, req.matches[1]);
  });
  server.Get(R"(/ui/(.+))", [ui](const httplib::Request& req, httplib::Response& res) {
    std::string name = req.matches[1];
    serve_file(res, *ui, kClientRoutes.count(name) ? "index.html" : name);
    if (res.status != 404) clear_old_token_cookie(req, res);
  });
}

}  // namespace vantrel::service
