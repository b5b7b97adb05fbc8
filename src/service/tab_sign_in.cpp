/*
 * Signs a browser tab in by trading a one-time code for the API token. new_tab_link issues the
 * code and puts it in a redirect page; the code then comes back to /sign-in, where redeem_code
 * exchanges it for the token. Both sides share app.sign_in_codes, and the routes keep a reference
 * to app, so app must outlive the server.
 */
#include "service/tab_sign_in.h"

#include <fmt/format.h>

#include <random>

#include "host/redirect_file.h"
#include "logs/logger.h"
#include "service/application.h"
#include "service/http_helpers.h"
#include "service/http_server.h"
#include "service/request_guard.h"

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

void clear_old_token_cookie(const httplib::Request& req, httplib::Response& res) {
  if (!cookie_value(req.get_header_value("Cookie"), kTokenCookie)) return;
  // A browser replaces a cookie only when its name and path match, so Path=/ matters here as much
  // as the name; Max-Age=0 then expires it.
  res.set_header("Set-Cookie", fmt::format("{}=; Max-Age=0; HttpOnly; SameSite=Strict; Path=/", kTokenCookie));
}

namespace {

constexpr const char* kSpentCode =
    "This sign-in link was used already or is more than a minute old. Start Vantrel again (or run it again while "
    "it runs) for a new link.";

void redeem_code(Application& app, const httplib::Request& req, httplib::Response& res) {
  // Set before the branches, since the answer may carry the token.
  res.set_header("Cache-Control", "no-store");
  // Parsed without exceptions: broken JSON, a body that is no object and a code that is no string,
  // such as {"code": 5}, end in the same 403 and never reach redeem.
  const Json body = Json::parse(req.body, nullptr, false);
  const Json code = body.is_object() ? body.value("code", Json()) : Json();
  if (!code.is_string() || !app.sign_in_codes.redeem(code.get<std::string>()))
    return send_json(res, Json(kSpentCode), 403);
  app.logger.info("a tab signed in with its link");
  send_json(res, Json{{"token", app.token.hex()}});
}

}  // namespace

void register_tab_sign_in_routes(httplib::Server& server, Application& app) {
  server.Post("/sign-in-link", [&app](const httplib::Request&, httplib::Response& res) {
    res.set_content(Json{{"results", new_tab_link(app)}}.dump(), "application/json");
  });
  server.Post("/sign-in", [&app](const httplib::Request& req, httplib::Response& res) { redeem_code(app, req, res); });
}

}  // namespace vantrel::service
