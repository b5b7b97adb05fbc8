// The kinit and pkinit dialogues through a real pseudo-terminal, against a
// fake kit that replays the captured dialogues of the sandbox's kit: what
// the route answers, that secrets never come back, that a kit that stops
// answering is killed at the time limit, and that a hostile user name never
// starts a process.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <mutex>

#include "auth/kerberos_kit.h"
#include "auth/sign_in.h"
#include "auth/tool_search.h"
#include "logs/handlers.h"
#include "logs/logger.h"
#include "recording_log.h"
#include "test_support.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using auth::RouteAnswer;
using platform::Json;

const fs::path kFixtures = fs::path(VANTREL_TEST_FIXTURES) / "kerberos";

// A kit folder whose kinit and pkinit replay one dialogue in one mode.
class SignInTest : public ::testing::Test {
 protected:
  SignInTest() {
    fs::create_directories(kit_dir_);
    fs::create_directories(home_);
    write_program("klist", "#!/bin/sh\nexit 0\n");
    search_.prepend_kerberos_dir(kit_dir_.string());
    kit_ = std::make_unique<auth::KerberosKit>(
        search_, auth::KitSettings{dir_.path() / "base", true, home_, "SANDBOX.TEST", "", platform::Platform::Linux},
        log_);
    log_.add_handler(records_);
  }

  void write_program(const std::string& name, const std::string& text) {
    testing::write_text(kit_dir_ / name, text);
    chmod((kit_dir_ / name).c_str(), 0755);
  }

  void kit_replays(const std::string& dialogue, const std::string& mode) {
    // Records each start, so a refused request can show none happened.
    std::string wrapper = "#!/bin/sh\necho started >> " + (dir_.path() / "starts").string() + "\nexec " +
                          (kFixtures / "fake-kit").string() + " " + (kFixtures / dialogue).string() + " " + mode +
                          " \"$@\"\n";
    write_program("kinit", wrapper);
    write_program("pkinit", wrapper);
  }

  RouteAnswer sign_in(const Json& body) {
    auth::SignInContext c;
    c.kit = kit_.get();
    c.base = dir_.path() / "base";
    c.dev_mode = true;
    c.data_dir = home_ / ".Vantrel";
    c.home = home_;
    c.realm = "SANDBOX.TEST";
    c.help_desk = "help@example.test";
    c.platform = platform::Platform::Linux;
    c.KRB5_CONFIG = &krb5_config_;
    c.log = &log_;
    c.wait_s = wait_s_;
    return auth::get_ticket(body, c);
  }

  static Json kinit(const std::string& user, const std::string& password, const std::string& passcode) {
    return {{"method", "kinit"}, {"username", user}, {"password", password}, {"yubikey", passcode}};
  }

  bool kit_started() { return fs::exists(dir_.path() / "starts"); }

  testing::TempDir dir_;
  fs::path kit_dir_ = dir_.path() / "kit";
  fs::path home_ = dir_.path() / "home";
  auth::ToolSearch search_{dir_.path() / "base", dir_.path() / "home"};
  logs::Logger log_{"signin", logs::Level::Debug, nullptr};
  std::shared_ptr<testing::RecordingLog> records_ = std::make_shared<testing::RecordingLog>();
  std::unique_ptr<auth::KerberosKit> kit_;
  std::optional<std::string> krb5_config_;
  double wait_s_ = 5;
};

const char* kGeneral = "Internal kerberos kit error. kinit prompt failed to return expected output Please try again "
                       "or get a ticket with your local kerberos kit. -- kinit Output ==>";

