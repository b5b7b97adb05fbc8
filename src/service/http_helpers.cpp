#include "service/http_helpers.h"
#include "platform/clock.h"

#include <fmt/format.h>

#include <ctime>

namespace vantrel::service {
namespace {

std::string path_without_secrets(const httplib::Request& req) {
  std::string query;
  for (const auto& [key, value] : req.params) {
    query += query.empty() ? "?" : "&";
    query += key + "=" + (key == "token" ? std::string("<hidden>") : httplib::detail::encode_query_param(value));
  }
  return req.path + query;
}

}  // namespace

void send_json(httplib::Response& res, const Json& body, int status) {
  res.status = status;
  res.set_content(body.dump(-1, ' ', false, Json::error_handler_t::replace), "application/json");
}

void bad_request(httplib::Response& res, const std::string& message) {
  send_json(res, Json(message), 400);
}

std::string access_line(const httplib::Request& req, const httplib::Response& res) {
  const std::string when = platform::local_time_now("%d/%b/%Y %H:%M:%S");
  std::string client = req.remote_addr.empty() ? "127.0.0.1" : req.remote_addr;
  return fmt::format("{} - - [{}] \"{} {} {}\" {} -", client, when, req.method,
                     path_without_secrets(req), req.version, res.status);
}

}  // namespace vantrel::service
