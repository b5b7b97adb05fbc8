#include <gtest/gtest.h>

#include "openssh_channel.h"
#include "comms/output_filters.h"
#include "comms/remote_communicator.h"
#include "fake_command_runner.h"
#include "logs/log_system.h"
#include "platform/process.h"
#include "platform/shell_words.h"
#include "test_support.h"

namespace vantrel::comms {
namespace {

using platform::Platform;

class ChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logging.configure_base_logging(home.path() / "logs", "DEFAULT", "combined.log", false);
    testing::use_openssh(context, "/home/ana");
    context.runner = &runner;
    context.user_data = Json{{"timeout_frequency", "15"}, {"control_persist", "15"}};
  }
  Json system(std::vector<std::string> dns, Json extra = Json::object()) {
    Json record = {{"name", "Osprey"}, {"auth_type", "KAVROKerberos"}, {"dns", dns}, {"projects_home", "/app/projects"}};
    for (auto& [k, v] : extra.items()) record[k] = v;
    return record;
  }
  std::unique_ptr<RemoteCommunicator> channel(const Json& record) {
    return std::make_unique<RemoteCommunicator>("Osprey", record, logging.get_logger("osprey"), context);
  }
  std::string logged() { return testing::read_text(home.path() / "logs" / "combined.log"); }

  testing::TempDir home;
  logs::LogSystem logging;
  testing::RecordingCommandRunner runner;
  ChannelContext context;
};

const char* kLinuxOptions =
    "/usr/bin/ssh -o StrictHostKeyChecking=accept-new -o ControlMaster=auto "
    "-o ControlPath=/home/ana/.ssh/controlSock%r@%h:%p -o ControlPersist=15s -- ana@";

TEST_F(ChannelTest, SshOptionTablesByPlatformAndSignIn) {
  auto c = channel(system({"login1.example"}));
  c->exec_ssh_cmd("ana", "login1.example", "'squeue -u ana'", "", c->hpc_data());
  EXPECT_EQ(runner.line(0), std::string(kLinuxOptions) + "login1.example squeue -u ana");

  context.host_table = Json{{"login1.example", "10.0.0.5"}, {"hop.example", "10.0.0.9"}};
  context.platform = Platform::Darwin;
  auto jumping = channel(system({"login1.example"}, Json{{"jump_host", "hop.example"}}));
  jumping->exec_ssh_cmd("ana", "login1.example", "hostname", "", jumping->hpc_data());
  EXPECT_EQ(runner.line(1).substr(0, 38), "/usr/bin/ssh -J 10.0.0.9 -K -o StrictH");
  EXPECT_NE(runner.line(1).find("ana@10.0.0.5 hostname"), std::string::npos);

  context.platform = Platform::Linux;
  context.host_table = Json::object();
  context.on_sso_host = true;
  auto sso = channel(system({"login1.example"}));
  sso->exec_ssh_cmd("ana", "login1.example", "hostname", "", sso->hpc_data());
  EXPECT_NE(runner.line(2).find("-i /home/ana/.ssh/ana.id_rsa_sso -p 2020 -o StrictHostKeyChecking=accept-new -- ana@"),
            std::string::npos);

  context.on_sso_host = false;
  context.user_data["pki_creds"] = Json{{"Osprey", {{"username", "ana"}, {"private_key", "/keys/my key"}}}};
  auto pki = channel(system({"login1.example"}, Json{{"auth_type", "PKI"}}));
  EXPECT_EQ(pki->ssh_i_opt(), "-i '/keys/my key'");
  pki->exec_ssh_cmd("ana", "login1.example", "hostname", "", pki->hpc_data());
  EXPECT_EQ(runner.requests[3].argv.at(9), "-i");
  EXPECT_EQ(runner.requests[3].argv.at(10), "/keys/my key");

  auto cloud = channel(system({"gw.example"}, Json{{"auth_type", "DravoGateway"}}));
  EXPECT_EQ(cloud->ssh_i_opt(), " -i /home/ana/.Vantrel/.Osprey-key ");
}

