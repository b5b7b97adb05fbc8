#include "service/http_server.h"

#include <fmt/format.h>

#include "logs/access_log.h"
#include "logs/log_system.h"
#include "platform/text.h"
#include "service/application.h"
#include "service/body_limits.h"
#include "service/connection_gate.h"
#include "service/http_connection.h"
#include "service/http_helpers.h"
#include "service/request_guard.h"
#include "service/routes.h"
#include "service/tab_sign_in.h"

namespace vantrel::service {
namespace {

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
  facts.token_header = header(req, kTokenHeader);
  return facts;
}

// Runs before the body is read: an oversized body is refused unread, and
// the connection closes, since the unread bytes would follow as the next
// request. A body whose head gives no length (chunked, as the library
// reads it, or until the client closes) is counted as it is read instead.
bool refuse_oversized_body(const httplib::Request& req, httplib::Response& res) {
  const bool chunked = platform::to_lower(req.get_header_value("Transfer-Encoding")) == "chunked";
  if (chunked || !req.has_header("Content-Length")) {
    count_current_body(req.method, req.path, chunked);
    return false;
  }
  std::optional<uint64_t> length;
  if (req.has_header("Content-Length")) length = req.get_header_value<uint64_t>("Content-Length");
  auto refusal = body_too_large(req.method, req.path, length);
  if (!refusal) return false;
  close_current_connection_after_answer();
  send_json(res, Json(*refusal), 413);
  res.set_header("Connection", "close");
  return true;
}

// A request that shows the token lifts its connection's short time limits;
// a refused one ends its connection, so a stranger gets one answer per
// connection and holds no thread for long.
void install_guard(httplib::Server& server, Application& app) {
  server.set_pre_routing_handler([&app](const httplib::Request& req, httplib::Response& res) {
    RequestFacts facts = facts_of(req);
    if (request_allowed(facts, app.token, Port::Api)) {
      if (carries_token(facts, app.token)) trust_current_request();
      if (refuse_oversized_body(req, res)) return httplib::Server::HandlerResponse::Handled;
      return httplib::Server::HandlerResponse::Unhandled;
    }
    close_current_connection_after_answer();
    res.set_header("Connection", "close");
    res.status = 403;
    return httplib::Server::HandlerResponse::Handled;
  });
}

void install_access_log(httplib::Server& server) {
  auto access_log = std::make_shared<logs::AccessLog>(logs::log_system());
  server.set_logger([access_log](const httplib::Request& req, const httplib::Response& res) {
    const int answered = current_connection_answered_status();
    access_log->record({req.remote_addr.empty() ? "127.0.0.1" : req.remote_addr, req.method,
                        req.target, req.version, answered != 0 ? answered : res.status});
  });
}

}  // namespace

// A JSON parser's message quotes the text it read last, which for a request
// body can be a password: say where the body went wrong, not what it held.
std::string route_error_text(std::exception_ptr error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const nlohmann::json::parse_error& e) {
    return fmt::format("the request body is not valid JSON (at byte {})", e.byte);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "unknown error";
}

std::unique_ptr<ApiServer> make_http_server(Application& app) {
  auto server = std::make_unique<ApiServer>();
  install_guard(*server, app);
  // A browser keeps its connections; the library's default closes one
  // after five requests, and a new connection costs a new thread here.
  server->set_keep_alive_max_count(1000);
  // No route reads more; each route's own smaller limit is checked before
  // its body is read (body_limits.h).
  server->set_payload_max_length(kMaxRequestBody);
  install_access_log(*server);
  server->set_exception_handler([&app](const httplib::Request& req, httplib::Response& res,
                                       std::exception_ptr error) {
    try {
      if (error) std::rethrow_exception(error);
    } catch (const BadRequest& e) {
      return bad_request(res, e.what());
    } catch (...) {
    }
    app.logger.exception("route failed", route_error_text(error),
                         Json{{"method", req.method}, {"target", logs::mask_query_values(req.target)}});
    res.status = 500;
  });
  register_static_routes(*server, app);
  register_info_routes(*server, app);
  register_status_routes(*server, app);
  register_log_routes(*server, app);
  register_kerberos_routes(*server, app);
  register_job_routes(*server, app);
  register_job_action_routes(*server, app);
  register_plugin_routes(*server, app);
  register_plugin_editor_routes(*server, app);
  register_smartq_routes(*server, app);
  register_file_manager_routes(*server, app);
  register_report_and_key_routes(*server, app);
  register_settings_routes(*server, app);
  register_user_kit_routes(*server, app);
  register_pki_routes(*server, app);
  register_system_routes(*server, app);
  register_tab_sign_in_routes(*server, app);
  return server;
}

void run_api_server(ApiServer& server, const std::vector<int>& listen_fds, logs::Logger& log) {
  server.serving_on(listen_fds.front());
  GateLimits limits;
  limits.max_serving = kApiConnections;
  ConnectionGate gate(
      listen_fds, std::to_string(kApiPort), limits,
      [&server](int fd, std::string head, std::shared_ptr<ServingSlot>) {
        server.serve_connection(fd, std::move(head));
      },
      start_connection_thread, &log);
  gate.run();
}

}  // namespace vantrel::service
