#pragma once
#include <httplib.h>

#include <stdexcept>
#include <string>

#include "platform/json_file.h"

namespace vantrel::service {

using platform::Json;

// A success: the JSON object, keys in insertion order.
void send_json(httplib::Response& res, const Json& body, int status = 200);

// An expected failure: status 400 with the message as a JSON string.
void bad_request(httplib::Response& res, const std::string& message);

// A request the route refuses with status 400 and this message; the
// server's exception handler answers it through bad_request.
class BadRequest : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace vantrel::service
