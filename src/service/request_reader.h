#pragma once
#include <httplib.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "platform/json_file.h"

namespace vantrel::launcher { class SystemLauncher; }
namespace vantrel::logs { class Logger; }

namespace vantrel::service {

using platform::Json;
struct Application;

// Reading a route's request: the body as JSON and the values in it. Each
// reader either returns the value or throws BadRequest with the text the
// route answers (status 400); the route wrapper catches it on the
// request's own thread.

// The request body as JSON, whatever content type the request declares.
// Throws BadRequest when it nests deeper than platform::kMaxJsonDepth, and
// Json::parse_error when it is not JSON (the server answers 500).
Json request_json(const httplib::Request& req);

// A JSON object body; throws BadRequest with `message` for anything else
// (and for text that is not JSON).
Json request_object(const httplib::Request& req, const std::string& message);

// The text under `key`; a number is read as its digits. Throws BadRequest
// ("Missing 'key' in the request." / "'key' must be a text.") for a missing
// key or another type, and when `body` is not an object.
std::string required_text(const Json& body, const char* key);

// The value under `key` as text; "" when it is missing or null.
std::string optional_text(const Json& body, const char* key);

// The string under `key`; "" when it is missing or not a string.
std::string string_or_empty(const Json& body, const char* key);

// The string under `key`; "" when it is missing. Throws BadRequest
// ("'key' must be text.") when it is there but not a string.
std::string string_if_present(const Json& body, const char* key);

// The string under `key` of the object `body[outer]`; throws BadRequest
// ("Missing 'key' in 'label' POST parameter") when either is missing or
// not of its type.
std::string nested_text(const Json& body, const char* outer, const char* key, const char* label);

// The query value under `key`, or nothing when the query lacks it.
std::optional<std::string> query_value(const httplib::Request& req, const char* key);

// The query value under `key`; throws BadRequest ("Missing 'key' in the
// request.") when it is missing or empty.
std::string required_query(const httplib::Request& req, const char* key);

// The query values under `keys`, in their order; nothing when one is
// missing. The routes that read them answer a missing one with status 500
// through answer_missing_query.
std::optional<std::vector<std::string>> query_values(const httplib::Request& req,
                                                     std::initializer_list<const char*> keys);

// Answers a request that lacks a query value its route needs: status 500,
// empty body, and an error event naming the route.
void answer_missing_query(httplib::Response& res, logs::Logger& log, const httplib::Request& req);

// The launcher of the system a request names; throws BadRequest with
// `refusal` when no catalogue system has that name.
launcher::SystemLauncher& requested_launcher(Application& app, const std::string& system, const std::string& refusal);

// The same with the jobs routes' refusal, "Unknown system 'name'.".
launcher::SystemLauncher& requested_launcher(Application& app, const std::string& system);

}  // namespace vantrel::service
