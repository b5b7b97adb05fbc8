#include "service/tab_sign_in.h"

#include <fmt/format.h>

#include <random>

#include "host/redirect_file.h"
#include "service/application.h"
#include "service/http_server.h"

namespace vantrel::service {

std::string new_tab_link(Application& app) {
  std::random_device seed;
  std::uniform_int_distribution<long> session(0, 100000000);
  const std::string code = app.sign_in_codes.issue();
  const std::string target =
      fmt::format("http://127.0.0.1:{}/ui/index.html?session={}&code={}", kApiPort, session(seed), code);
  // The page stays after use: opened again, it leads to a UI that tells
  // the user the link is spent. Pages go at the next start.
  return host::file_url(host::write_redirect_file(app.paths.USER_DIR, target));
}

std::string open_link_advice(const std::string& link) {
  return "Open this link in a browser on this machine to use Vantrel (it signs you in once, within a "
         "minute; start Vantrel again for a new link): " + link;
}

void sign_in_with_code(Application& app, const httplib::Request& req, httplib::Response& res) {
  if (!req.has_param("code") || !app.sign_in_codes.redeem(req.get_param_value("code"))) return;
  res.set_header("Set-Cookie",
                 fmt::format("{}={}; HttpOnly; SameSite=Strict; Path=/", kTokenCookie, app.token.hex()));
}

void register_tab_sign_in_routes(httplib::Server& server, Application& app) {
  server.Post("/sign-in-link", [&app](const httplib::Request&, httplib::Response& res) {
    res.set_content(Json{{"results", new_tab_link(app)}}.dump(), "application/json");
  });
}

}  // namespace vantrel::service
