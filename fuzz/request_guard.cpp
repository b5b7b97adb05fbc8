// The request guard on both ports with any request facts: property, no
// request is served without this start's token but the static UI and the
// sign-in hand-back on the API port, and the token counts only when the
// cookie or the header holds exactly it.
//
// Input: one fact per line (method, path, Host, Origin, Sec-Fetch-Site,
// Sec-Fetch-Mode, Cookie, X-Vantrel-Token); a header line "-" or a
// missing line is a header not sent.
#include <optional>

#include "fuzz_support.h"
#include "service/request_guard.h"

namespace {

using namespace vantrel;

const std::string kToken = "0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0";

std::optional<std::string> header(const std::vector<std::string>& lines, size_t at) {
  if (at >= lines.size() || lines[at] == "-") return std::nullopt;
  return lines[at];
}

// A public page: nothing secret in it, so it needs no token.
bool public_page(const service::RequestFacts& r, service::Port port) {
  if (port != service::Port::Api) return false;
  if (r.method == "GET" && (r.path == "/" || r.path.rfind("/open-application/", 0) == 0)) return true;
  if (r.method == "POST" && r.path == "/sign-in" && r.origin) return true;
  return (r.method == "GET" || r.method == "HEAD") && r.path.rfind("/ui/", 0) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const service::ApiToken token(kToken);
  const auto lines = fuzz::split_on(fuzz::as_text(data, size), '\n');
  service::RequestFacts r;
  r.method = lines[0];
  r.path = lines.size() > 1 ? lines[1] : "";
  r.host = lines.size() > 2 ? lines[2] : "";
  r.origin = header(lines, 3);
  r.sec_fetch_site = header(lines, 4);
  r.sec_fetch_mode = header(lines, 5);
  const std::string cookie_header = header(lines, 6).value_or("");
  r.token_header = header(lines, 7);
  // The websocket's handshake offers the token as a subprotocol.
  if (auto offered = header(lines, 9)) {
    auto token_offered = service::token_of_protocols(*offered);
    if (token_offered && offered->find(service::kWebSocketTokenPrefix + *token_offered) == std::string::npos)
      fuzz::property_broken("a subprotocol token that is not in the header");
    if (!r.token_header) r.token_header = token_offered;
  }

  const bool carries = service::carries_token(r, token);
  if (carries != (r.token_header == kToken)) fuzz::property_broken("the token header was misread");
  for (auto port : {service::Port::Api, service::Port::WebSocket}) {
    if (!service::request_allowed(r, token, port)) continue;
    if (!carries && !public_page(r, port)) fuzz::property_broken("a request without the token was allowed");
    const std::string own = ":" + std::to_string(static_cast<int>(port));
    if (r.host != "127.0.0.1" + own && r.host != "localhost" + own && r.host != "[::1]" + own)
      fuzz::property_broken("a request for another host was allowed");
  }
  if (auto value = service::cookie_value(cookie_header, lines.size() > 8 ? lines[8] : service::kTokenCookie))
    if (cookie_header.find((lines.size() > 8 ? lines[8] : service::kTokenCookie) + ("=" + *value)) ==
        std::string::npos)
      fuzz::property_broken("a cookie value that is not in the header");
  return 0;
}