TEST_F(SignInTest, KinitDialoguesGiveTheAnswersOfTheUi) {
  struct Case {
    const char* dialogue;
    int status;
    std::string message_start;
  } cases[] = {
      {"kinit-success.txt", 200, ""},
      {"kinit-unknown-user.txt", 400, "Invalid Username"},
      {"kinit-wrong-password.txt", 400, kGeneral},
      {"kinit-wrong-passcode.txt", 403, "Invalid credentials -- kinit Output ==>"},
      {"kinit-password-expired.txt", 401, "Password expired.  You must change it now. If you are a new user"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.dialogue);
    kit_replays(test.dialogue, "quiet");
    RouteAnswer answer = sign_in(kinit("sbxuser", "pw-Secret1", "123456"));
    EXPECT_EQ(answer.status, test.status) << answer.message;
    EXPECT_EQ(answer.message.substr(0, test.message_start.size()), test.message_start);
  }
}

// The wrong passcode's answer holds only what kinit printed between the two
// prompts, not its closing error line.
TEST_F(SignInTest, WrongPasscodeAnswersWithTheTextBetweenThePrompts) {
  kit_replays("kinit-wrong-passcode.txt", "quiet");
  RouteAnswer answer = sign_in(kinit("sbxuser", "pw-Secret1", "123456"));
  EXPECT_EQ(answer.status, 403);
  EXPECT_NE(answer.message.find(" for sbxuser@SANDBOX.TEST:"), std::string::npos) << answer.message;
  EXPECT_EQ(answer.message.find("Preauthentication failed"), std::string::npos) << answer.message;
}

// A kit that echoes what it reads puts the secrets in its output; none of
// them reaches the answer or the log, and the text around them is intact.
TEST_F(SignInTest, EchoedSecretsAreRemovedAndNothingElse) {
  struct Case {
    const char* dialogue;
    Json body;
    std::string kept;
  } cases[] = {
      // "e" is also inside "sbxuser": only the echoed word goes.
      {"kinit-wrong-passcode.txt", kinit("sbxuser", "e", "654321"), "sbxuser@SANDBOX.TEST"},
      {"kinit-wrong-password.txt", kinit("sbxuser", "pw-Secret1", "654321"), "Password incorrect"},
      {"kinit-success.txt", kinit("sbxuser", "pw-Secret1", "c"), ""},
      {"pkinit-wrong-pin.txt", Json{{"method", "pkinit"}, {"username", "sbxuser"}, {"pin", "4711"}}, ""},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.dialogue);
    kit_replays(test.dialogue, "echo");
    RouteAnswer answer = sign_in(test.body);
    std::string shown = answer.message + answer.results.dump() + records_->text();
    for (const char* key : {"password", "yubikey", "pin"}) {
      if (!test.body.contains(key)) continue;
      std::string secret = test.body[key];
      // Whole words only: "e" and "c" stay inside other words.
      for (size_t at = shown.find(secret); at != std::string::npos; at = shown.find(secret, at + 1)) {
        bool inside_word = (at > 0 && std::isalnum(static_cast<unsigned char>(shown[at - 1]))) ||
                           std::isalnum(static_cast<unsigned char>(shown[at + secret.size()]));
        EXPECT_TRUE(inside_word) << key << " shown in: " << shown;
      }
    }
    EXPECT_NE(shown.find(test.kept), std::string::npos) << shown;
  }
}

TEST(SecretRemoval, RemovesWholeOccurrencesOnly) {
  struct Case {
    std::string text, secret, expected;
  } cases[] = {
      {"ticket", "c", "ticket"},
      {"Passcode: c\r\nticket c", "c", "Passcode:   ticket "},
      {"pw-1 pw-1x xpw-1", "pw-1", " pw-1x xpw-1"},
      {"a b c", "", "a b c"},
      {"s3cr3t@REALM", "s3cr3t", "@REALM"},
      {"\xc3\xa9pass pass", "pass", "\xc3\xa9pass "},
  };
  for (const auto& test : cases)
    EXPECT_EQ(auth::without_secrets(test.text, {test.secret}), test.expected) << test.text;
}

