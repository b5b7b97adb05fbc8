// The remote command channel against the sandbox site: real ssh, scp,
// sshd and Kerberos.
#include <gtest/gtest.h>

#include <regex>

#include "../unit/openssh_channel.h"
#include "comms/remote_communicator.h"
#include "logs/log_system.h"
#include "platform/shell_words.h"
#include "sandbox_support.h"

namespace vantrel::comms {
namespace {

using testing::SandboxHome;

// Runs RemoteCommunicator's commands and copies on the sandbox's login hosts and compares exit
// codes, output and copied files with exact expectations. SetUp prepares one ChannelContext from
// the site's user data and host table, and channel() builds a communicator for a named system from
// it. A test that needs other settings changes the context before it calls channel(). Commands
// return their output in the result, or, when an out_file is given, write it to that file followed
// by an end marker.
class ChannelSandboxTest : public testing::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    // A skip inside the base SetUp only returns from that function, so the rest of this one needs
    // its own check.
    if (!ready()) return;
    logging.configure_base_logging(site->path() / "logs", "DEFAULT", "combined.log", false);
    std::filesystem::create_directories(site->path() / ".ssh");
    testing::use_openssh(context, site->path());
    context.user_data = site->user_data;
    context.host_table = site->deployment["HPC_DNS_CACHE_DICT"];
  }
  std::unique_ptr<RemoteCommunicator> channel(const std::string& system) {
    return std::make_unique<RemoteCommunicator>(system, site->catalogue[system], logging.get_logger(system), context);
  }
  std::string first_host(const std::string& system) { return site->catalogue[system]["dns"][0]; }

  logs::LogSystem logging;
  ChannelContext context;
};

TEST_F(ChannelSandboxTest, ACommandAndACopyOnEverySystem) {
  for (auto& [system, record] : site->catalogue.items()) {
    auto c = channel(system);
    const std::string user = site->user_of(system);
    // The single quotes keep the command one word and leave $USER for the remote shell to expand.
    // The user name is then the first line of the output and the host name the second.
    auto result = c->exec_ssh_cmd(user, first_host(system), "'echo $USER; hostname'", "", record);
    ASSERT_EQ(result.rc, 0) << system << ": " << result.err;
    EXPECT_EQ(result.out.substr(0, result.out.find('\n')), user) << system;

    auto local = site->path() / ("copy-" + system + ".txt");
    testing::write_text(local, "payload of " + system + "\n");
    // The flag gives the direction: true sends the local file, false fetches the remote one. The
    // fetch goes to a different local file, so its text can only have come from the remote side.
    c->exec_scp_cmd(user, first_host(system), local.string(), "vantrel-copy.txt", true, "", record);
    auto back = site->path() / ("back-" + system + ".txt");
    c->exec_scp_cmd(user, first_host(system), back.string(), "vantrel-copy.txt", false, "", record);
    EXPECT_EQ(testing::read_text(back), "payload of " + system + "\n") << system;
  }
}

TEST_F(ChannelSandboxTest, ADeadLoginHostFallsBackToTheNextAndMovesTheIndex) {
  auto c = channel("SandSlurm");
  testing::StoppedHost down(first_host("SandSlurm"));
  // The call still names the first host; moving on to the next one happens inside it.
  auto result = c->exec_ssh_cmd(site->user_of("SandSlurm"), first_host("SandSlurm"), "hostname", "", c->hpc_data());
  EXPECT_EQ(result.rc, 0) << result.err;
  EXPECT_EQ(result.out, "login2");
  // The index counts from 0, so 1 is the second entry of the system's dns list.
  EXPECT_EQ(c->dns_index(), 1);
  EXPECT_NE(c->job_status().value("", "warn_msg"), nullptr);
}

TEST_F(ChannelSandboxTest, ManyCommandsShareOneAuthenticatedSession) {
  auto log_file = testing::sandbox_dir() / "log" / "sshd-lsf01.log";
  // Counts the sign-ins sshd has logged. The log may hold earlier ones, so only the difference
  // between two counts means anything.
  auto accepted = [&] {
    std::string text = testing::read_text(log_file);
    size_t count = 0;
    for (size_t at = text.find("Accepted "); at != std::string::npos; at = text.find("Accepted ", at + 1)) ++count;
    return count;
  };
  auto c = channel("SandLSF");
  size_t before = accepted();
  // The first command signs in and the other 14 must reuse its session; separate connections would
  // add 15 to the count.
  for (int i = 0; i < 15; ++i)
    ASSERT_EQ(c->exec_ssh_cmd(site->user_of("SandLSF"), first_host("SandLSF"), "true", "", c->hpc_data(),
                              comms::RemoteCall{.log_message = false})
                  .rc,
              0);
  EXPECT_EQ(accepted() - before, 1u);
}

