// Signing in through the HTTP routes with the sandbox's Kerberos kit, as
// the browser does, then the status check of the Kerberos systems.
#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "../service/service_process.h"
#include "platform/process.h"
#include "platform/text.h"
#include "sandbox_support.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using platform::Json;

// Drives a real service process over HTTP and checks the status codes and the exact texts it
// answers. For each test the fixture builds a sandbox home, starts the service on it, waits for
// its token and puts that token in the client's headers. The tests then post to /get-ticket and
// use /validate-ticket to see whether a ticket is held. The sandbox card is state outside the
// home, so it is inserted both before and after each test.
class SignInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    site = std::make_unique<testing::SandboxHome>();
    // A skip returns from SetUp with service and client still null. The test body does not run,
    // but TearDown does, which is why it checks the site again.
    if (!site->available) GTEST_SKIP() << "the sandbox site is not up (sandbox/up)";
    platform::run_process({(testing::project_dir() / "sandbox" / "card").string(), "insert"}, {});
    // The ticket cache lies under the site's home, so signing in and deleting tickets leaves the
    // caller's own tickets alone.
    std::map<std::string, std::string> env = {
        {"VANTREL_DEPLOYMENT_FILE", (testing::sandbox_dir() / "deployment.json").string()},
        {"KRB5_CONFIG", site->credentials["krb5_config"].get<std::string>()},
        {"KRB5CCNAME", "DIR:" + (site->path() / ".tickets").string()}};
    std::filesystem::create_directories(site->path() / ".tickets");
    service = std::make_unique<testing::ServiceProcess>(site->path(), env);
    // Waits at most 250 × 20 ms = 5 s. The token has to be known before the client is built,
    // because it is put in the default headers once.
    for (int i = 0; i < 250 && service->token().empty(); ++i) std::this_thread::sleep_for(20ms);
    client = std::make_unique<httplib::Client>("127.0.0.1", 6001);
    client->set_default_headers({{"X-Vantrel-Token", service->token()}});
    client->set_read_timeout(60, 0);
    // Having a token does not yet mean that the port answers. A refused connection gives an empty
    // result, hence the test of r before its status.
    for (int i = 0; i < 250; ++i) {
      if (auto r = client->Get("/platform"); r && r->status == 200) break;
      std::this_thread::sleep_for(20ms);
    }
  }
  // Puts the card back even when an ASSERT ended the smart card test while it was out.
  void TearDown() override {
    if (site && site->available)
      platform::run_process({(testing::project_dir() / "sandbox" / "card").string(), "insert"}, {});
  }

  // Runs the passcode command anew on each call. The output is trimmed so that its line end does
  // not become part of the passcode.
  std::string passcode() {
    auto r = platform::run_process({site->credentials["passcode_command"].get<std::string>()}, {});
    return platform::trim(r.out);
  }
  httplib::Result get_ticket(const Json& body) { return client->Post("/get-ticket", body.dump(), "application/json"); }
  std::string user() { return site->credentials["remote_user"]; }
  std::string password() { return site->credentials["kerberos_password"]; }
  // Joins the log files with what the process printed, so one search covers both.
  std::string all_logs() {
    std::string text;
    for (auto& entry : std::filesystem::directory_iterator(site->path() / ".Vantrel" / "logs"))
      text += testing::read_text(entry.path());
    return text + service->output();
  }

  // Members are destroyed in reverse order: the client, then the service, and last the home that
  // the service runs in.
  std::unique_ptr<testing::SandboxHome> site;
  std::unique_ptr<testing::ServiceProcess> service;
  std::unique_ptr<httplib::Client> client;
};

