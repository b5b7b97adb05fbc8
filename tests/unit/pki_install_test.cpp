// Installing a workstation's public key over a password login: the remote
// command run for real by sh, the password dialogue with a fake ssh in a
// pseudo-terminal, and the channel that proves a key on its own.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "openssh_channel.h"
#include "auth/key_install.h"
#include "comms/remote_communicator.h"
#include "fake_command_runner.h"
#include "logs/log_system.h"
#include "platform/process.h"
#include "platform/shell_words.h"
#include "platform/text.h"
#include "test_support.h"

namespace vantrel::auth {
namespace {

namespace fs = std::filesystem;
using platform::Json;

using testing::mode_of;

// Runs the remote command as the remote login shell would, in `home`.
platform::ProcessResult run_remote(const fs::path& home, const std::string& line, const std::string& comment) {
  platform::ProcessOptions options;
  options.env = std::map<std::string, std::string>{{"HOME", home.string()}, {"PATH", "/usr/bin:/bin"}};
  options.time_limit_s = 10;
  return platform::run_process({"/bin/bash", "-c", authorized_keys_remote_command(line, comment)}, options);
}

TEST(AuthorizedKeys, FirstInstallMakesThePrivateFolderAndFile) {
  testing::TempDir remote;
  auto result = run_remote(remote.path(), "ssh-rsa AAAAB3/x+y= ana_vantrel@ws1", "ana_vantrel@ws1");
  EXPECT_EQ(result.rc, 0) << result.err;
  EXPECT_EQ(platform::trim(result.out), kKeyInstalledMarker);
  EXPECT_EQ(mode_of(remote.path() / ".ssh"), 0700u);
  EXPECT_EQ(mode_of(remote.path() / ".ssh/authorized_keys"), 0600u);
  EXPECT_EQ(testing::read_text(remote.path() / ".ssh/authorized_keys"), "ssh-rsa AAAAB3/x+y= ana_vantrel@ws1\n");
}

TEST(AuthorizedKeys, ReinstallingReplacesThisWorkstationsLinesAndKeepsEveryOther) {
  testing::TempDir remote;
  const std::string others =
      "# keys\n"
      "ssh-ed25519 AAAAother bob@laptop\n"
      "from=\"10.0.0.1\" ssh-rsa AAAAold ana_vantrel@ws1\n"
      "ssh-rsa AAAAlonger xana_vantrel@ws1\n"
      "ssh-rsa AAAAsuffix ana_vantrel@ws1.example\n"
      "ssh-rsa AAAAtwice ana_vantrel@ws1\n"
      "\n"
      "ssh-rsa AAAAnoeol carol@desk";
  testing::write_text(remote.path() / ".ssh/authorized_keys", others);
  for (const char* key : {"ssh-rsa AAAAnew1 ana_vantrel@ws1", "ssh-rsa AAAAnew2 ana_vantrel@ws1",
                          "ssh-rsa AAAAnew2 ana_vantrel@ws1"})
    ASSERT_EQ(run_remote(remote.path(), key, "ana_vantrel@ws1").rc, 0);
  EXPECT_EQ(testing::read_text(remote.path() / ".ssh/authorized_keys"),
            "# keys\n"
            "ssh-ed25519 AAAAother bob@laptop\n"
            "ssh-rsa AAAAlonger xana_vantrel@ws1\n"
            "ssh-rsa AAAAsuffix ana_vantrel@ws1.example\n"
            "\n"
            "ssh-rsa AAAAnoeol carol@desk\n"
            "ssh-rsa AAAAnew2 ana_vantrel@ws1\n");
  EXPECT_EQ(mode_of(remote.path() / ".ssh/authorized_keys"), 0600u);
  EXPECT_FALSE(fs::exists(remote.path() / ".ssh/authorized_keys.vantrel-new"));
}

TEST(AuthorizedKeys, HostileTextArrivesAsItIs) {
  testing::TempDir remote;
  for (const std::string odd : {"$(touch x)", "`touch x`", "a'b\"c", "; touch x", "a b\tc", "%s\\n"}) {
    SCOPED_TRACE(odd);
    const std::string line = "ssh-rsa " + odd + " c@w";
    ASSERT_EQ(run_remote(remote.path(), line, "c@w").rc, 0);
    EXPECT_EQ(testing::read_text(remote.path() / ".ssh/authorized_keys"), line + "\n");
  }
  EXPECT_FALSE(fs::exists(remote.path() / ".ssh/x"));
  EXPECT_FALSE(fs::exists(remote.path() / "x"));
}

TEST(PasswordLogin, SshIsToldToAskForAPasswordOnceAndShareNothing) {
  std::string line;
  for (const auto& word : password_login_argv("/usr/bin/ssh", "ana", "10.0.0.5", "true")) line += word + " ";
  EXPECT_EQ(line,
            "/usr/bin/ssh -F /dev/null -p 22 -o StrictHostKeyChecking=accept-new -o PubkeyAuthentication=no "
            "-o GSSAPIAuthentication=no -o PreferredAuthentications=keyboard-interactive,password "
            "-o NumberOfPasswordPrompts=1 -o ControlMaster=no -o ControlPath=none -o ConnectTimeout=20 "
            "-o LogLevel=ERROR -- ana@10.0.0.5 true ");
  auto env = password_login_environment({{"SSH_ASKPASS", "/x"}, {"SSH_ASKPASS_REQUIRE", "force"},
                                         {"LD_LIBRARY_PATH", "/kit"}, {"HOME", "/h"}});
  EXPECT_EQ(env, (std::map<std::string, std::string>{{"HOME", "/h"}}));
}

// A stand-in for ssh in a pseudo-terminal: asks for the password with echo
// off as ssh does, compares it with the one in a file, and runs the remote
// command in a folder of its own. `mode` chooses a failure instead.
class FakeSshLogin : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::write_text(dir_.path() / "expected", kPassword);
    testing::write_text(ssh_, R"SH(#!/bin/bash
d=$(dirname "$0")
printf '%s\n' "$@" > "$d/argv"
env > "$d/environ"
case "$(cat "$d/mode" 2>/dev/null)" in
  refused) echo "ssh: connect to host ${@: -2:1} port 22: Connection refused" >&2; exit 255;;
  mute) sleep 60;;
  nokeys) echo "${@: -2:1}: Permission denied (publickey)." >&2; exit 255;;