// A command for the POSIX shell: only "/bin/sh -s" on ssh's command line,
// the text (split and joined as ssh would) on its input, in braces whose
// commands read nothing of it; streamed or not, and refused unsplit.
TEST_F(ChannelTest, PosixShellCommandsTravelOnTheInputOfAFixedShell) {
  auto c = channel(system({"login1.example"}));
  const std::string text = platform::shell_quote("printf %s 'a\nb' 2>/dev/null; echo \"$HOME\"");
  c->exec_ssh_cmd("ana", "login1.example", text, "", c->hpc_data(), RemoteCall{.posix_shell = true});
  EXPECT_EQ(runner.line(0), std::string(kLinuxOptions) + "login1.example /bin/sh -s");
  EXPECT_EQ(runner.requests[0].stdin_text, "{\nprintf %s 'a\nb' 2>/dev/null; echo \"$HOME\"\n} </dev/null\nexit\n");

  c->exec_ssh_cmd("ana", "login1.example", "ls -l '~/a b'", "", c->hpc_data(), RemoteCall{.posix_shell = true});
  EXPECT_EQ(runner.requests[1].stdin_text, "{\nls -l ~/a b\n} </dev/null\nexit\n");

  const auto stream = home.path() / "stream.log";
  c->exec_ssh_cmd("ana", "login1.example", "'echo hi'", "", c->hpc_data(),
                  RemoteCall{.posix_shell = true, .out_file = stream});
  EXPECT_EQ(runner.requests[2].stdin_text, "{\necho hi\n} </dev/null\nexit\n");

  c->exec_ssh_cmd("ana", "login1.example", "'echo hi'", "", c->hpc_data());
  EXPECT_EQ(runner.line(3), std::string(kLinuxOptions) + "login1.example echo hi");
  EXPECT_EQ(runner.requests[3].stdin_text, "");

  const CommandOutcome unsplit =
      c->exec_ssh_cmd("ana", "login1.example", "'echo", "", c->hpc_data(), RemoteCall{.posix_shell = true});
  EXPECT_EQ(unsplit.rc, 2);
  EXPECT_NE(unsplit.err.find("Unbalanced quotes"), std::string::npos);
  EXPECT_EQ(runner.requests.size(), 4u);
}

TEST_F(ChannelTest, AttemptsAndLoginHostOrder) {
  struct Case {
    const char* what;
    std::vector<std::string> dns;
    bool check_output, force_node, retry;
    std::vector<std::string> hosts;  // the host of each attempt
    int dns_index_after;
  };
  const Case cases[] = {
      {"one name", {"a"}, true, false, true, {"a"}, 0},
      {"four names", {"a", "b", "c", "d"}, true, false, true, {"a", "b", "c"}, 3},
      {"expected failures ask the same host", {"a", "b", "c"}, false, false, true, {"a", "a", "a"}, 0},
      {"a node stays a node", {"a", "b", "c"}, true, true, true, {"a", "a", "a"}, 0},
      {"no retry", {"a", "b", "c"}, true, false, false, {"a"}, 1},
  };
  for (const auto& c : cases) {
    runner.requests.clear();
    runner.answer(1, "", "boom");
    auto ch = channel(system(c.dns));
    auto result = ch->exec_ssh_cmd(
        "ana", c.dns[0], "false", "", ch->hpc_data(),
        comms::RemoteCall{.check_output = c.check_output, .force_node = c.force_node, .retry = c.retry});
    EXPECT_EQ(result.rc, 1) << c.what;
    ASSERT_EQ(runner.requests.size(), c.hosts.size()) << c.what;
    for (size_t i = 0; i < c.hosts.size(); ++i)
      EXPECT_EQ(runner.requests[i].argv.back(), "false") << c.what;
    for (size_t i = 0; i < c.hosts.size(); ++i)
      EXPECT_EQ(runner.requests[i].argv[runner.requests[i].argv.size() - 2], "ana@" + c.hosts[i]) << c.what;
    EXPECT_EQ(ch->dns_index(), c.dns_index_after) << c.what;
    Json warn = ch->job_status().value("", "warn_msg");
    if (c.check_output) EXPECT_EQ(warn, "'ana@" + c.hosts.back() + " false' returned 1: boom. Retry attempt # " +
                                           std::to_string(c.hosts.size()) + ".") << c.what;
    else EXPECT_TRUE(warn.is_null()) << c.what;
  }
}

