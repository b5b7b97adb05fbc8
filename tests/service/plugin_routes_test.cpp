// The plugin catalogue routes of the running program.
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "service_process.h"
#include "token_client.h"

namespace vantrel {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string plugin(const std::string& title, const std::string& icon = "") {
  return R"({"version": 1, "title": ")" + title + R"(", "icon_filename": ")" + icon +
         R"(", "applications": {")" + title + R"(-app": {"command": "run", "params": {}, "port": 2000}}})";
}

class PluginRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"gamma", "alpha", "Beta"}) testing::write_text(plugins_dir() / (std::string(name) + ".json"), plugin(name));
    service = std::make_unique<testing::ServiceProcess>(home.path());
    ASSERT_TRUE(testing::wait_until_serving(*service)) << service->output();
  }
  httplib::Client client() { return testing::token_client(*service); }
  Json results(const std::string& path) {
    auto res = client().Get(path);
    EXPECT_TRUE(res && res->status == 200) << path;
    return res ? Json::parse(res->body)["results"] : Json();
  }
  std::vector<std::string> groups(const Json& data) {
    std::vector<std::string> names;
    for (auto& [name, definition] : data.items()) names.push_back(name);
    return names;
  }
  fs::path plugins_dir() const { return home.path() / ".Vantrel" / "plugins"; }

  testing::TempDir home;
  std::unique_ptr<testing::ServiceProcess> service;
};

TEST_F(PluginRoutesTest, CatalogueLoadsOnReloadInCaseInsensitiveOrder) {
  EXPECT_EQ(results("/plugins/data"), Json::object());  // nothing before the first reload
  Json data = results("/plugins/data?reload=1");
  EXPECT_EQ(groups(data), (std::vector<std::string>{"alpha", "Beta", "custom_batch_example", "desktop", "gamma",
                                                    "jupyter", "jupyter_socket"}));
  EXPECT_EQ(groups(data["alpha"]), (std::vector<std::string>{"version", "title", "icon_filename", "applications"}));
  EXPECT_TRUE(fs::exists(plugins_dir() / "README"));
  EXPECT_EQ(results("/plugins/icons")["alpha"], "assets/dravo-icon.jpg");
  EXPECT_TRUE(results("/plugins/application-icons").is_object());

  // A definition without applications fails the reload; the catalogue stays.
  testing::write_text(plugins_dir() / "broken.json", R"({"version": 1})");
  auto res = client().Get("/plugins/data?reload=yes");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(groups(results("/plugins/data")).size(), 7u);
  fs::remove(plugins_dir() / "broken.json");
  testing::write_text(plugins_dir() / "delta.json", plugin("delta"));
  EXPECT_EQ(groups(results("/plugins/data?reload=1")).size(), 8u);
}

TEST_F(PluginRoutesTest, RoutesNeedTheToken) {
  httplib::Client anonymous("127.0.0.1", 6001);
  for (const char* path : {"/plugins/data?reload=1", "/plugins/icons", "/plugins/application-icons"}) {
    auto res = anonymous.Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 403) << path;
  }
}

}  // namespace
}  // namespace vantrel
