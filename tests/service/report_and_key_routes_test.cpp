// The routes behind the systems' cards: cached reports and key readiness,
// read from the files the running program keeps.
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "service_process.h"
#include "token_client.h"

namespace vantrel {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

class ReportAndKeyRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::write_text(data_dir() / "user" / "user.json",
                        R"({"cloud_users": {"Stratus": "cloud-me"},
                            "pki_creds": {"Kestrel": {"username": "me", "private_key": "/keys/id_rsa_Vantrel"}}})");
    testing::write_text(data_dir() / ".Stratus-key", "not a real key\n");
    testing::write_text(data_dir() / ".nowhere-key", "a file no catalogue system names\n");
    service = std::make_unique<testing::ServiceProcess>(home.path());
    ASSERT_TRUE(testing::wait_until_serving(*service)) << service->output();
  }
  httplib::Client client() { return testing::token_client(*service); }
  Json results(const std::string& path) {
    auto res = client().Get(path);
    EXPECT_TRUE(res && res->status == 200) << path << (res ? res->body : "");
    return res && res->status == 200 ? Json::parse(res->body)["results"] : Json();
  }
  fs::path data_dir() const { return home.path() / ".Vantrel"; }

  testing::TempDir home;
  std::unique_ptr<testing::ServiceProcess> service;
};

TEST_F(ReportAndKeyRoutesTest, KeysAreReadyOnlyForCatalogueSystemsWithTheirFile) {
  EXPECT_EQ(results("/get-cloud-key-and-user/?c=Stratus"), Json({{"username", "cloud-me"}, {"privKeyFileExist", true}}));
  EXPECT_EQ(results("/get-cloud-key-and-user/?c=Kestrel"), Json({{"username", ""}, {"privKeyFileExist", false}}));
  // Not a catalogue name: never looked up as a file, whatever exists.
  EXPECT_EQ(results("/get-cloud-key-and-user/?c=nowhere")["privKeyFileExist"], false);
  EXPECT_EQ(results("/get-cloud-key-and-user/?c=..%2F.Stratus")["privKeyFileExist"], false);
  EXPECT_EQ(results("/auth/pki/creds"),
            Json({{"Kestrel", {{"username", "me"}, {"private_key", "/keys/id_rsa_Vantrel"}}}}));
}

TEST_F(ReportAndKeyRoutesTest, ReportsAreServedAsCachedAndAnUnreadableQueueReportIsEmpty) {
  const Json usage = {{"Kestrel", Json::array({{{"subproject", "P1"}, {"hours allocated", "100"}}})}};
  testing::write_text(data_dir() / "user" / "show_usage.json", usage.dump());
  EXPECT_EQ(results("/retrieve-show-usage-data"), usage);

  const Json queues = {{"Kestrel", {{"queue", Json::array({{{"queue name", "standard"}}})}}}};
  testing::write_text(data_dir() / "user" / "show_queues.json", queues.dump());
  EXPECT_EQ(results("/retrieve-show-queues-data"), queues);
  testing::write_text(data_dir() / "user" / "show_queues.json", "{ half");
  EXPECT_EQ(results("/retrieve-show-queues-data"), Json::object());
  fs::remove(data_dir() / "user" / "show_queues.json");
  EXPECT_EQ(results("/retrieve-show-queues-data"), Json::object());
}

}  // namespace
}  // namespace vantrel
