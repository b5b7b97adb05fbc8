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
  // X-Vantrel-Token, or for a websocket the token that the page offered
  // as a subprotocol (a browser cannot give a websocket a header).
  std::optional<std::string> token_header;
};

enum class Port { Api = 6001, WebSocket = 6002 };

// Whether a local request may be served: only our own Host names and
// origins, nothing sent by another site, and the token of this start for
// everything but the static UI, the page's redeeming of its one-time code
// (POST /sign-in from our own origin), the one-time addresses that send a
// tab on to an application, and the cloud sign-in's hand-back at "/".
// The token is only ever a header: a cookie would go with the browser's
// requests to every other port of 127.0.0.1.
bool request_allowed(const RequestFacts& request, const ApiToken& token, Port port);

// The request carries the token in its header.
bool carries_token(const RequestFacts& request, const ApiToken& token);

// The subprotocol a websocket page offers first, which the server names
// back in its answer, and the prefix of the one that carries the token.
inline constexpr const char* kWebSocketProtocol = "vantrel";
inline constexpr const char* kWebSocketTokenPrefix = "vantrel-token-";

// The token offered in a Sec-WebSocket-Protocol list, if any.
std::optional<std::string> token_of_protocols(const std::string& protocols);

// The value of one cookie in a Cookie header.
std::optional<std::string> cookie_value(const std::string& cookie_header, const std::string& name);

}  // namespace vantrel::service