TEST_F(ChannelTest, SuccessClearsTheWarningAndTimeOutsGiveCode225) {
  auto c = channel(system({"a", "b"}));
  runner.answer({"", "", platform::kTimedOutCode, true});
  runner.answer(0, "  ok \n");
  auto result = c->exec_ssh_cmd("ana", "a", "hostname", "", c->hpc_data());
  EXPECT_EQ(result, (CommandOutcome{"ok", "", 0}));
  EXPECT_EQ(c->job_status().value("", "warn_msg"), "");
  EXPECT_EQ(runner.requests[0].time_limit_s, 15.0);
  EXPECT_NE(logged().find("timed out after 15.0 seconds"), std::string::npos);
}

TEST_F(ChannelTest, ErrorFiltersAndJobReports) {
  auto c = channel(system({"a"}));
  c->job_status().set_job("77", Json{{"stderr", ""}, {"warn_msg", "old"}, {"apps_launched", ""}});
  struct Case {
    int rc;
    std::string err;
    std::string expected;
  };
  const Case cases[] = {
      {0, "Warning: Permanently added 'x' (ED25519) to the list of known hosts.", ""},
      {0, "Warning: Permanently added 'x' (ED25519) to the list of known hosts.\nqsub: job rejected",
       "Warning: Permanently added 'x' (ED25519) to the list of known hosts.\nqsub: job rejected"},
      {0, "WARNING ** this is a government system ** CAUTION", ""},
      {0, "mesg: ttyname failed: Invalid argument", ""},
      // A first contact's warning does not take the reason of a failure with it.
      {255, "Warning: Permanently added 'a' (ED25519) to the list of known hosts.\r\nana@a: Permission denied (publickey).",
       "Warning: Permanently added 'a' (ED25519) to the list of known hosts.\r\nana@a: Permission denied (publickey)."},
      {3, "real trouble", "real trouble"},
  };
  for (const auto& k : cases) {
    runner.answer(k.rc, "", k.err);
    EXPECT_EQ(c->exec_cmd("/bin/tool", "x", "77").err, k.expected) << k.err;
  }
  EXPECT_EQ(c->job_status().value("77", "stderr"), "real trouble");
  EXPECT_EQ(c->job_status().value("77", "warn_msg"), "");
  runner.answer(255, "", "ssh: connect to host a port 22: Connection timed out");
  c->exec_cmd("/bin/tool", "x", "77");
  EXPECT_EQ(c->job_status().value("77", "warn_msg"), "Network error: Connection timed out. Retrying..");
  runner.answer(0, "-----BEGIN PRIVATE KEY-----\nsecret");
  c->exec_cmd("/bin/tool", "x", "77");
  EXPECT_EQ(logged().find("secret"), std::string::npos);
}

TEST_F(ChannelTest, UnsafeUsersAndHostsAreRefusedBeforeAnythingRuns) {
  auto c = channel(system({"a"}));
  for (const char* user : {"-oProxyCommand=x", "a b", "a;b", "$(id)", "a'b", "", "a:b", "a@b", "a/b", ".a"}) {
    EXPECT_EQ(c->exec_ssh_cmd(user, "a", "true", "", c->hpc_data()).rc, 1) << user;
    c->exec_scp_cmd(user, "a", "/tmp/x", "/tmp/y", true, "", c->hpc_data());
  }
  EXPECT_EQ(c->exec_ssh_cmd("ana", "-oProxyCommand=touch /tmp/x", "true", "", c->hpc_data()).rc, 1);
  c->exec_scp_cmd("ana", "a`id`", "/tmp/x", "/tmp/y", true, "", c->hpc_data());
  // "ana@other:/tmp/y" would copy to host "other".
  c->exec_scp_cmd("ana", "other:x", "/tmp/x", "/tmp/y", true, "", c->hpc_data());
  EXPECT_TRUE(runner.requests.empty());
}

