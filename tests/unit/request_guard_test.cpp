#include <gtest/gtest.h>

#include "guard_cases.h"
#include "service/request_guard.h"
#include "service/static_files.h"
#include "test_support.h"

namespace vantrel::service {
namespace {

const ApiToken kToken(std::string(64, 'a'));
const std::string kGood = std::string(64, 'a');
const std::string kBad = std::string(63, 'a') + "b";

TEST(RequestGuard, HostOriginFetchSiteAndTokenTable) {
  const std::string cookie = std::string(kTokenCookie) + "=" + kGood;
  for (const auto& c : testing::guard_cases()) {
    RequestFacts facts{c.method, c.path, c.host.value_or(""), c.origin, c.site, c.mode, "", std::nullopt};
    if (c.credential == testing::Credential::Cookie) facts.cookie_header = cookie;
    if (c.credential == testing::Credential::WrongCookie) facts.cookie_header = "other=1; vantrel_token=" + kBad;
    if (c.credential == testing::Credential::Header) facts.token_header = kGood;
    Port port = c.port == testing::GuardPort::Api ? Port::Api : Port::WebSocket;
    EXPECT_EQ(request_allowed(facts, kToken, port), c.allowed) << c.what;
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
