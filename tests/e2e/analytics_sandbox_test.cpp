// Job events and log uploads reach the sandbox's analytics recorder.
#include <gtest/gtest.h>

#include "../unit/openssh_channel.h"
#include "comms/jobs_cache.h"
#include "launcher/system_launcher.h"
#include "logs/log_system.h"
#include "sandbox_support.h"

namespace vantrel::launcher {
namespace {

// Drives a SystemLauncher against the sandbox home and reads what the recorder wrote to disk.
// SetUp skips the test when the site is down; otherwise it fills the channel and launcher contexts
// and creates the jobs cache file, all before a test builds its launcher. The tests put a job
// record in that cache, call log_to_remote_server and then look at the record's logged_status,
// which decides whether the job is reported again.
class AnalyticsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    site = std::make_unique<testing::SandboxHome>();
    if (!site->available) GTEST_SKIP() << "the sandbox site is not up (sandbox/up)";
    logs::log_system().configure_base_logging(site->path() / "logs", "DEFAULT", "combined.log", false);
    testing::use_openssh(channel, site->path());
    channel.jobs_cache_file = site->path() / "jobs_cache.json";
    context.channel = &channel;
    context.log_dir = site->path() / "logs";
    context.analytics_url = site->deployment["VANTREL_ANALYTICS_URL"];
    context.user_info = [] { return Json{{"local_username", "tester"}}; };
    comms::_create_jobs_cache_file(channel.jobs_cache_file, {"SandSlurm"});
  }
  std::string recorded(const char* file) { return testing::read_text(testing::sandbox_dir() / "analytics" / file); }

  std::unique_ptr<testing::SandboxHome> site;
  comms::ChannelContext channel;
  LauncherContext context;
};

TEST_F(AnalyticsTest, AFailureUploadsTheLogThenSendsTheEventOnce) {
  SystemLauncher launcher("SandSlurm", site->catalogue["SandSlurm"], context);
  launcher.set_user("sbxuser");
  // The recorder's file can hold events of other runs, so the id varies with the process: pid
  // 123456 gives 900000 + 23457 = 923457.
  const std::string job = std::to_string(900000 + getpid() % 99999);
  Json record = SystemLauncher::job_cache_structure();
  record["queue"] = "debug";
  record["apps"] = Json::array({{{"name", "jupyter"}, {"command", "x/utils/jupyter.sh 8888"}}});
  launcher.update_jobs_cache_file(job, record);

  launcher.log_to_remote_server(job, "fail", std::string("cpu"));
  std::string events = recorded("job_events.jsonl");
  // The key may be written with or without a blank after the colon; both spellings are tried.
  size_t at = events.find("\"job_id\": \"" + job + "\"");
  if (at == std::string::npos) at = events.find("\"job_id\":\"" + job + "\"");
  ASSERT_NE(at, std::string::npos) << events;
  // Cuts out the whole line around the match: with newlines at 99 and 250 it takes 150 characters
  // from 100. On the first line rfind gives npos, and the unsigned wrap-around makes the start 0
  // and the length still right.
  Json event = Json::parse(events.substr(events.rfind('\n', at) + 1, events.find('\n', at) - events.rfind('\n', at) - 1));
  EXPECT_EQ(event["status"], "fail");
  EXPECT_EQ(event["application"], "jupyter 8888");
  EXPECT_EQ(event["node_type"], "cpu");
  const std::string log_name = event["log_file"];
  EXPECT_EQ(log_name.rfind("sbxuser_", 0), 0u);
  EXPECT_TRUE(std::filesystem::exists(testing::sandbox_dir() / "analytics" / "uploads" / log_name));
  EXPECT_EQ(launcher.retrieve_job_info_from_cache_file(job)["logged_status"], true);

  // Compares the size of the whole file, so even an event with another status, as here, would
  // show.
  size_t events_before = recorded("job_events.jsonl").size();
  launcher.log_to_remote_server(job, "success");
  EXPECT_EQ(recorded("job_events.jsonl").size(), events_before);
}

TEST_F(AnalyticsTest, AnUnreachableServiceCostsLittleAndChangesNothing) {
  context.analytics_url = "http://10.213.0.1:9";
  SystemLauncher launcher("SandSlurm", site->catalogue["SandSlurm"], context);
  launcher.update_jobs_cache_file("77", SystemLauncher::job_cache_structure());
  auto started = std::chrono::steady_clock::now();
  launcher.log_to_remote_server("77", "success");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(12));
  // An event that was not delivered leaves the job unmarked.
  EXPECT_EQ(launcher.retrieve_job_info_from_cache_file("77")["logged_status"], false);
}

}  // namespace
}  // namespace vantrel::launcher