TEST_F(ChannelTest, StreamingCleansLinesAndEndsWithItsMarker) {
  auto c = channel(system({"a"}));
  auto out = home.path() / "stream.txt";
  runner.stream_lines({"\x1b[34m copying \x1b[0m", "caf\xc3\xa9 50%", "Press Return to go on"}, 0);
  EXPECT_EQ(c->exec_cmd("/usr/bin/rsync", "a b", "", true, std::nullopt, out), (CommandOutcome{"", "", 0}));
  EXPECT_EQ(testing::read_text(out), "copying \ncaf 50%\nPress Return to go on\n<===== EOF =====>");
  EXPECT_EQ(runner.replies, std::vector<std::string>{"\r\n"});
  runner.stream_lines({"x"}, 2);
  c->exec_cmd("/usr/bin/rsync", "a b", "", true, std::nullopt, out);
  EXPECT_NE(testing::read_text(out).find("x\n<===== Non 0 Return =====>"), std::string::npos);
  // A missing folder: logged, and the command runs captured instead.
  runner.answer(0, "plain");
  EXPECT_EQ(c->exec_cmd("/usr/bin/rsync", "a b", "", true, std::nullopt, home.path() / "no" / "f").out, "plain");
}

// The stream's reader stops at the first marker: a copy retried on the next
// login host must not end the stream before its last attempt.
TEST_F(ChannelTest, RetriedStreamingCommandsWriteOneMarkerAfterTheLastAttempt) {
  auto c = channel(system({"a", "b", "c"}));
  const auto count = [](const std::string& text, const std::string& marker) {
    size_t n = 0;
    for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) ++n;
    return n;
  };
  struct Case {
    const char* name;
    std::vector<int> codes;
    bool scp;
    const char* ending;
    size_t runs;
  };
  for (const Case& k : {Case{"scp fails then works", {1, 0}, true, "<===== EOF =====>", 2},
                        Case{"scp fails everywhere", {1, 1, 1}, true, "<===== Non 0 Return =====>", 3},
                        Case{"ssh fails then works", {255, 0}, false, "<===== EOF =====>", 2},
                        Case{"ssh fails everywhere", {255, 255, 255}, false, "<===== Non 0 Return =====>", 3}}) {
    SCOPED_TRACE(k.name);
    runner.requests.clear();
    const auto out = home.path() / (std::string(k.scp ? "scp" : "ssh") + std::to_string(k.codes.size()) + ".txt");
    runner.stream_lines({"12%"}, 0);
    runner.stream_codes(k.codes);
    if (k.scp)
      c->exec_scp_cmd("ana", "a", "/l", "r", true, "", c->hpc_data(), comms::RemoteCall{.out_file = out});
    else
      c->exec_ssh_cmd("ana", "a", "'copy x y'", "", c->hpc_data(), comms::RemoteCall{.out_file = out});
    const std::string text = testing::read_text(out);
    EXPECT_EQ(runner.requests.size(), k.runs);
    EXPECT_TRUE(text.ends_with(k.ending)) << text;
    EXPECT_EQ(count(text, "<===== EOF =====>") + count(text, "<===== Non 0 Return =====>"), 1u) << text;
    EXPECT_EQ(count(text, "12%"), k.runs) << text;
  }
  // A copy its caller stopped for want of progress failed, even when the
  // killed program exited 0, and is not tried again.
  runner.requests.clear();
  runner.stream_codes({0});
  const auto stopped = home.path() / "stopped.txt";
  c->exec_scp_cmd("ana", "a", "/l", "r", true, "", c->hpc_data(),
                  comms::RemoteCall{.out_file = stopped, .stopped_by_caller = [] { return true; }});
  EXPECT_EQ(runner.requests.size(), 1u);
  EXPECT_TRUE(testing::read_text(stopped).ends_with("<===== Non 0 Return =====>")) << testing::read_text(stopped);
  // Refused before anything runs: the reader still learns the stream ended.
  const auto refused = home.path() / "refused.txt";
  c->exec_scp_cmd("ana", "a;id", "/l", "r", true, "", c->hpc_data(), comms::RemoteCall{.out_file = refused});
  EXPECT_TRUE(testing::read_text(refused).ends_with("<===== Non 0 Return =====>"));
}

