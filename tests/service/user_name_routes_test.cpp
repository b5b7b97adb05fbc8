// Every route that takes a user name holds it to one rule: a name that
// could be read as an ssh option, split a host ("a:b", "a@b") or mean
// something to a shell is answered 400 naming the field, and nothing is
// kept; plain login names still pass.
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "service_process.h"
#include "token_client.h"

namespace vantrel {
namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

const char* kRule = "a user name is 1 to 64 letters, digits, '.', '_' or '-', and starts with a letter, a digit or '_'.";

std::string refusal(const std::string& field) { return "Invalid '" + field + "': " + kRule; }

class UserNameRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service = std::make_unique<testing::ServiceProcess>(home.path());
    ASSERT_TRUE(testing::wait_until_serving(*service)) << service->output();
  }
  // Status and body (parsed when it is JSON) of one request.
  std::pair<int, Json> answer(httplib::Result res) {
    if (!res) return {0, nullptr};
    Json body = Json::parse(res->body, nullptr, false);
    return {res->status, body.is_discarded() ? Json(res->body) : body};
  }
  std::pair<int, Json> post(const std::string& path, const Json& body) {
    return answer(testing::token_client(*service).Post(path, body.dump(), "application/json"));
  }
  std::pair<int, Json> get(const std::string& path, const httplib::Params& params) {
    return answer(testing::token_client(*service).Get(path, params, httplib::Headers{}));
  }

  // Each route that takes a user name, asked with `name`.
  // (A valid name's sign-in would go on to ask a KDC: `with_sign_in` false
  // leaves it out.)
  std::vector<std::pair<std::string, std::pair<int, Json>>> ask_every_route(const std::string& name,
                                                                            bool with_sign_in = true) {
    std::vector<std::pair<std::string, std::pair<int, Json>>> results = {
        {"/save-cloud-username", post("/save-cloud-username", {{"username", name}, {"cloud", "Stratus"}})},
        {"/submit-job", post("/submit-job", {{"system", "Kestrel"}, {"plugin", "no-such-plugin"}, {"user", name}})},
        {"/auth/pki/creds", post("/auth/pki/creds", {{"system", "Lanner"}, {"username", name}})},
        {"/auth/pki/creds/validate",
         get("/auth/pki/creds/validate", {{"system", "Lanner"}, {"username", name}, {"key", "/k"}})},
    };
    if (with_sign_in)
      results.emplace_back("/get-ticket", post("/get-ticket", {{"method", "kinit"}, {"username", name},
                                                               {"password", "p"}, {"yubikey", "1"}}));
    return results;
  }
  fs::path user_file() const { return home.path() / ".Vantrel" / "user" / "user.json"; }

  testing::TempDir home;
  std::unique_ptr<testing::ServiceProcess> service;
};

TEST_F(UserNameRoutesTest, HostileNamesAreRefusedOnEveryRoute) {
  const std::map<std::string, Json> expected = {
      {"/save-cloud-username", refusal("username")},
      {"/submit-job", refusal("user")},
      {"/auth/pki/creds", refusal("username")},
      {"/auth/pki/creds/validate", refusal("username")},
      {"/get-ticket", "Invalid Username"},
  };
  const std::string settings_before = testing::read_text(user_file());
  const std::vector<std::string> hostile{"-oProxyCommand=touch /tmp/x", "-l", "a:b", "a@b", "a b", "$(x)", "`x`",
                                         "a\nb", "a/b", "a;b", "'a'", ".hidden", std::string(65, 'a')};
  for (const std::string& name : hostile) {
    for (const auto& [route, result] : ask_every_route(name)) {
      SCOPED_TRACE(route + " with '" + name + "'");
      EXPECT_EQ(result, std::make_pair(400, expected.at(route)));
    }
  }
  EXPECT_EQ(testing::read_text(user_file()), settings_before);
}

TEST_F(UserNameRoutesTest, PlainLoginNamesPassTheRule) {
  for (const std::string& name : std::vector<std::string>{"sbxuser", "first.last-2", "_svc", "A9", std::string(64, 'a')}) {
    for (const auto& [route, result] : ask_every_route(name, false)) {
      SCOPED_TRACE(route + " with '" + name + "'");
      // Each route goes on to its next check: not the name's refusal.
      EXPECT_NE(result.second, refusal("username"));
      EXPECT_NE(result.second, refusal("user"));
      EXPECT_NE(result.first, 0) << "no answer";
    }
    EXPECT_EQ(Json::parse(testing::read_text(user_file()))["cloud_users"]["Stratus"], name);
  }
}

}  // namespace
}  // namespace vantrel