esac
printf "%s's password: " "${@: -2:1}"
stty -echo; IFS= read -r pw; stty echo; echo
if [ "$pw" != "$(cat "$d/expected")" ]; then echo "${@: -2:1}: Permission denied (publickey,password)." >&2; exit 255; fi
[ "$(cat "$d/mode" 2>/dev/null)" = hang ] && sleep 60
HOME="$d/remote" /bin/bash -c "${@: -1}"
)SH");
    fs::permissions(ssh_, fs::perms::owner_all);
  }

  InstallResult install(const std::string& password, const std::string& mode = "") {
    testing::write_text(dir_.path() / "mode", mode);
    KeyInstallRequest request{ssh_.string(), "ana", "10.0.0.5", password, "ssh-rsa AAAAkey ana_vantrel@ws1",
                              "ana_vantrel@ws1", {{"PATH", "/usr/bin:/bin"}}, 2};
    return install_public_key(request);
  }

  std::string recorded(const char* name) { return testing::read_text(dir_.path() / name); }

  static constexpr const char* kPassword = "c4n4ry-Pa55 'w0rd\"";
  testing::TempDir dir_;
  fs::path ssh_ = dir_.path() / "ssh";
};

TEST_F(FakeSshLogin, TheRightPasswordInstallsTheKeyAndNeverLeavesTheTerminal) {
  auto result = install(kPassword);
  EXPECT_EQ(result.outcome, InstallOutcome::Installed) << result.error;
  EXPECT_EQ(testing::read_text(dir_.path() / "remote/.ssh/authorized_keys"), "ssh-rsa AAAAkey ana_vantrel@ws1\n");
  EXPECT_EQ(recorded("argv").find("c4n4ry"), std::string::npos);
  EXPECT_EQ(recorded("environ").find("c4n4ry"), std::string::npos);
  EXPECT_NE(recorded("argv").find("ana@10.0.0.5\nsh -c "), std::string::npos);
}

TEST_F(FakeSshLogin, FailuresAreTellableApartAndCarryNoPassword) {
  struct Case {
    const char* password;
    const char* mode;
    InstallOutcome outcome;
    const char* error_part;
  } cases[] = {
      {"wrong", "", InstallOutcome::WrongPassword, "10.0.0.5 refused the password"},
      {kPassword, "refused", InstallOutcome::Failed, "Connection refused"},
      {kPassword, "nokeys", InstallOutcome::Failed, "Permission denied (publickey)"},
      {kPassword, "mute", InstallOutcome::Failed, "no password prompt from 10.0.0.5 within 2 s"},
      {kPassword, "hang", InstallOutcome::Failed, "no answer from 10.0.0.5 within 2 s after the password"},
      {"two\nlines", "", InstallOutcome::Failed, "a password cannot hold a line break"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    auto result = install(c.password, c.mode);
    EXPECT_EQ(result.outcome, c.outcome);
    EXPECT_NE(result.error.find(c.error_part), std::string::npos) << result.error;
    EXPECT_EQ(result.error.find("c4n4ry"), std::string::npos) << result.error;
    EXPECT_FALSE(fs::exists(dir_.path() / "remote/.ssh/authorized_keys"));
  }
}

TEST(ProvingChannel, SignsInAfreshWithTheKeyAlone) {
  testing::TempDir dir;
  logs::LogSystem logging;
  logging.configure_base_logging(dir.path() / "logs", "DEFAULT", "combined.log", false);
  testing::RecordingCommandRunner runner;
  runner.answer(0, "Linux");
  comms::ChannelContext context;
  testing::use_openssh(context, "/home/ana");
  context.runner = &runner;
  context.user_data = Json{{"control_persist", "15"}};
  const Json record = {{"name", "Heron"}, {"auth_type", "PKI"}, {"dns", {"login1.example"}}};
  comms::RemoteCommunicator live("Heron", record, logging.get_logger("heron"), context);
  comms::RemoteCommunicator trial("Heron", record, logging.get_logger("heron"), context);
  trial.set_ssh_i_opt("-i '/home/ana/my keys/id'");
  trial.prove_identity_alone();
  trial.exec_ssh_cmd("ana", "login1.example", "'uname'", "", record);
  EXPECT_EQ(runner.line(0),
            "/usr/bin/ssh -o StrictHostKeyChecking=accept-new -o ControlMaster=no -o ControlPath=none "
            "-o IdentitiesOnly=yes -o BatchMode=yes -i /home/ana/my keys/id -- ana@login1.example uname");
  EXPECT_EQ(live.ssh_i_opt(), "");
  live.set_ssh_i_opt("-i /k");
  live.exec_ssh_cmd("ana", "login1.example", "'uname'", "", record);
  EXPECT_NE(runner.line(1).find("ControlMaster=auto"), std::string::npos);
  EXPECT_NE(runner.line(1).find("-i /k -- ana@"), std::string::npos);
}

}  // namespace
}  // namespace vantrel::auth
