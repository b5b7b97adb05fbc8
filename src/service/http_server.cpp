#include "service/http_server.h"

#include <thread>

#include "logs/log_system.h"
#include "service/application.h"
#include "service/http_helpers.h"
#include "service/request_guard.h"
#include "service/routes.h"

namespace vantrel::service {
namespace {

// Stream routes and long launches hold their thread for minutes, so a
// fixed pool would starve; each request gets a thread of its own.
class ThreadPerRequest : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override { std::thread(std::move(fn)).detach(); }
  void shutdown() override {}
};

std::optional<std::string> header(const httplib::Request& req, const char* name) {
  if (!req.has_header(name)) return std::nullopt;
  return req.get_header_value(name);
}

RequestFacts facts_of(const httplib::Request& req) {
  RequestFacts facts;
  facts.method = req.method;
  facts.path = req.path;
  facts.host = req.get_header_value("Host");
  facts.origin = header(req, "Origin");
  facts.sec_fetch_site = header(req, "Sec-Fetch-Site");
  facts.sec_fetch_mode = header(req, "Sec-Fetch-Mode");
  facts.cookie_header = req.get_header_value("Cookie");
  facts.token_header = header(req, kTokenHeader);
  if (req.has_param("token")) facts.token_query = req.get_param_value("token");
  return facts;
}

void install_guard(httplib::Server& server, Application& app) {
  server.set_pre_routing_handler([&app](const httplib::Request& req, httplib::Response& res) {
    if (request_allowed(facts_of(req), app.token, Port::Api)) return httplib::Server::HandlerResponse::Unhandled;
    res.status = 403;
    return httplib::Server::HandlerResponse::Handled;
  });
  // The first request that brings the token in its URL (the tab Vantrel
  // opened) gets it as a cookie, so the page never handles it again.
  server.set_post_routing_handler([&app](const httplib::Request& req, httplib::Response& res) {
    if (req.has_param("token") && app.token.matches(req.get_param_value("token")))
      res.set_header("Set-Cookie", std::string(kTokenCookie) + "=" + app.token.hex() +
                                       "; HttpOnly; SameSite=Strict; Path=/");
  });
}

}  // namespace

std::unique_ptr<httplib::Server> make_http_server(Application& app) {
  auto server = std::make_unique<httplib::Server>();
  server->new_task_queue = [] { return new ThreadPerRequest; };
  install_guard(*server, app);
  server->set_logger([](const httplib::Request& req, const httplib::Response& res) {
    auto level = res.status < 400 ? logs::Level::Info : logs::Level::Warning;
    logs::log_system().foreign("http", level, access_line(req, res));
  });
  server->set_exception_handler([&app](const httplib::Request& req, httplib::Response& res,
                                       std::exception_ptr error) {
    std::string what = "unknown error";
    try {
      if (error) std::rethrow_exception(error);
    } catch (const BadRequest& e) {
      return bad_request(res, e.what());
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    app.logger.exception("Unhandled error in " + req.method + " " + req.path, what);
    res.status = 500;
  });
  register_static_routes(*server, app);
  register_info_routes(*server, app);
  register_status_routes(*server, app);
  register_log_routes(*server, app);
  register_kerberos_routes(*server, app);
  return server;
}

}  // namespace vantrel::service