// The refused sign-ins come first, while no ticket is held; the good one comes last, so that its
// ticket cannot hide a failure.
TEST_F(SignInTest, KinitDialoguesAnswerAsTheUiExpects) {
  EXPECT_EQ(client->Get("/validate-ticket")->body, "\"KAVRO Kerberos Authentication Required!\"");

  auto unknown = get_ticket({{"method", "kinit"}, {"username", "nosuchuser"}, {"password", "x"}, {"yubikey", "1"}});
  EXPECT_EQ(unknown->status, 400);
  EXPECT_EQ(unknown->body, "\"Invalid Username\"");

  // The wrong password is a distinctive string, so that finding it in the reply or later in the
  // logs can only mean a leak.
  auto wrong_password = get_ticket({{"method", "kinit"}, {"username", user()}, {"password", "canary-Wr0ng-pass"},
                                    {"yubikey", passcode()}});
  EXPECT_EQ(wrong_password->status, 400);
  EXPECT_NE(wrong_password->body.find("Internal kerberos kit error."), std::string::npos);
  EXPECT_EQ(wrong_password->body.find("canary-Wr0ng-pass"), std::string::npos);

  // Only the passcode is wrong here. This gives 403, where the wrong password above gave 400.
  auto wrong_passcode = get_ticket({{"method", "kinit"}, {"username", user()}, {"password", password()}, {"yubikey", "000000"}});
  EXPECT_EQ(wrong_passcode->status, 403);
  EXPECT_NE(wrong_passcode->body.find("Invalid credentials -- kinit Output ==>"), std::string::npos);

  // Takes the first ten characters of the principal as the user name, which fits only a name of
  // exactly that length.
  const std::string expired_user = site->credentials["expired_principal"].get<std::string>().substr(0, 10);
  auto expired = get_ticket({{"method", "kinit"}, {"username", expired_user},
                             {"password", site->credentials["expired_password"]}, {"yubikey", passcode()}});
  EXPECT_EQ(expired->status, 401);
  EXPECT_NE(expired->body.find("Please contact the KAVRO help desk (sandbox-help@sandbox.test)"), std::string::npos);

  EXPECT_EQ(get_ticket({{"method", "smoke-signal"}, {"username", user()}})->body, "\"Unknown auth method smoke-signal\"");
  // With the user name, password and passcode all left out, the route must still reply with an
  // error text.
  EXPECT_NE(get_ticket({{"method", "kinit"}})->body.find("ERROR (see logs for more details): "), std::string::npos);

  auto good = get_ticket({{"method", "kinit"}, {"username", user()}, {"password", password()}, {"yubikey", passcode()}});
  ASSERT_EQ(good->status, 200) << good->body;
  auto validated = client->Get("/validate-ticket");
  ASSERT_EQ(validated->status, 200) << validated->body;
  EXPECT_EQ(Json::parse(validated->body)["results"]["user"], user());

  // No secret reached a log or the console.
  std::string logs = all_logs();
  // The logs were read after the refused and the good attempts, so both passwords have been
  // through the service by now.
  for (const std::string& secret : {password(), std::string("canary-Wr0ng-pass")})
    EXPECT_EQ(logs.find(secret), std::string::npos);

  EXPECT_EQ(client->Get("/delete-ticket")->status, 200);
  EXPECT_EQ(client->Get("/validate-ticket")->status, 400);
}

TEST_F(SignInTest, SmartCardDialogues) {
  const std::string pin = site->credentials["card_pin"];
  platform::run_process({(testing::project_dir() / "sandbox" / "card").string(), "remove"}, {});
  // The PIN is the right one, so the missing card is the only cause of this failure.
  auto no_card = get_ticket({{"method", "pkinit"}, {"username", user()}, {"pin", pin}});
  EXPECT_EQ(no_card->status, 400);
  EXPECT_NE(no_card->body.find("No such file or directory while getting initial credentials."), std::string::npos);

  platform::run_process({(testing::project_dir() / "sandbox" / "card").string(), "insert"}, {});
  auto wrong_pin = get_ticket({{"method", "pkinit"}, {"username", user()}, {"pin", "111111"}});
  EXPECT_EQ(wrong_pin->status, 403);
  // This body is bare text, unlike the kinit replies above, which are JSON strings with their
  // quotes.
  EXPECT_EQ(wrong_pin->body, "Invalid credentials");

  auto good = get_ticket({{"method", "pkinit"}, {"username", user()}, {"pin", pin}});
  ASSERT_EQ(good->status, 200) << good->body;
  EXPECT_EQ(client->Get("/validate-ticket")->status, 200);
  EXPECT_EQ(all_logs().find(pin), std::string::npos);
}

TEST_F(SignInTest, StatusCheckAfterSignInShowsReachableAndDeadSystems) {
  Json before = Json::parse(client->Get("/get-system-status")->body)["results"];
  EXPECT_EQ(before, Json({{"SandSlurm", -1}, {"SandLSF", -1}}));
  // Stopped before the ticket is validated, so that the check meets a dead host from its start.
  testing::StoppedHost down(site->catalogue["SandLSF"]["dns"][0].get<std::string>());
  auto good = get_ticket({{"method", "kinit"}, {"username", user()}, {"password", password()}, {"yubikey", passcode()}});
  ASSERT_EQ(good->status, 200) << good->body;
  ASSERT_EQ(client->Get("/validate-ticket")->status, 200);  // starts the check
  // Polls for about 30 s (300 × 100 ms) until neither system is -1. On running out it returns the
  // last status, and the comparisons below then fail showing it.
  auto settled = [&] {
    Json status;
    for (int i = 0; i < 300; ++i) {
      status = Json::parse(client->Get("/get-system-status")->body)["results"];
      if (status["SandSlurm"] != -1 && status["SandLSF"] != -1) break;
      std::this_thread::sleep_for(100ms);
    }
    return status;
  };
  Json status = settled();
  EXPECT_EQ(status["SandSlurm"], "up");
  EXPECT_EQ(status["SandLSF"], "down");
}

// These routes are asked without signing in first. The bodies are compared as text, so even a
// space in the JSON would matter.
TEST_F(SignInTest, InformationRoutes) {
  EXPECT_EQ(client->Get("/show-pin-in-CAC-UI")->body, R"({"results":true})");
  EXPECT_EQ(client->Get("/get-dont-show-cac-var")->body, R"({"result":false})");
  EXPECT_EQ(client->Get("/get-windows-kerberos-arch")->body, R"({"results":64})");
  auto kit = client->Get("/validate-user-kerberos");
  EXPECT_EQ(Json::parse(kit->body)["results"], site->credentials["kit_dir"]);
  EXPECT_EQ(client->Get("/validate-user-ssh")->status, 200);
}

}  // namespace
}  // namespace vantrel