TEST_F(ChannelTest, ScpCommandsByPlatform) {
  auto c = channel(system({"a", "b"}));
  c->exec_scp_cmd("ana", "a", "/tmp/l.txt", "'~/r dir/x'", true, "", c->hpc_data());
  // The copy rides on the login host's master connection, as ssh does.
  const std::string master =
      "-o ControlMaster=auto -o ControlPath=/home/ana/.ssh/controlSock%r@%h:%p -o ControlPersist=15s ";
  EXPECT_EQ(runner.line(0), "/usr/bin/scp " + master +
                                "-o StrictHostKeyChecking=accept-new -S /usr/bin/ssh -- /tmp/l.txt ana@a:~/r dir/x");
  EXPECT_EQ(runner.requests[0].argv[12], "/tmp/l.txt");
  EXPECT_EQ(runner.requests[0].argv[13], "ana@a:~/r dir/x");

  // Streaming goes through script(1), whose shell splits the command again:
  // quotes, blanks and $ in a path reach scp unchanged.
  const std::string hostile = "/tmp/a\"b\"c it's $(touch x)";
  c->exec_scp_cmd("ana", "a", platform::shell_quote(hostile), "x", false, "", c->hpc_data(),
                  comms::RemoteCall{.recursive = true, .out_file = home.path() / "progress"});
  const auto& streamed = runner.requests[1].argv;
  ASSERT_EQ(streamed.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(streamed.begin(), streamed.begin() + 5),
            (std::vector<std::string>{"/usr/bin/script", "-q", "-e", "/dev/null", "-c"}));
  EXPECT_EQ(platform::split_shell_words(streamed[5]),
            (std::vector<std::string>{"/usr/bin/scp", "-r", "-o", "ControlMaster=auto", "-o",
                                      "ControlPath=/home/ana/.ssh/controlSock%r@%h:%p", "-o", "ControlPersist=15s",
                                      "-o", "StrictHostKeyChecking=accept-new", "-S", "/usr/bin/ssh", "--",
                                      "ana@a:x", hostile}));
  // script(1) runs the command with $SHELL: a POSIX one, whatever the user's is.
  ASSERT_TRUE(runner.requests[1].env.has_value());
  EXPECT_EQ(runner.requests[1].env->at("SHELL"), "/bin/sh");
  // What a real shell makes of it, as script(1) runs it.
  auto echoed = platform::run_process({"/bin/sh", "-c", "printf '%s\\n' " + streamed[5]}, {});
  EXPECT_EQ(echoed.out,
            "/usr/bin/scp\n-r\n-o\nControlMaster=auto\n-o\nControlPath=/home/ana/.ssh/controlSock%r@%h:%p\n-o\n"
            "ControlPersist=15s\n-o\nStrictHostKeyChecking=accept-new\n-S\n/usr/bin/ssh\n--\nana@a:x\n" +
                hostile + "\n");

  context.platform = Platform::Darwin;
  auto mac = channel(system({"a", "b"}));
  runner.answer(1, "", "denied");
  runner.answer(0);
  mac->exec_scp_cmd("ana", "a", "/l", "r", true, "", mac->hpc_data());
  ASSERT_EQ(runner.requests.size(), 4u);
  EXPECT_NE(runner.line(2).find("-o GSSAPIDelegateCredentials=no"), std::string::npos);  // variant B first
  EXPECT_EQ(runner.line(3).find("GSSAPIDelegateCredentials"), std::string::npos);         // then A, on host b
  EXPECT_NE(runner.line(3).find("ana@b:r"), std::string::npos);
  EXPECT_TRUE(mac->use_GSSAPI());
}

TEST_F(ChannelTest, KerberosToolsGetTheirEnvironmentWithoutChangingTheService) {
  testing::ScopedEnv kit_libraries("LD_LIBRARY_PATH", "/opt/kit/lib");
  testing::ScopedEnv no_cache("KRB5CCNAME", nullptr);
  auto c = channel(system({"a"}));
  c->exec_ssh_cmd("ana", "a", "true", "", c->hpc_data());
  ASSERT_TRUE(runner.requests[0].env.has_value());
  const auto& env = *runner.requests[0].env;
  EXPECT_FALSE(env.contains("LD_LIBRARY_PATH"));
  EXPECT_EQ(env.at("KRB5CCNAME"), "DIR:/home/ana/.tickets");
  EXPECT_EQ(env.at("PATH"), std::getenv("PATH"));
  EXPECT_EQ(env.at("SHELL"), "/bin/sh");  // runs a ProxyCommand; our quoting is POSIX
  // The service's own environment is what it was: other threads read it.
  EXPECT_STREQ(std::getenv("LD_LIBRARY_PATH"), "/opt/kit/lib");
  EXPECT_EQ(std::getenv("KRB5CCNAME"), nullptr);
  // Other programs get the environment their caller gave.
  std::map<std::string, std::string> given{{"A", "1"}};
  c->exec_cmd("/usr/bin/netstat", "-an", "", true, given);
  EXPECT_EQ(runner.requests[1].env, given);
}

