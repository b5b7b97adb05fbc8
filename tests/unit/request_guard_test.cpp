#include <gtest/gtest.h>

#include "service/request_guard.h"
#include "service/static_files.h"
#include "test_support.h"

namespace vantrel::service {
namespace {

const ApiToken kToken(std::string(64, 'a'));
const std::string kGood = std::string(64, 'a');
const std::string kBad = std::string(63, 'a') + "b";

struct Case {
  const char* what;
  Port port;
  std::string method, path, host;
  std::optional<std::string> origin, site, mode;
  std::string cookie;
  std::optional<std::string> header_token;
  bool allowed;
};

TEST(RequestGuard, HostOriginFetchSiteAndTokenTable) {
  using O = std::optional<std::string>;
  const O none;
  const std::string cookie = std::string(kTokenCookie) + "=" + kGood;
  const Case cases[] = {
      {"api with cookie", Port::Api, "GET", "/platform", "localhost:6001", none, O("same-origin"), none, cookie, none, true},
      {"api with header", Port::Api, "POST", "/x", "127.0.0.1:6001", O("http://127.0.0.1:6001"), none, none, "", kGood, true},
      {"ipv6 host", Port::Api, "GET", "/platform", "[::1]:6001", none, none, none, "", kGood, true},
      {"no token", Port::Api, "GET", "/platform", "localhost:6001", none, none, none, "", none, false},
      {"wrong token", Port::Api, "GET", "/platform", "localhost:6001", none, none, none, "other=1; vantrel_token=" + kBad, none, false},
      {"rebinding host", Port::Api, "GET", "/platform", "evil.example:6001", none, none, none, cookie, none, false},
      {"host without port", Port::Api, "GET", "/platform", "localhost", none, none, none, cookie, none, false},
      {"foreign origin", Port::Api, "POST", "/x", "localhost:6001", O("http://evil.example"), none, none, cookie, none, false},
      {"null origin", Port::Api, "POST", "/x", "localhost:6001", O("null"), none, none, cookie, none, false},
      {"cross-site fetch", Port::Api, "GET", "/platform", "localhost:6001", none, O("cross-site"), none, cookie, none, false},
      {"same-site fetch", Port::Api, "GET", "/platform", "localhost:6001", none, O("same-site"), none, cookie, none, false},
      {"typed url", Port::Api, "GET", "/platform", "localhost:6001", none, O("none"), none, cookie, none, true},
      {"static ui without token", Port::Api, "GET", "/ui/index.html", "localhost:6001", none, O("same-origin"), none, "", none, true},
      {"static ui from cross-site script", Port::Api, "GET", "/ui/index.html", "localhost:6001", none, O("cross-site"), O("no-cors"), "", none, false},
      {"static ui navigation from elsewhere", Port::Api, "GET", "/ui/index.html", "localhost:6001", none, O("cross-site"), O("navigate"), "", none, true},
      {"static ui on a foreign host", Port::Api, "GET", "/ui/index.html", "evil.example:6001", none, none, none, "", none, false},
      {"sign-in hand-back cross-site", Port::Api, "GET", "/", "localhost:6001", O("https://sso.example"), O("cross-site"), none, "", none, false},
      {"sign-in hand-back navigation", Port::Api, "GET", "/", "localhost:6001", none, O("cross-site"), O("navigate"), "", none, true},
      {"root by POST needs token", Port::Api, "POST", "/", "localhost:6001", none, none, none, "", none, false},
      {"websocket from the ui", Port::WebSocket, "GET", "/connect", "localhost:6002", O("http://localhost:6001"), O("same-site"), none, cookie, none, true},
      {"websocket api host", Port::WebSocket, "GET", "/connect", "localhost:6001", O("http://localhost:6001"), none, none, cookie, none, false},
      {"websocket foreign origin", Port::WebSocket, "GET", "/connect", "localhost:6002", O("http://evil.example"), none, none, cookie, none, false},
      {"websocket without token", Port::WebSocket, "GET", "/connect", "127.0.0.1:6002", O("http://127.0.0.1:6001"), none, none, "", none, false},
      {"websocket cross-site", Port::WebSocket, "GET", "/connect", "localhost:6002", none, O("cross-site"), none, cookie, none, false},
  };
  for (const auto& c : cases) {
    RequestFacts facts{c.method, c.path, c.host, c.origin, c.site, c.mode, c.cookie, c.header_token};
    EXPECT_EQ(request_allowed(facts, kToken, c.port), c.allowed) << c.what;
  }
}

TEST(RequestGuard, FreshTokensAreLongAndDistinct) {
  ApiToken a, b;
  EXPECT_EQ(a.hex().size(), 64u);
  EXPECT_NE(a.hex(), b.hex());
  EXPECT_FALSE(a.matches(""));
  EXPECT_TRUE(a.matches(a.hex()));
}

TEST(StaticFiles, NeverResolveOutsideTheRoot) {
  testing::TempDir dir;
  auto ui = dir.path() / "ui";
  testing::write_text(ui / "index.html", "<html>");
  testing::write_text(ui / "assets" / "app.js", "js");
  testing::write_text(dir.path() / "secret.txt", "s");
  std::filesystem::create_symlink(dir.path() / "secret.txt", ui / "link.txt");
  EXPECT_TRUE(resolve_static_file(ui, "index.html"));
  EXPECT_TRUE(resolve_static_file(ui, "assets/app.js"));
  for (const char* bad : {"../secret.txt", "assets/../../secret.txt", "/etc/passwd", "link.txt", "assets",
                          "missing.html", "assets//app.js", "..\\secret.txt"})
    EXPECT_FALSE(resolve_static_file(ui, bad)) << bad;
  EXPECT_EQ(content_type_for("a/b.JS"), "text/javascript; charset=utf-8");
}

}  // namespace
}  // namespace vantrel::service
