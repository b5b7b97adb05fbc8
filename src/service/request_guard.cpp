#include "service/request_guard.h"

#include <fmt/format.h>

#include "platform/text.h"

namespace vantrel::service {
namespace {

bool own_host(const std::string& host, Port port) {
  int p = static_cast<int>(port);
  return host == fmt::format("127.0.0.1:{}", p) || host == fmt::format("localhost:{}", p) ||
         host == fmt::format("[::1]:{}", p);
}

// The websocket is opened by pages of the API port, so its own origins are
// those of 6001 on both ports.
bool own_origin(const std::string& origin) {
  return origin == "http://127.0.0.1:6001" || origin == "http://localhost:6001" ||
         origin == "http://[::1]:6001";
}

bool is_sign_in_hand_back(const RequestFacts& r) { return r.method == "GET" && r.path == "/"; }

// The page trades the code of its link for the token; a script's POST
// always names its origin, which must then be ours.
bool is_code_redemption(const RequestFacts& r) {
  return r.method == "POST" && r.path == "/sign-in" && r.origin.has_value();
}

bool is_application_link(const RequestFacts& r) {
  return r.method == "GET" && r.path.rfind("/open-application/", 0) == 0;
}

bool is_static_ui(const RequestFacts& r) {
  return (r.method == "GET" || r.method == "HEAD") && r.path.rfind("/ui/", 0) == 0;
}

bool sent_by_another_site(const RequestFacts& r, Port port) {
  if (!r.sec_fetch_site) return false;
  const std::string& site = *r.sec_fetch_site;
  if (site == "cross-site") return true;
  // The UI on 6001 opening the websocket on 6002 is same-site by nature.
  return site == "same-site" && port == Port::Api;
}

}  // namespace

std::optional<std::string> cookie_value(const std::string& cookie_header, const std::string& name) {
  for (const auto& part : platform::split(cookie_header, ';')) {
    std::string item = platform::trim(part);
    auto eq = item.find('=');
    if (eq != std::string::npos && item.substr(0, eq) == name) return item.substr(eq + 1);
  }
  return std::nullopt;
}

std::optional<std::string> token_of_protocols(const std::string& protocols) {
  const std::string prefix = kWebSocketTokenPrefix;
  for (const auto& part : platform::split(protocols, ',')) {
    std::string item = platform::trim(part);
    if (item.size() > prefix.size() && item.compare(0, prefix.size(), prefix) == 0) return item.substr(prefix.size());
  }
  return std::nullopt;
}

bool carries_token(const RequestFacts& r, const ApiToken& token) {
  return r.token_header && token.matches(*r.token_header);
}

bool request_allowed(const RequestFacts& r, const ApiToken& token, Port port) {
  if (!own_host(r.host, port)) return false;
  if (r.origin && !own_origin(*r.origin)) return false;
  if (port == Port::Api && is_sign_in_hand_back(r)) return true;
  // A page of the UI opened from a link elsewhere (or at the end of the
  // cloud sign-in's redirect) holds no secret; its API calls are checked.
  bool ui_navigation = port == Port::Api && is_static_ui(r) && r.sec_fetch_mode == "navigate";
  if (!ui_navigation && sent_by_another_site(r, port)) return false;
  if (port == Port::Api && (is_static_ui(r) || is_code_redemption(r) || is_application_link(r))) return true;
  return carries_token(r, token);
}

}  // namespace vantrel::service
