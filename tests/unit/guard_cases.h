/*
 * Builds a list of sample requests, each paired with the verdict the guard must give. A row holds
 * the port, method, path, browser headers and kind of credential as plain data, so the same row
 * can be passed to a function or written out as a real request. Many refused rows differ from an
 * allowed one in a single value, which shows what decided the verdict. The list is built anew on
 * each call and shares no state between callers.
 */
#pragma once
// Who may talk to the service: Host × Origin × Sec-Fetch-Site × credential.
// One table, run against the pure guard function and sent over real
// sockets to the running program.
#include <optional>
#include <string>
#include <vector>

namespace vantrel::testing {

// The table spells these numbers out again inside its Host and Origin texts, so a changed port has
// to be changed there too.
enum class GuardPort { Api = 6001, WebSocket = 6002 };

// What the request carries as its credential. The token opens the API only
// as the header (or, for the websocket, as a subprotocol): a cookie would go
// with the browser's requests to every port of 127.0.0.1.
enum class Credential { None, Cookie, Header, WrongCookie, Protocol, WrongProtocol };

// Rows fill the fields by position. Host, origin, site and mode have the same type, so two swapped
// values still compile and quietly test something else.
struct GuardCase {
  const char* what;
  // The port the request is sent to, which need not match its Host text: "host of the other port"
  // goes to Api but names localhost:6002.
  GuardPort port;
  std::string method, path;
  std::optional<std::string> host;  // nothing: no Host header at all
  // An empty value means the header is absent. That differs from a header whose text is "null" or
  // "none", both of which occur in the table.
  std::optional<std::string> origin, site, mode;
  Credential credential;
  bool allowed;
};

// Inline, so that several test sources can include this header without defining the function
// twice.
inline std::vector<GuardCase> guard_cases() {
  using O = std::optional<std::string>;
  // The absent header; O("none") is instead the Sec-Fetch-Site value a browser sends for a typed
  // address.
  const O none;
  const auto api = GuardPort::Api;
  const auto ws = GuardPort::WebSocket;
  // Here "no" is the missing credential, not to be confused with "none" above, the missing header.
  const auto cookie = Credential::Cookie, header = Credential::Header, no = Credential::None;
  const auto protocol = Credential::Protocol;
  // Rows are best read in pairs. GET /platform with the same headers is refused with the cookie
  // and allowed with the token header. /ui/index.html needs no token, yet a cross-site request for
  // it passes as "navigate" and fails as "no-cors". For the websocket, Host must name port 6002
  // while the page's Origin names 6001, because the page comes from the API port; browsers call
  // that "same-site", as ports do not separate sites. The same "same-site" value is refused on the
  // API port.
  return {
      {"api with the old cookie only", api, "GET", "/platform", O("localhost:6001"), none, O("same-origin"), none, cookie, false},
      {"api with header", api, "GET", "/platform", O("localhost:6001"), none, O("same-origin"), none, header, true},
      {"api with the token as a subprotocol", api, "GET", "/platform", O("127.0.0.1:6001"), none, none, none, protocol, false},
      {"api with header and own origin", api, "DELETE", "/logstream", O("127.0.0.1:6001"), O("http://127.0.0.1:6001"), none, none, header, true},
      {"ipv6 host", api, "GET", "/platform", O("[::1]:6001"), none, none, none, header, true},
      {"no token", api, "GET", "/platform", O("localhost:6001"), none, none, none, no, false},
      {"wrong token", api, "GET", "/platform", O("localhost:6001"), none, none, none, Credential::WrongCookie, false},
      {"rebinding host", api, "GET", "/platform", O("evil.example:6001"), none, none, none, header, false},
      {"host without port", api, "GET", "/platform", O("localhost"), none, none, none, header, false},
      {"host of the other port", api, "GET", "/platform", O("localhost:6002"), none, none, none, header, false},
      {"no host header", api, "GET", "/platform", none, none, none, none, header, false},
      {"foreign origin", api, "DELETE", "/logstream", O("localhost:6001"), O("http://evil.example"), none, none, header, false},
      {"null origin", api, "DELETE", "/logstream", O("localhost:6001"), O("null"), none, none, header, false},
      {"origin of the other port", api, "DELETE", "/logstream", O("localhost:6001"), O("http://localhost:6002"), none, none, header, false},
      {"cross-site fetch", api, "GET", "/platform", O("localhost:6001"), none, O("cross-site"), none, header, false},
      {"same-site fetch", api, "GET", "/platform", O("localhost:6001"), none, O("same-site"), none, header, false},
      {"typed url", api, "GET", "/platform", O("localhost:6001"), none, O("none"), none, header, true},
      {"static ui without token", api, "GET", "/ui/index.html", O("localhost:6001"), none, O("same-origin"), none, no, true},
      {"static ui from cross-site script", api, "GET", "/ui/index.html", O("localhost:6001"), none, O("cross-site"), O("no-cors"), no, false},
      {"static ui navigation from elsewhere", api, "GET", "/ui/index.html", O("localhost:6001"), none, O("cross-site"), O("navigate"), no, true},
      {"static ui on a foreign host", api, "GET", "/ui/index.html", O("evil.example:6001"), none, none, none, no, false},
      {"sign-in hand-back cross-site", api, "GET", "/", O("localhost:6001"), O("https://sso.example"), O("cross-site"), none, no, false},
      {"sign-in hand-back navigation", api, "GET", "/", O("localhost:6001"), none, O("cross-site"), O("navigate"), no, true},
      {"sign-in hand-back on a foreign host", api, "GET", "/", O("evil.example:6001"), none, none, O("navigate"), no, false},
      {"root by POST needs token", api, "POST", "/", O("localhost:6001"), none, none, none, no, false},
      {"websocket from the ui", ws, "GET", "/connect", O("localhost:6002"), O("http://localhost:6001"), O("same-site"), none, protocol, true},
      {"websocket with the old cookie only", ws, "GET", "/connect", O("127.0.0.1:6002"), O("http://127.0.0.1:6001"), O("same-site"), none, cookie, false},
      {"websocket with a wrong subprotocol token", ws, "GET", "/connect", O("127.0.0.1:6002"), O("http://127.0.0.1:6001"), O("same-site"), none, Credential::WrongProtocol, false},
      {"websocket with header token", ws, "GET", "/connect", O("127.0.0.1:6002"), O("http://127.0.0.1:6001"), none, none, header, true},
      {"websocket api host", ws, "GET", "/connect", O("localhost:6001"), O("http://localhost:6001"), none, none, header, false},
      {"websocket foreign origin", ws, "GET", "/connect", O("localhost:6002"), O("http://evil.example"), none, none, header, false},
      {"websocket without token", ws, "GET", "/connect", O("127.0.0.1:6002"), O("http://127.0.0.1:6001"), none, none, no, false},
      {"websocket cross-site", ws, "GET", "/connect", O("localhost:6002"), none, O("cross-site"), none, header, false},
      {"websocket rebinding host", ws, "GET", "/connect", O("evil.example:6002"), O("http://localhost:6001"), none, none, header, false},
  };
}

}  // namespace vantrel::testing
