#pragma once
#include <optional>
#include <string>

#include "service/api_token.h"

namespace vantrel::service {

// What the guard looks at in a request.
struct RequestFacts {
  std::string method;
  std::string path;
  std::string host;                            // the Host header
  std::optional<std::string> origin;           // the Origin header
  std::optional<std::string> sec_fetch_site;   // "same-origin", "none", "cross-site", ...
  std::optional<std::string> sec_fetch_mode;   // "navigate", "cors", ...
  std::string cookie_header;
  std::optional<std::string> token_header;     // X-Vantrel-Token
};

enum class Port { Api = 6001, WebSocket = 6002 };

// Whether a local request may be served: only our own Host names and
// origins, nothing sent by another site, and the token of this start for
// everything but the static UI and the sign-in hand-back at "/".
bool request_allowed(const RequestFacts& request, const ApiToken& token, Port port);

// The request carries the token (cookie or header).
bool carries_token(const RequestFacts& request, const ApiToken& token);

// The value of one cookie in a Cookie header.
std::optional<std::string> cookie_value(const std::string& cookie_header, const std::string& name);

}  // namespace vantrel::service
