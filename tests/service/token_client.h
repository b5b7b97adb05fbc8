#pragma once
#include <httplib.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "service_process.h"

namespace vantrel::testing {

// A client that speaks to the program as the UI does after sign-in.
inline httplib::Client api_client(const std::string& token) {
  httplib::Client client("127.0.0.1", 6001);
  client.set_default_headers({{"X-Vantrel-Token", token}});
  client.set_read_timeout(10, 0);
  return client;
}

// Waits (at most 5 s) until the program answers GET /platform to `token`.
inline bool wait_ready(const std::string& token) {
  for (int i = 0; i < 250; ++i) {
    if (auto res = api_client(token).Get("/platform"); res && res->status == 200) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// What the page does with the link that opened it: it loads the UI page
// the link leads to, then trades the code in its address for the token
// (POST /sign-in, from the page's own origin). The token, or "" when the
// code was refused.
inline std::string sign_in_with_link(const std::string& link) {
  const std::string target = redirect_target(link);
  const auto at = target.find("code=");
  if (at == std::string::npos) return "";
  httplib::Client browser("127.0.0.1", 6001);
  auto page = browser.Get(path_of(target));
  if (!page || page->status != 200 || page->has_header("Set-Cookie")) return "";
  auto answer = browser.Post("/sign-in", {{"Origin", "http://127.0.0.1:6001"}},
                             "{\"code\": \"" + target.substr(at + 5) + "\"}", "application/json");
  if (!answer || answer->status != 200 || answer->has_header("Set-Cookie")) return "";
  auto body = nlohmann::json::parse(answer->body, nullptr, false);
  return body.is_object() && body["token"].is_string() ? body["token"].get<std::string>() : "";
}

// The status of GET /platform with `token` as the page sends it.
inline int status_with_token(const std::string& token) {
  auto answer = api_client(token).Get("/platform");
  return answer ? answer->status : 0;
}

// A client of the running program that sends its API token.
inline httplib::Client token_client(const ServiceProcess& service, time_t read_timeout_s = 10) {
  httplib::Client client("127.0.0.1", 6001);
  client.set_default_headers({{"X-Vantrel-Token", service.token()}});
  client.set_read_timeout(read_timeout_s, 0);
  return client;
}

// Waits (at most 5 s) until the program answers GET /platform with its token.
inline bool wait_until_serving(const ServiceProcess& service) {
  for (int i = 0; i < 250; ++i) {
    if (!service.token().empty())
      if (auto res = token_client(service).Get("/platform"); res && res->status == 200) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace vantrel::testing
