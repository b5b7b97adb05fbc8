/*
 * Fills the library's response with JSON answers, errors included.
 */
#include "service/http_helpers.h"

namespace vantrel::service {

void send_json(httplib::Response& res, const Json& body, int status) {
  res.status = status;
  // Invalid UTF-8 in a string is replaced here; the default handler would throw.
  res.set_content(body.dump(-1, ' ', false, Json::error_handler_t::replace), "application/json");
}

void bad_request(httplib::Response& res, const std::string& message) {
  send_json(res, Json(message), 400);
}

}  // namespace vantrel::service
