/*
 * Turns the body and query of a request into values for the routes. The body readers work on Json
 * that is already parsed, and differ in what they do with a missing key or a wrong type: refuse it
 * with BadRequest or read it as empty text. Nothing is kept between calls.
 */
#include "service/request_reader.h"

#include <fmt/format.h>

#include "logs/logger.h"
#include "platform/text.h"
#include "service/application.h"
#include "service/http_helpers.h"

namespace vantrel::service {

Json request_json(const httplib::Request& req) {
  // Measured on the raw text before parsing, so a body that nests too deep never reaches
  // Json::parse.
  if (platform::nests_deeper_than(req.body)) throw BadRequest("The request body is " + platform::too_deep_message() + ".");
  return Json::parse(req.body);
}

Json request_object(const httplib::Request& req, const std::string& message) {
  const platform::ParsedJson parsed = platform::parse_json(req.body);
  if (!parsed.ok() || !parsed.value.is_object()) throw BadRequest(message);
  return parsed.value;
}

std::string required_text(const Json& body, const char* key) {
  if (!body.is_object() || !body.contains(key)) throw BadRequest(fmt::format("Missing '{}' in the request.", key));
  // Relies on the contains check above: operator[] on a const Json must not be given a missing
  // key.
  const Json& value = body[key];
  if (value.is_string()) return value.get<std::string>();
  // 42 becomes "42"; a boolean, null, array or object falls through to the refusal.
  if (value.is_number()) return value.dump();
  throw BadRequest(fmt::format("'{}' must be a text.", key));
}

std::string optional_text(const Json& body, const char* key) {
  if (!body.is_object() || !body.contains(key) || body[key].is_null()) return "";
  return platform::text_of(body[key]);
}

std::string string_or_empty(const Json& body, const char* key) {
  if (!body.is_object()) return "";
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : "";
}

std::string string_if_present(const Json& body, const char* key) {
  // On a body that is no object, find yields end(), so it reads as a missing key and gives "".
  auto it = body.find(key);
  if (it == body.end()) return "";
  if (!it->is_string()) throw BadRequest(fmt::format("'{}' must be text.", key));
  return it->get<std::string>();
}

std::string nested_text(const Json& body, const char* outer, const char* key, const char* label) {
  auto it = body.find(outer);
  if (it != body.end() && it->is_object()) {
    auto value = it->find(key);
    if (value != it->end() && value->is_string()) return value->get<std::string>();
  }
  // `label` only serves the message; the lookup uses `outer`, so a gap in body["source"] can be
  // reported as one in 'source_data'.
  throw BadRequest(fmt::format("Missing '{}' in '{}' POST parameter", key, label));
}

std::optional<std::string> query_value(const httplib::Request& req, const char* key) {
  // Asked first because get_param_value gives "" for an absent key, which would look like an empty
  // value.
  if (!req.has_param(key)) return std::nullopt;
  return req.get_param_value(key);
}

std::string required_query(const httplib::Request& req, const char* key) {
  if (!req.has_param(key) || req.get_param_value(key).empty())
    throw BadRequest(fmt::format("Missing '{}' in the request.", key));
  return req.get_param_value(key);
}

std::optional<std::vector<std::string>> query_values(const httplib::Request& req,
                                                     std::initializer_list<const char*> keys) {
  std::vector<std::string> values;
  for (const char* key : keys) {
    // Presence is enough: `?a=` yields an empty value here, whereas required_query refuses it.
    if (!req.has_param(key)) return std::nullopt;
    values.push_back(req.get_param_value(key));
  }
  return values;
}

void answer_missing_query(httplib::Response& res, logs::Logger& log, const httplib::Request& req) {
  log.error("request lacks a query value", Json{{"method", req.method}, {"route", req.path}});
  res.status = 500;
}

launcher::SystemLauncher& requested_launcher(Application& app, const std::string& system, const std::string& refusal) {
  launcher::SystemLauncher* found = app.find_launcher(system);
  if (!found) throw BadRequest(refusal);
  return *found;
}

launcher::SystemLauncher& requested_launcher(Application& app, const std::string& system) {
  return requested_launcher(app, system, fmt::format("Unknown system '{}'.", system));
}

}  // namespace vantrel::service