TEST_F(ChannelSandboxTest, AHungRemoteCommandIsKilledAtTheTimeLimit) {
  // Has to be set before channel() is called, which builds the communicator from the context.
  context.user_data["timeout_frequency"] = "2";
  auto c = channel("SandPBS");
  auto started = std::chrono::steady_clock::now();
  auto result = c->exec_ssh_cmd(site->user_of("SandPBS"), first_host("SandPBS"), "'sleep 60'", "", c->hpc_data());
  EXPECT_EQ(result.rc, 225);
  EXPECT_NE(result.err.find("timed out after 2.0 seconds"), std::string::npos);
  // Well below the 60 seconds of the sleep, so the command cannot have run to its end, yet with
  // room for connecting beyond the 2 second limit.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

TEST_F(ChannelSandboxTest, StreamingKeepsPrintableAsciiAndEndsWithItsMarker) {
  auto c = channel("SandSlurm");
  auto out = site->path() / "stream.log";
  // The doubled backslashes leave the escapes to the remote printf, which turns them into colour
  // codes and the two UTF-8 bytes of an accented e.
  auto remote = platform::shell_quote("printf '\\033[34mblue\\033[0m caf\\303\\251 done\\n'");
  auto result = c->exec_ssh_cmd(site->user_of("SandSlurm"), first_host("SandSlurm"), remote, "", c->hpc_data(),
                                comms::RemoteCall{.out_file = out});
  // With an out_file the output goes to the file alone, and the result's texts stay empty.
  EXPECT_EQ(result, (CommandOutcome{"", "", 0}));
  std::string text = testing::read_text(out);
  // Colour codes vanish whole, not just their escape byte, and both bytes of the accented letter
  // are dropped, which leaves "caf".
  EXPECT_EQ(text, "blue caf done\n<===== EOF =====>");

  auto local = site->path() / "big.bin";
  testing::write_text(local, std::string(200000, 'x'));
  auto progress = site->path() / "copy-progress.log";
  c->exec_scp_cmd(site->user_of("SandSlurm"), first_host("SandSlurm"), local.string(), "big.bin", true, "",
                  c->hpc_data(), comms::RemoteCall{.out_file = progress});
  std::string shown = testing::read_text(progress);
  EXPECT_TRUE(shown.ends_with("<===== EOF =====>")) << shown;
  // scp redraws its progress line with carriage returns, so these are allowed beside newlines,
  // tabs and the printable range 0x20 to 0x7e.
  for (unsigned char ch : shown) EXPECT_TRUE(ch == '\n' || ch == '\r' || ch == '\t' || (ch >= 0x20 && ch < 0x7f));
}

// A streamed copy runs scp under script(1), whose shell splits the command
// again: a hostile local name still arrives whole, both ways.
TEST_F(ChannelSandboxTest, AStreamedCopyKeepsQuotesAndBlanksOfItsPaths) {
  auto c = channel("SandSlurm");
  const std::string user = site->user_of("SandSlurm");
  auto local = site->path() / "a\"b\"c it's $(x).txt";
  testing::write_text(local, "quoted payload\n");
  auto progress = site->path() / "quoted-progress.log";
  // The caller quotes the path here, since it holds blanks, quotes and a command substitution; the
  // plain names in the other tests go in as they are.
  c->exec_scp_cmd(user, first_host("SandSlurm"), platform::shell_quote(local.string()), "vantrel-quoted.txt", true, "",
                  c->hpc_data(), comms::RemoteCall{.out_file = progress});
  EXPECT_TRUE(testing::read_text(progress).ends_with("<===== EOF =====>")) << testing::read_text(progress);
  auto back = site->path() / "back \"quoted\".txt";
  c->exec_scp_cmd(user, first_host("SandSlurm"), platform::shell_quote(back.string()), "vantrel-quoted.txt", false, "",
                  c->hpc_data(), comms::RemoteCall{.out_file = progress});
  EXPECT_EQ(testing::read_text(back), "quoted payload\n");
  // This is the name that would result if a shell took the double quotes away.
  EXPECT_FALSE(std::filesystem::exists(site->path() / "abc it's $(x).txt"));
}

TEST_F(ChannelSandboxTest, TheUserCheckReadsTheSiteTool) {
  auto c = channel("SandSlurm");
  ASSERT_TRUE(c->run_user_checks_set_hpc_vars(site->user_of("SandSlurm"), 0));
  Json variables = c->hpc_variables();
  EXPECT_TRUE(variables.contains("$HOME"));
  EXPECT_EQ(variables["$PROJECTS_HOME"], site->catalogue["SandSlurm"]["projects_home"]);
}

TEST_F(ChannelSandboxTest, HostileValuesArriveByteForByteAndRunNothing) {
  // The process id keeps a file left by another run from failing the check.
  auto canary = std::filesystem::path("/tmp") / ("vantrel-canary-" + std::to_string(getpid()));
  const std::string hostile = "$(touch " + canary.string() + ");`touch " + canary.string() +
                              "`; it's \"quoted\"  two  blanks\nnew line \\ back";
  auto c = channel("SandPBS");
  // Two layers of quoting: the inner one makes the value a single argument of the remote printf,
  // the outer one makes the whole command a single word for exec_ssh_cmd. With %s, printf neither
  // interprets the backslash nor adds a newline.
  std::string remote = "printf %s " + platform::shell_quote(hostile);
  auto result = c->exec_ssh_cmd(site->user_of("SandPBS"), first_host("SandPBS"), platform::shell_quote(remote), "",
                                c->hpc_data());
  ASSERT_EQ(result.rc, 0) << result.err;
  EXPECT_EQ(result.out, hostile);
  EXPECT_FALSE(std::filesystem::exists(canary));
}

// Sites give csh and tcsh as login shells too. A command marked for the
// POSIX shell reaches /bin/sh as written, whatever the login shell makes
// of quoting, line breaks and redirections.
TEST_F(ChannelSandboxTest, ATcshLoginShellRunsPosixCommandsAsWritten) {
  site->use_tcsh_user();
  // The context holds the copy made in SetUp, from before the switch of user, so it is taken again
  // before channel() is called.
  context.user_data = site->user_data;
  auto c = channel("SandPBS");
  const std::string user = site->user_of("SandPBS");
  const std::string host = first_host("SandPBS");
  ASSERT_EQ(user, site->credentials["tcsh_user"]);
  auto run = [&](const std::string& remote, bool posix_shell) {
    return c->exec_ssh_cmd(user, host, platform::shell_quote(remote), "", c->hpc_data(),
                           RemoteCall{.check_output = false, .retry = false, .posix_shell = posix_shell});
  };
  // The variable shell is set by tcsh itself, so this proves that an unmarked command really runs
  // in the login shell.
  EXPECT_EQ(run("echo $shell", false).out, "/usr/bin/tcsh");

  const std::string hostile = "it's \"q\" $HOME `id` !! {a,b} ~\nsecond line 2>&1 | x";
  // The redirection is part of the trial: a POSIX shell discards only the error output, while tcsh
  // takes the 2 as an argument and sends standard output away.
  const std::string remote = "printf %s " + platform::shell_quote(hostile) + " 2>/dev/null";
  auto result = run(remote, true);
  ASSERT_EQ(result.rc, 0) << result.err;
  EXPECT_EQ(result.out, hostile);
  // What tcsh itself makes of it: the reason for the fixed shell.
  EXPECT_NE(run(remote, false).out, hostile);

  // The command's own input is empty: it cannot read the rest of the script.
  EXPECT_EQ(run("cat; echo after", true).out, "after");
  // A streamed command's input stays open for answers: the shell still ends.
  const auto stream = site->path() / "tcsh-stream.log";
  auto streamed = c->exec_ssh_cmd(user, host, platform::shell_quote("printf 'one\\ntwo\\n'"), "", c->hpc_data(),
                                  RemoteCall{.check_output = false, .retry = false, .posix_shell = true, .out_file = stream});
  EXPECT_EQ(streamed.rc, 0);
  // An exact match, so neither an echo of the script nor a carriage return may appear in the
  // stream.
  EXPECT_EQ(testing::read_text(stream), "one\ntwo\n<===== EOF =====>");

  ASSERT_TRUE(c->run_user_checks_set_hpc_vars(user, 0));
  // The quoting in run() leaves $HOME for the remote shell, so the value found by the user check
  // is compared with what /bin/sh itself reports.
  EXPECT_EQ(c->hpc_variables()["$HOME"], run("printf %s \"$HOME\"", true).out);
}

}  // namespace
}  // namespace vantrel::comms
