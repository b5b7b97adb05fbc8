/*
 * Holds the request rules and the static file lookup against tables of accepted and refused input.
 * The guard cases are turned into RequestFacts and judged by request_allowed against one fixed
 * token, and token_of_protocols supplies the token where a websocket offers it as a subprotocol.
 * The file tests build a small UI folder with a secret next to it, then ask for names that stay
 * inside or lead out. resolve_static_file is tried on names alone, while StaticFiles is also kept
 * alive across changes to the files, to show that it does not go on serving old bytes.
 */
#include <gtest/gtest.h>

#include "guard_cases.h"
#include "service/request_guard.h"
#include "service/static_files.h"
#include "test_support.h"

namespace vantrel::service {
namespace {

const ApiToken kToken(std::string(64, 'a'));
const std::string kGood = std::string(64, 'a');
// The same length as the good token and different only in the last character, so neither a length
// check nor a comparison of the beginning would be enough to refuse it.
const std::string kBad = std::string(63, 'a') + "b";

TEST(RequestGuard, HostOriginFetchSiteAndTokenTable) {
  for (const auto& c : testing::guard_cases()) {
    // A case without a host is passed on as an empty host. The token starts out absent and is
    // filled in below only for the credentials that count on the port in question.
    RequestFacts facts{c.method, c.path, c.host.value_or(""), c.origin, c.site, c.mode, std::nullopt};
    Port port = c.port == testing::GuardPort::Api ? Port::Api : Port::WebSocket;
    // A cookie is no credential at all; a subprotocol is read only from a
    // websocket's handshake.
    if (c.credential == testing::Credential::Header) facts.token_header = kGood;
    if (port == Port::WebSocket && c.credential == testing::Credential::Protocol)
      facts.token_header = token_of_protocols("vantrel, vantrel-token-" + kGood);
    // On the API port a subprotocol credential leaves the facts without a token, whether it is
    // right or wrong.
    if (port == Port::WebSocket && c.credential == testing::Credential::WrongProtocol)
      facts.token_header = token_of_protocols("vantrel, vantrel-token-" + kBad);
    EXPECT_EQ(request_allowed(facts, kToken, port), c.allowed) << c.what;
  }
}

TEST(RequestGuard, TokenOfferedAsASubprotocol) {
  EXPECT_EQ(token_of_protocols("vantrel, vantrel-token-" + kGood), kGood);
  // Blanks around an item are trimmed, and the token may stand before or after the plain
  // "vantrel".
  EXPECT_EQ(token_of_protocols(" vantrel-token-abc ,vantrel"), "abc");
  EXPECT_EQ(token_of_protocols("vantrel"), std::nullopt);
  // The prefix with nothing behind it offers no token, which is not the same as an empty one. In
  // the next line the prefix does not begin the item, so it doesn't count.
  EXPECT_EQ(token_of_protocols("vantrel-token-"), std::nullopt);
  EXPECT_EQ(token_of_protocols("other-vantrel-token-abc"), std::nullopt);
  EXPECT_EQ(token_of_protocols(""), std::nullopt);
}

TEST(RequestGuard, FreshTokensAreLongAndDistinct) {
  ApiToken a, b;
  EXPECT_EQ(a.hex().size(), 64u);
  EXPECT_NE(a.hex(), b.hex());
  // An empty text must not match, since that is what a request without a token could be reduced
  // to.
  EXPECT_FALSE(a.matches(""));
  EXPECT_TRUE(a.matches(a.hex()));
}

// A UI folder with a page, an asset, and a link to a secret beside it.
std::filesystem::path make_ui_tree(const testing::TempDir& dir) {
  auto ui = dir.path() / "ui";
  testing::write_text(ui / "index.html", "<html>");
  testing::write_text(ui / "assets" / "app.js", "js");
  testing::write_text(dir.path() / "secret.txt", "s");
  // The link itself lies inside the UI folder and only its target is outside, so checking the name
  // alone would let it through.
  std::filesystem::create_symlink(dir.path() / "secret.txt", ui / "link.txt");
  return ui;
}

TEST(StaticFiles, NeverResolveOutsideTheRoot) {
  testing::TempDir dir;
  auto ui = make_ui_tree(dir);
  EXPECT_TRUE(resolve_static_file(ui, "index.html"));
  EXPECT_TRUE(resolve_static_file(ui, "assets/app.js"));
  // "assets" exists but is a folder. "assets//app.js" is refused because of its empty part,
  // although the file is there.
  for (const char* bad : {"../secret.txt", "assets/../../secret.txt", "/etc/passwd", "link.txt", "assets",
                          "missing.html", "assets//app.js", "..\\secret.txt"})
    EXPECT_FALSE(resolve_static_file(ui, bad)) << bad;
  EXPECT_EQ(content_type_for("a/b.JS"), "text/javascript; charset=utf-8");
}

TEST(StaticFiles, ServesOnlyFilesInsideTheRootAndFollowsLinksThatStayInside) {
  testing::TempDir dir;
  auto ui = make_ui_tree(dir);
  std::filesystem::create_symlink("../secret.txt", ui / "up.txt");
  std::filesystem::create_symlink("assets/app.js", ui / "inside.js");
  std::filesystem::create_symlink(ui / "index.html", ui / "absolute-inside.html");
  // A relative link is resolved from the folder that holds it: "assets/loop" leads back to the UI
  // folder and is allowed, while "assets/out" below climbs one level further, to the folder with
  // the secret.
  std::filesystem::create_symlink("..", ui / "assets" / "loop");
  std::filesystem::create_symlink("../..", ui / "assets" / "out");
  StaticFiles files(ui);
  const std::pair<const char*, const char*> good[] = {
      {"index.html", "<html>"}, {"assets/app.js", "js"}, {"inside.js", "js"},
      {"absolute-inside.html", "<html>"}, {"assets/loop/index.html", "<html>"}};
  for (const auto& [name, bytes] : good) {
    auto file = files.find(name);
    ASSERT_TRUE(file) << name;
    EXPECT_EQ(*file->bytes, bytes) << name;
  }
  EXPECT_EQ(files.find("inside.js")->content_type, "text/javascript; charset=utf-8");
  for (const char* bad : {"../secret.txt", "assets/../../secret.txt", "/etc/passwd", "link.txt", "up.txt",
                          "assets/out/secret.txt", "assets", "missing.html", "assets//app.js",
                          "..\\secret.txt", ""})
    EXPECT_FALSE(files.find(bad)) << bad;
}

TEST(StaticFiles, AChangedFileIsReadAgain) {
  testing::TempDir dir;
  auto ui = dir.path() / "ui";
  testing::write_text(ui / "index.html", "first");
  // One object serves the whole test, so each find below has to notice a change made after an
  // earlier find.
  StaticFiles files(ui);
  EXPECT_EQ(*files.find("index.html")->bytes, "first");
  // Same size and, on a coarse clock, possibly the same time stamp: the
  // replacement is a new file all the same.
  testing::write_text(ui / "next.html", "again");
  std::filesystem::rename(ui / "next.html", ui / "index.html");
  EXPECT_EQ(*files.find("index.html")->bytes, "again");
  // Rewritten in place with the same size: the time stamp tells.
  testing::write_text(ui / "index.html", "third");
  // Moves the time stamp five seconds on, as "again" and "third" have the same length and a quick
  // rewrite might keep the same time.
  std::filesystem::last_write_time(ui / "index.html",
                                   std::filesystem::last_write_time(ui / "index.html") + std::chrono::seconds(5));
  EXPECT_EQ(*files.find("index.html")->bytes, "third");
  std::filesystem::remove(ui / "index.html");
  // A deleted file is gone at once, even though its bytes were served a moment ago.
  EXPECT_FALSE(files.find("index.html"));
}

}  // namespace
}  // namespace vantrel::service
