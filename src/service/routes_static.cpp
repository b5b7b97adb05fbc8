// "/" (the cloud sign-in's hand-back) and the static UI files.
#include <fmt/format.h>

#include <set>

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

void redirect_ui(Application& app, const httplib::Request& req, httplib::Response& res) {
  std::string jwt = req.get_param_value("jwt");
  if (!jwt.empty())
    platform::write_file_or_throw(app.paths.DATA_DIR / ".tessary-jwt", jwt, 0600);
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
  server.Get(R"(/ui/assets/(.+))", [assets](const httplib::Request& req, httplib::Response& res) {
    serve_file(res, *assets, req.matches[1]);
  });
  server.Get(R"(/ui/(.+))", [ui, &app](const httplib::Request& req, httplib::Response& res) {
    std::string name = req.matches[1];
    serve_file(res, *ui, kClientRoutes.count(name) ? "index.html" : name);
    // The tab opened through a sign-in link lands here with its code.
    if (res.status != 404) sign_in_with_code(app, req, res);
  });
}

}  // namespace vantrel::service
