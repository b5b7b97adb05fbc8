// The routes behind the systems' cards: cached reports and key readiness,
// read from the files the running program keeps.
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "raw_http.h"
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

// A key file is read with its size in view: a real key is taken, a file
// over 1 MiB is refused without being kept, and a body that declares far
// more is refused before any of it is read.
TEST_F(ReportAndKeyRoutesTest, KeyUploadsAreRefusedBySizeBeforeTheyAreKept) {
  const fs::path key = home.path() / "made" / "id_ed25519";
  fs::create_directories(key.parent_path());
  ASSERT_EQ(std::system(("ssh-keygen -q -t ed25519 -N '' -f " + key.string()).c_str()), 0);
  auto upload = [&](const std::string& content) {
    return client().Post("/auth/pki/upload-private-key-file",
                         httplib::MultipartFormDataItems{{"key_file", content, "id_site", "application/octet-stream"}});
  };
  auto res = upload(testing::read_text(key));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(Json::parse(res->body)["results"], (data_dir() / ".id_site").string());

  res = upload(std::string(1536 * 1024, 'k'));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 413);
  EXPECT_EQ(Json::parse(res->body), "The key file is larger than 1 MiB: it cannot be a private key.");

  // 10 MiB declared, none sent: the answer comes at once, with no body read.
  const std::string head =
      "POST /auth/pki/upload-private-key-file HTTP/1.1\r\nHost: 127.0.0.1:6001\r\nX-Vantrel-Token: " +
      service->token() +
      "\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: 10485760\r\n\r\n";
  const std::string answer = testing::raw_exchange(6001, head, true, 5000ms);
  EXPECT_EQ(testing::status_of(answer), 413) << answer;
  EXPECT_EQ(client().Get("/platform")->status, 200);
}

}  // namespace
}  // namespace vantrel
