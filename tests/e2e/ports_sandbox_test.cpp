// Remote ports and the node key against the sandbox site: the real site
// tools on SandSlurm's login host, asked about node01 over ssh.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "comms/jobs_cache.h"
#include "launcher/system_launcher.h"
#include "logs/log_system.h"
#include "sandbox_support.h"
#include "site_context.h"

namespace vantrel::launcher {
namespace {

using testing::SandboxHome;

// Checks remote port queries and the node key copy through one SystemLauncher for SandSlurm. SetUp
// connects the channel and context to the site first, then builds the launcher from that context
// and gives it the site's user, so each test starts with a launcher ready to use. The launcher is
// declared last and is therefore destroyed before the context and channel.
class PortsSandboxTest : public testing::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    // A return or skip inside the base SetUp ends only that call, so without this check the lines
    // below would run with no site ready.
    if (!ready()) return;
    testing::connect_to_site(*site, channel, context, {"SandSlurm"});
    slurm = std::make_unique<SystemLauncher>("SandSlurm", site->catalogue["SandSlurm"], context);
    slurm->set_user(site->user_of("SandSlurm"));
  }
  std::string login_host() { return site->catalogue["SandSlurm"]["dns"][0]; }

  comms::ChannelContext channel;
  LauncherContext context;
  std::unique_ptr<SystemLauncher> slurm;
};

TEST_F(PortsSandboxTest, TheNodeReportsFreeAndHeldPorts) {
  const int port = slurm->get_free_remote_port("node01", false).port;
  EXPECT_GE(port, 40000);
  EXPECT_LE(port, 65535);
  // The port just offered must also pass the single-port query, so the two lookups have to agree.
  EXPECT_FALSE(slurm->is_remote_port_free("node01", std::to_string(port), "101").held);
  EXPECT_TRUE(slurm->is_remote_port_free("node01", "22", "101").held);  // node01's sshd holds it
  EXPECT_FALSE(slurm->is_unix_socket_in_use("101", "/tmp/vantrel-no-such.sock", "node01"));

  // A login-node job asks the login host about itself.
  const int login_port = slurm->get_free_remote_port(login_host(), true).port;
  EXPECT_GE(login_port, 40000);
  EXPECT_TRUE(slurm->is_remote_port_free(login_host(), "22", "HN123456").held);
}

TEST_F(PortsSandboxTest, ANodeWhoseSshdIsDownIsUnreachable) {
  // Must be a named local: a temporary would be destroyed at the semicolon, before the query runs.
  testing::StoppedHost down("node01");
  EXPECT_TRUE(slurm->get_free_remote_port("node01", false).unreachable)
      << testing::read_text(site->path() / "logs" / "combined.log");
}

TEST_F(PortsSandboxTest, TheNodeKeyIsCopiedOwnerReadOnly) {
  auto key = slurm->get_remote_private_key("101");
  // Fatal, since the lines below dereference the optional.
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(*key, (site->path() / ".ssh" / ".SandSlurm-hpc-key").generic_string());
  struct stat info{};
  ASSERT_EQ(stat(key->c_str(), &info), 0);
  // The mask drops the file-type bits of st_mode, leaving 0400: read for the owner, nothing for
  // group or others.
  EXPECT_EQ(info.st_mode & 0777, 0400u);
  EXPECT_NE(testing::read_text(*key).find("PRIVATE KEY"), std::string::npos);
  ASSERT_EQ(stat((site->path() / ".ssh").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace vantrel::launcher