// A kit that prompts again, or closes its terminal and keeps running, is
// killed at the time limit and the route answers with the time-out.
TEST_F(SignInTest, AKitThatNeverFinishesIsKilledAtTheLimit) {
  wait_s_ = 1;
  for (const char* mode : {"stall", "detach"}) {
    SCOPED_TRACE(mode);
    kit_replays("kinit-success.txt", mode);
    auto started = std::chrono::steady_clock::now();
    RouteAnswer answer = sign_in(kinit("sbxuser", "pw-Secret1", "123456"));
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.message.substr(0, std::string(kGeneral).size()), kGeneral) << answer.message;
    EXPECT_LT(took, 4.0);
  }
  kit_replays("pkinit-wrong-pin.txt", "detach");
  RouteAnswer answer = sign_in(Json{{"method", "pkinit"}, {"username", "sbxuser"}, {"pin", "4711"}});
  EXPECT_EQ(answer.status, 403);  // the PIN prompt came back before the kit went quiet
}

TEST_F(SignInTest, HostileUserNamesNeverStartTheKit) {
  kit_replays("kinit-success.txt", "quiet");
  for (const char* user : {"-V", "--help", "a b", "a;touch x", "$(id)", "a'b", "a\"b", "`id`", "a\nb", "",
                           "user@OTHER.REALM", "a/b"}) {
    EXPECT_EQ(sign_in(kinit(user, "pw", "1")).message, "Invalid Username") << user;
    EXPECT_EQ(sign_in(Json{{"method", "pkinit"}, {"username", user}, {"pin", "1"}}).message, "Invalid Username");
  }
  EXPECT_FALSE(kit_started());
  EXPECT_EQ(sign_in(kinit("first.last-2_x", "pw", "1")).status, 200);
  EXPECT_TRUE(kit_started());
}

// A request the dialogue cannot use is refused with its reason, before
// the kit runs.
TEST_F(SignInTest, MalformedRequestsAreRefusedWithTheReason) {
  kit_replays("kinit-success.txt", "quiet");
  const std::pair<Json, std::string> cases[] = {
      {Json::array(), "the request must be a JSON object"},
      {Json{{"username", "sbxuser"}}, "'method' is missing"},
      {Json{{"method", 1}, {"username", "sbxuser"}}, "'method' must be text"},
      {Json{{"method", "kinit"}}, "'username' is missing"},
      {Json{{"method", "kinit"}, {"username", "sbxuser"}, {"yubikey", "1"}}, "'password' is missing"},
      {Json{{"method", "kinit"}, {"username", "sbxuser"}, {"password", "pw"}, {"yubikey", 123456}},
       "'yubikey' must be text"},
      {Json{{"method", "pkinit"}, {"username", "sbxuser"}, {"pin", 4711}}, "'pin' must be text"},
  };
  for (const auto& [body, reason] : cases) {
    RouteAnswer answer = sign_in(body);
    EXPECT_EQ(answer.status, 400) << body.dump();
    EXPECT_EQ(answer.message, "ERROR (see logs for more details): " + reason) << body.dump();
  }
  EXPECT_FALSE(kit_started());
}

// The chosen configuration and the kit's libraries reach kinit through its
// own environment; the service's environment is left alone.
TEST_F(SignInTest, KinitGetsItsConfigurationWithoutChangingTheService) {
  testing::ScopedEnv unset("KRB5_CONFIG", nullptr);
  krb5_config_ = (dir_.path() / "krb5.conf").string();
  kit_replays("kinit-success.txt", "env");
  RouteAnswer answer = sign_in(kinit("sbxuser", "pw", "1"));
  ASSERT_EQ(answer.status, 200) << answer.message;
  EXPECT_NE(answer.results.get<std::string>().find("KRB5_CONFIG=" + *krb5_config_), std::string::npos)
      << answer.results;
  EXPECT_NE(answer.results.get<std::string>().find("LD_LIBRARY_PATH=" + kit_->ld_path()), std::string::npos);
  EXPECT_EQ(std::getenv("KRB5_CONFIG"), nullptr);
}

}  // namespace
}  // namespace vantrel
