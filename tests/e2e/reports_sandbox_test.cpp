// The status check and the site reports against the sandbox site: real
// ssh with Kerberos and PKI sign-in, the site tools reading the sandbox
// Slurm's state, and the two cache files.
#include <gtest/gtest.h>

#include "comms/jobs_cache.h"
#include "launcher/system_launcher.h"
#include "logs/log_system.h"
#include "sandbox_support.h"
#include "site_context.h"
#include "service/app_state.h"

namespace vantrel::launcher {
namespace {

using testing::SandboxHome;

std::vector<std::string> column(const Json& rows, const char* title) {
  std::vector<std::string> values;
  for (const Json& row : rows) values.push_back(row.value(title, ""));
  return values;
}

class ReportsSandboxTest : public testing::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    if (!ready()) return;
    testing::connect_to_site(*site, channel, context, testing::site_systems(*site));
  }

  // A launcher whose user is the one the system's sign-in gives.
  std::unique_ptr<SystemLauncher> launcher(const std::string& system) {
    auto l = std::make_unique<SystemLauncher>(system, site->catalogue[system], context);
    l->set_user(site->user_of(system));
    return l;
  }
  std::string check(SystemLauncher& l) {
    l.check_system_status([this](const std::string& name, const std::string& value) { status.set(name, value); });
    return status.snapshot().value(l.system_name(), Json("")).get<std::string>();
  }
  Json usage_file() { return platform::read_json_file(context.show_usage_file); }
  Json queues_file() { return platform::read_json_file(context.show_queues_file); }

  comms::ChannelContext channel;
  LauncherContext context;
  service::SystemStatus status;
};

TEST_F(ReportsSandboxTest, KerberosSystemsAreUpAndTheirReportsCached) {
  struct Case {
    const char* system;
    std::vector<std::string> subprojects, queues, node_types;
  };
  const Case cases[] = {
      {"SandSlurm", {"SBXS0001", "SBXS0002"}, {"standard", "debug", "gpu"}, {"cpu", "gpu"}},
      {"SandLSF", {"SBXL0001"}, {"standard", "hie", "debug"}, {"cpu"}},
  };
  for (const auto& c : cases) {
    auto l = launcher(c.system);
    EXPECT_EQ(check(*l), "up") << c.system;
    EXPECT_EQ(l->system_availability(), "up") << c.system;
    Json usage = usage_file()[c.system];
    EXPECT_EQ(column(usage, "Subproject"), c.subprojects) << c.system;
    for (const Json& row : usage) EXPECT_FALSE(row.value("Hours Remaining", "").empty()) << c.system;
    Json queues = queues_file()[c.system];
    EXPECT_EQ(column(queues["queue"], "queue name"), c.queues) << c.system;
    EXPECT_EQ(column(queues["node"], "node type"), c.node_types) << c.system;
    for (const Json& row : queues["node"]) EXPECT_FALSE(row.value("cores free", "").empty()) << c.system;
    EXPECT_EQ(queues["timestamp"].get<std::string>().size(), 19u) << c.system;
  }
  // Each system's reading left the other's entry in place.
  EXPECT_EQ(usage_file().size(), 2u);
  EXPECT_EQ(queues_file().size(), 2u);
}

TEST_F(ReportsSandboxTest, ASystemWhoseLoginHostIsDownIsDown) {
  auto l = launcher("SandLSF");
  {
    testing::StoppedHost down(site->catalogue["SandLSF"]["dns"][0]);
    EXPECT_EQ(check(*l), "down");
  }
  EXPECT_EQ(l->system_availability(), "down");
  EXPECT_EQ(usage_file()["SandLSF"], Json::array());  // the empty reading is cached all the same
  EXPECT_FALSE(queues_file().contains("SandLSF"));
  EXPECT_EQ(check(*l), "up");  // and back once the host is
}

TEST_F(ReportsSandboxTest, WithoutARequiredUsageReportUnameDecidesAndTheQueueReportIsPbs) {
  // SandPBS signs in with a key and needs no account: uname decides, and
  // its queue report is the show_queues program of its report folder.
  auto l = launcher("SandPBS");
  EXPECT_EQ(check(*l), "up");
  EXPECT_FALSE(usage_file().contains("SandPBS"));
  EXPECT_EQ(column(queues_file()["SandPBS"]["queue"], "queue name"),
            (std::vector<std::string>{"standard", "hie", "debug", "gpu"}));
}

}  // namespace
}  // namespace vantrel::launcher
