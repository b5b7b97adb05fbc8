// The terminal and stop-plugin routes of the real program: the request
// checks and their messages, and a terminal that reaches the recording
// TERMINAL program with the login host of the system's catalogue record.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "service_process.h"
#include "token_client.h"

namespace vantrel {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

using testing::api_client;

class JobActionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Lanner signs in with PKI credentials, so its launcher has a user from
    // the settings; Kestrel has none until a Kerberos sign-in.
    fs::create_directories(home.path() / ".Vantrel" / "user");
    testing::write_text(home.path() / ".Vantrel" / "user" / "user.json",
                        Json{{"pki_creds", {{"Lanner", {{"username", "ana"}, {"private_key", "/nonexistent/key"}}}}}}
                            .dump());
    terminal = home.path() / "record-terminal";
    testing::write_text(terminal, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> \"$0.calls\"\n");
    fs::permissions(terminal, fs::perms(0755));
    service = std::make_unique<testing::ServiceProcess>(home.path(),
                                                        std::map<std::string, std::string>{{"TERMINAL", terminal}});
    for (int i = 0; i < 250 && service->token().empty(); ++i) std::this_thread::sleep_for(20ms);
    for (int i = 0; i < 250; ++i) {
      auto res = api_client(service->token()).Get("/platform");
      if (res && res->status == 200) return;
      std::this_thread::sleep_for(20ms);
    }
    FAIL() << service->output();
  }

  httplib::Result terminal_request(const Json& body) {
    return api_client(service->token()).Post("/launch-terminal", body.dump(), "application/json");
  }

  testing::TempDir home;
  fs::path terminal;
  std::unique_ptr<testing::ServiceProcess> service;
};

TEST_F(JobActionsTest, LaunchTerminalChecksTheRequestAndOpensTheTerminal) {
  struct Case {
    Json body;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {{{"nodes", Json::array()}, {"job_id", "7"}}, 400, "Missing 'hpc' POST parameter"},
      {{{"hpc", "Lanner"}, {"job_id", "7"}}, 400, "Missing 'nodes' POST parameter"},
      {{{"hpc", "Lanner"}, {"nodes", Json::array()}}, 400, "Missing 'job_id' POST parameter"},
      {{{"hpc", "Lanner"}, {"nodes", "node01"}, {"job_id", "7"}},
       400,
       "'nodes' POST parameter must be an array. Even an empty array will do."},
      {{{"hpc", "Nowhere"}, {"nodes", Json::array()}, {"job_id", "7"}}, 400,
       "Could not find the requested HPC \"Nowhere\""},
      {{{"hpc", "Kestrel"}, {"nodes", Json::array()}, {"job_id", "7"}}, 500, "Username is not set."},
      {{{"hpc", "Lanner"}, {"nodes", {"node01;touch /tmp/canary"}}, {"job_id", "7"}}, 400,
       "Cannot open terminal: node 'node01;touch /tmp/canary' is not a plain user or host name."},
  };
  for (const auto& c : cases) {
    auto res = terminal_request(c.body);
    ASSERT_TRUE(res) << c.body.dump();
    EXPECT_EQ(res->status, c.status) << c.body.dump();
    EXPECT_EQ(res->body, Json(c.message).dump()) << c.body.dump();
  }
  EXPECT_FALSE(fs::exists(terminal.string() + ".calls"));

  auto res = terminal_request({{"hpc", "Lanner"}, {"nodes", Json::array()}, {"job_id", "7"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "");
  std::string calls;
  for (int i = 0; i < 100 && calls.find("ana@lanner.research.example.edu") == std::string::npos; ++i) {
    std::this_thread::sleep_for(50ms);
    calls = testing::read_text(terminal.string() + ".calls");
  }
  EXPECT_EQ(calls.rfind("-e\nbash\n-c\n", 0), 0u) << calls;
  EXPECT_NE(calls.find("\nana@lanner.research.example.edu\n"), std::string::npos) << calls;
}

TEST_F(JobActionsTest, StopPluginAnswersEmptyOrTheDefaultError) {
  auto client = api_client(service->token());
  // A job the cache does not hold: nothing to stop, nothing fails.
  auto res = client.Put("/stop-plugin?system=Lanner&jobId=77&plugin=jupyter", "", "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "");
  // No user, an unknown system, a missing value: the server's default error.
  for (const char* target : {"/stop-plugin?system=Kestrel&jobId=77&plugin=jupyter",
                             "/stop-plugin?system=Nowhere&jobId=77&plugin=jupyter", "/stop-plugin?system=Lanner"}) {
    res = client.Put(target, "", "text/plain");
    ASSERT_TRUE(res) << target;
    EXPECT_EQ(res->status, 500) << target;
  }
  // Log records reach the file through a background writer: give it a moment.
  const auto log = home.path() / ".Vantrel" / "logs" / "combined.log";
  for (int i = 0; i < 100 && testing::read_text(log).find("User not set!") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_NE(testing::read_text(log).find("User not set!"), std::string::npos);
}

}  // namespace
}  // namespace vantrel
