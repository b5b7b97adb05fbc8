// Hostile and odd input sent to the real program over HTTP: each gets a
// clear status and the process goes on answering.
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "service_process.h"

namespace vantrel {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Opens and closes `depth` arrays, so nested(2) is [[]] and nested(30000) is 60000 bytes, under
// the 65536 of 64 KiB.
std::string nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

class HostileInputTest : public ::testing::Test {
 protected:
  // The settings are written before the process starts. The token is awaited first because alive()
  // sends it; each wait lasts about 5 seconds at least (250 turns of 20 ms) before giving up.
  void SetUp() override {
    // Wrong-typed settings must not stop the start.
    testing::write_text(home.path() / ".Vantrel" / "user" / "user.json",
                        R"({"logging_level": 10, "system_status_check": "no", "threshold": 2})");
    service = std::make_unique<testing::ServiceProcess>(home.path());
    for (int i = 0; i < 250 && service->token().empty(); ++i) std::this_thread::sleep_for(20ms);
    for (int i = 0; i < 250 && !alive(); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(alive()) << service->output();
  }

  // Reads the token anew on each call, so a client made before the token was known is never
  // reused.
  httplib::Client client() {
    httplib::Client c("127.0.0.1", 6001);
    c.set_default_headers({{"X-Vantrel-Token", service->token()}});
    c.set_read_timeout(20, 0);
    return c;
  }
  // No response counts as not alive, so this serves both to wait for the start and to check that
  // the process outlived a test.
  bool alive() {
    auto res = client().Get("/platform");
    return res && res->status == 200;
  }

  // Declared before the service so that it is destroyed after it: the folder outlasts the object
  // that runs in it.
  testing::TempDir home;
  std::unique_ptr<testing::ServiceProcess> service;
};

TEST_F(HostileInputTest, EachGetsAClearStatusAndTheProcessGoesOn) {
  const std::string too_deep = "\"The request body is JSON nested deeper than 256 levels.\"";
  // Each level opens with 5 bytes and closes with 1, so 9000 levels make 54001 bytes: far deeper
  // than 256, yet within the size limit.
  const std::string deep_object = [] {
    std::string text;
    for (int i = 0; i < 9000; ++i) text += "{\"a\":";
    return text + "1" + std::string(9000, '}');
  }();
  // Only the username varies, so a refusal comes from it. dump() escapes a line break, which keeps
  // the body valid JSON and brings the character to the username check.
  auto sign_in = [](const std::string& user) {
    return Json{{"method", "kinit"}, {"username", user}, {"password", "p"}, {"yubikey", "1"}}.dump();
  };
  // An empty answer leaves the body unchecked, as in the log rows. The row of 60000 unclosed
  // brackets expects the depth message, not a syntax error.
  struct Case {
    std::string method, path, body;
    int status;
    std::string answer;  // exact body when not empty
  } cases[] = {
      // Deep, yet within the 64 KiB a sign-in body may take.
      {"POST", "/get-ticket", nested(30000), 400, too_deep},
      {"POST", "/get-ticket", deep_object, 400, too_deep},
      {"POST", "/get-ticket", std::string(60000, '['), 400, too_deep},
      {"POST", "/get-ticket", "{not json", 400, "\"ERROR (see logs for more details): the request must be a JSON object\""},
      {"POST", "/get-ticket", sign_in("-V"), 400, "\"Invalid Username\""},
      {"POST", "/get-ticket", sign_in("--help"), 400, "\"Invalid Username\""},
      {"POST", "/get-ticket", sign_in("a b"), 400, "\"Invalid Username\""},
      {"POST", "/get-ticket", sign_in("$(touch /tmp/vantrel-pwned)"), 400, "\"Invalid Username\""},
      {"POST", "/get-ticket", sign_in("a\nb"), 400, "\"Invalid Username\""},
      {"POST", "/get-ticket", Json{{"method", "x"}, {"username", "u"}}.dump(), 400, "\"Unknown auth method x\""},
      {"GET", "/logstream?name=..%2Fuser%2Fuser", "", 400, ""},
      {"GET", "/logstream?name=nosuchlog", "", 500, ""},
  };
  for (const auto& test : cases) {
    // Cut to 60 characters so that a failure does not print a body of 60000 bytes.
    SCOPED_TRACE(test.method + " " + test.path + " " + test.body.substr(0, 60));
    auto c = client();
    auto res = test.method == "POST" ? c.Post(test.path, test.body, "application/json") : c.Get(test.path);
    ASSERT_TRUE(res) << "no answer: " << service->output().substr(0, 2000);
    EXPECT_EQ(res->status, test.status) << res->body;
    if (!test.answer.empty()) EXPECT_EQ(res->body, test.answer);
  }
  EXPECT_TRUE(alive());
  // The file would exist if a shell had run the username that holds the touch command.
  EXPECT_FALSE(fs::exists("/tmp/vantrel-pwned"));
  // The settings that could not be used are named in the warnings.
  std::string output = testing::read_text(home.path() / ".Vantrel" / "logs" / "combined.log");
  EXPECT_NE(output.find("Setting 'logging_level' in "), std::string::npos) << output.substr(0, 3000);
  EXPECT_NE(output.find("Setting 'system_status_check' in "), std::string::npos);
}

// An uploaded log whose lines nest too deep or hold wrong-typed fields
// streams its good lines instead of failing or ending the process.
TEST_F(HostileInputTest, UploadedLogWithHostileLinesStillStreams) {
  // Three bad lines precede the good one: an event nested 300000 deep, a text where tunnel is
  // expected otherwise, and a number as timestamp.
  std::string log = "{\"event\": " + nested(300000) + ", \"timestamp\": \"2026-12-14T17:27:50Z\"}\n" +
                    R"({"event": "t", "level": "info", "logger": "x", "tunnel": "yes", "timestamp": "2026-12-14T17:27:50Z"})" + "\n" +
                    R"({"event": "t", "level": "info", "logger": "x", "timestamp": 5})" + "\n" +
                    R"({"event": "good line", "level": "info", "logger": "run", "timestamp": "2026-12-14T17:27:50Z"})" + "\n";
  auto c = client();
  httplib::MultipartFormDataItems form = {{"logfile", log, "odd.log", "text/plain"}};
  ASSERT_EQ(c.Post("/logstream/upload", form)->status, 200);

  std::string seen;
  auto started = std::chrono::steady_clock::now();
  // Returning false ends the request once the good line is in, so the test judges `seen`, not
  // `res`. Chunks are joined first because a line may arrive in pieces. The 8 second limit is
  // checked only when data arrives; the client's read timeout covers a silent stream.
  auto res = c.Get("/logstream?name=user_upload&reload=1", [&](const char* data, size_t size) {
    seen.append(data, size);
    return seen.find("good line") == std::string::npos && std::chrono::steady_clock::now() - started < 8s;
  });
  EXPECT_NE(seen.find("good line"), std::string::npos) << seen;
  // Both lines with a wrong-typed field have the event "t", so finding it quoted would mean that
  // one of them was streamed.
  EXPECT_EQ(seen.find("\"t\""), std::string::npos) << seen;
  EXPECT_EQ(c.Delete("/logstream")->status, 200);
  EXPECT_TRUE(alive());
}

}  // namespace
}  // namespace vantrel