TEST_F(ChannelTest, AllScpAttemptsFailingMarkTheJob) {
  auto c = channel(system({"a", "b"}));
  c->job_status().set_job("9", Json{{"stderr", ""}, {"apps_launched", ""}});
  runner.answer(1, "", "No such file");
  c->exec_scp_cmd("ana", "a", "/l", "r", true, "9", c->hpc_data());
  EXPECT_EQ(runner.requests.size(), 2u);
  EXPECT_EQ(c->job_status().value("9", "apps_launched"), "failed");
  EXPECT_NE(c->job_status().value("9", "stderr").get<std::string>().find("failed due to error: No such file"),
            std::string::npos);
}

TEST_F(ChannelTest, JumpHostWithPlinkStartsNothing) {
  context.ssh_path = [](const std::string&) { return std::string("C:/kit/plink.exe"); };
  auto c = channel(system({"a"}, Json{{"jump_host", "hop"}}));
  EXPECT_EQ(c->exec_ssh_cmd("ana", "a", "x", "", c->hpc_data()),
            (CommandOutcome{"0", "jump_host not supported on windows", 1}));
  EXPECT_TRUE(runner.requests.empty());
}

// No ssh on the workstation: both commands answer why on the job, start nothing.
TEST_F(ChannelTest, NoSshStartsNothingAndTellsTheJob) {
  context.ssh_path = [](const std::string&) { return std::string(); };
  context.scp_path = [](const std::string&) { return std::string(); };
  auto c = channel(system({"a"}));
  c->job_status().set_job("9", Json{{"stderr", ""}});
  EXPECT_EQ(c->exec_ssh_cmd("ana", "a", "x", "9", c->hpc_data()), (CommandOutcome{"", "ssh not found", 1}));
  c->job_status().set_job("10", Json{{"stderr", ""}});
  c->exec_scp_cmd("ana", "a", "/l", "r", true, "10", c->hpc_data());
  EXPECT_EQ(c->job_status().value("9", "stderr"), "ssh not found");
  EXPECT_EQ(c->job_status().value("10", "stderr"), "ssh not found");
  EXPECT_TRUE(runner.requests.empty());
}

TEST_F(ChannelTest, JobStatusUpdates) {
  auto c = channel(system({"a"}));
  c->job_status().set_job("5", Json{{"apps_launched", "success"}});
  c->update_job_status("5", "apps_launched", "failed");
  EXPECT_EQ(c->job_status().value("5", "apps_launched"), "success");
  c->job_status().ignore("6");
  c->update_job_status("6", "stderr", "late");
  EXPECT_EQ(logged().find("Could not write"), std::string::npos);
  c->update_job_status("7", "stderr", "late");
  EXPECT_NE(logged().find("Could not write 'late' to key '7:stderr' in job_status structure."), std::string::npos);
}

TEST(MarkedJson, TakesTheTextBetweenTheLastTwoMarkers) {
  std::string problem;
  const std::string token = kJsonToken;
  EXPECT_EQ(extract_marked_json("banner\n" + token + "{\"a\":1}" + token + "\n" + token + "{\"b\":2}" + token, token,
                                &problem),
            Json({{"b", 2}}));
  EXPECT_EQ(extract_marked_json(token + "{\"a\":1}", token, &problem), Json::object());
  EXPECT_NE(problem.find("did not match unique token"), std::string::npos);
  EXPECT_EQ(extract_marked_json(token + "{bad" + token, token, &problem), Json::object());
  EXPECT_EQ(problem, "Invalid JSON string: {bad");
  EXPECT_EQ(extract_marked_json(std::string(1 << 20, '\xff'), token, &problem), Json::object());
}

}  // namespace
}  // namespace vantrel::comms
