#include <gtest/gtest.h>

#include "comms/jobs_cache.h"
#include "fake_command_runner.h"
#include "launcher/system_launcher.h"
#include "logs/log_system.h"
#include "test_support.h"

namespace vantrel::launcher {
namespace {

class LauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logs::log_system().configure_base_logging(dir.path() / "logs", "DEFAULT", "combined.log", false);
    channel.home = dir.path();
    channel.jobs_cache_file = dir.path() / "jobs_cache.json";
    channel.runner = &runner;
    channel.ssh_path = [](const std::string&) { return std::string("/usr/bin/ssh"); };
    channel.scp_path = [](const std::string&) { return std::string("/usr/bin/scp"); };
    channel.user_data = Json{{"cloud_users", {{"Cloud", "cuser"}}},
                             {"pki_creds", {{"Pki", {{"username", "puser"}, {"private_key", "/k"}}}, {"Broken", Json::object()}}}};
    context.channel = &channel;
    context.log_dir = dir.path() / "logs";
    comms::_create_jobs_cache_file(channel.jobs_cache_file, {"Cloud", "Pki", "Broken", "Krb"});
    testing::write_text(channel.jobs_cache_file,
                        R"({"Cloud": {}, "Pki": {}, "Broken": {}, "Krb": {"101": {"queue": "q"}, "102": {}}})");
  }
  std::unique_ptr<SystemLauncher> make(const std::string& name, const std::string& auth, const std::string& scheduler) {
    Json record = {{"name", name}, {"auth_type", auth}, {"scheduler", scheduler}, {"dns", {"h"}}};
    return std::make_unique<SystemLauncher>(name, record, context);
  }
  std::string logged() { return testing::read_text(dir.path() / "logs" / "combined.log"); }

  testing::TempDir dir;
  testing::RecordingCommandRunner runner;
  comms::ChannelContext channel;
  LauncherContext context;
};

TEST_F(LauncherTest, UserAdapterAndStatusRecordsAtConstruction) {
  EXPECT_EQ(make("Cloud", "DravoGateway", "PBS")->user(), "cuser");
  EXPECT_EQ(make("Pki", "PKI", "Slurm")->user(), "puser");
  EXPECT_EQ(make("Broken", "PKI", "LSF")->user(), "");
  EXPECT_NE(logged().find("Could not set user: 'username'"), std::string::npos);

  auto krb = make("Krb", "KAVROKerberos", "SGE");
  EXPECT_EQ(krb->user(), "");
  EXPECT_EQ(krb->scheduler(), nullptr);
  EXPECT_NE(logged().find("No scheduler defined in systems.json file!"), std::string::npos);
  Json status = krb->job_status().snapshot();
  EXPECT_EQ(status["101"], SystemLauncher::_job_status_dict());
  EXPECT_EQ(status["102"]["tunnel_out"], Json::object());
  EXPECT_NE(make("Pki", "PKI", "Slurm")->scheduler(), nullptr);
}

TEST(LauncherRecords, AppStringForTheAnalyticsService) {
  EXPECT_EQ(SystemLauncher::create_app_string(Json::array()), "");
  Json apps = Json::array({{{"name", "A"}, {"command", "run x/utils/a.sh 3 4"}}, {{"name", "B"}, {"command", "b"}}});
  EXPECT_EQ(SystemLauncher::create_app_string(apps), "A 3 4, B");
  Json first_bare = Json::array({{{"name", "A"}, {"command", "a"}}, {{"name", "B"}, {"command", "p/utils/b 1"}}});
  EXPECT_EQ(SystemLauncher::create_app_string(first_bare), "A , B 1");
  EXPECT_EQ(SystemLauncher::app_status_structure().size(), 9u);
}

TEST_F(LauncherTest, NoAnalyticsUrlSendsNothing) {
  auto krb = make("Krb", "KAVROKerberos", "Slurm");
  krb->log_to_remote_server("101", "fail");
  EXPECT_NE(logged().find("No analytics service is configured"), std::string::npos);
  EXPECT_EQ(krb->retrieve_job_info_from_cache_file("101").value("logged_status", false), false);
}

}  // namespace
}  // namespace vantrel::launcher
