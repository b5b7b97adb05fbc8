// The status check and the report readings of a launcher: the commands it
// sends, the statuses it writes and the two cache files, over a recording
// command runner.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <thread>

#include "openssh_channel.h"
#include "comms/jobs_cache.h"
#include "host/data_dir.h"
#include "host/systems_catalogue.h"
#include "launcher/system_launcher.h"
#include "logs/log_system.h"
#include "fake_command_runner.h"
#include "platform/shell_words.h"
#include "test_support.h"

namespace vantrel::launcher {
namespace {

std::string fixture(const std::string& name) {
  return testing::read_text(std::filesystem::path(VANTREL_TEST_FIXTURES) / name);
}

// The words of one shell command line; none when it does not split.
std::vector<std::string> words(const std::string& text) {
  return platform::split_shell_words(text).value_or(std::vector<std::string>{"(unbalanced)"});
}

class ReportsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logs::log_system().configure_base_logging(dir.path() / "logs", "DEFAULT", "combined.log", false);
    testing::use_openssh(channel, dir.path());
    channel.jobs_cache_file = dir.path() / "jobs_cache.json";
    channel.runner = &runner;
    channel.user_data = Json{{"timeout_frequency", "15"}, {"control_persist", "15"}};
    comms::_create_jobs_cache_file(channel.jobs_cache_file, {"Kestrel", "Other"});
    context.channel = &channel;
    context.log_dir = dir.path() / "logs";
    context.show_usage_file = dir.path() / "show_usage.json";
    context.show_queues_file = dir.path() / "show_queues.json";
    testing::write_text(context.show_usage_file, "{}");
    testing::write_text(context.show_queues_file, "{}");
  }

  static Json record(Json subproject, const std::string& scheduler = "Slurm",
                     std::vector<std::string> dns = {"login1.kestrel.example"}) {
    return {{"name", "Kestrel"}, {"active", true},        {"auth_type", "KAVROKerberos"},
            {"dns", dns},        {"scheduler", scheduler}, {"projects_home", "/p/app/projects"},
            {"subproject", subproject}, {"cray", 0}};
  }
  std::unique_ptr<SystemLauncher> launcher(const Json& hpc, const std::string& name = "Kestrel") {
    auto l = std::make_unique<SystemLauncher>(name, hpc, context);
    l->set_user("ana");
    return l;
  }
  SystemLauncher::StatusSink sink() {
    return [this](const std::string& system, const std::string& status) { statuses[system] = status; };
  }
  Json usage_file() { return platform::read_json_file(context.show_usage_file); }
  Json queues_file() { return platform::read_json_file(context.show_queues_file); }
  std::string logged() { return testing::read_text(dir.path() / "logs" / "combined.log"); }

  testing::TempDir dir;
  testing::RecordingCommandRunner runner;
  comms::ChannelContext channel;
  LauncherContext context;
  std::map<std::string, std::string> statuses;
};

const Json kSandSlurm = {{"required", true}, {"system", "sandslurm"}, {"prefix", "/opt/site/bin"}};

TEST_F(ReportsTest, WithoutARequiredUsageReportUnameDecides) {
  struct Case {
    const char* what;
    Json subproject;
    int rc;
    const char* out;
    const char* status;
  };
  const Json not_required = {{"required", false}, {"system", "kestrel"}, {"prefix", ""}};
  const Json no_report_system = {{"required", true}, {"system", ""}, {"prefix", ""}};
  const Case cases[] = {
      {"Linux answers", not_required, 0, "Linux", "up"},
      {"required but no report system", no_report_system, 0, "Linux", "up"},
      {"another system answers", not_required, 0, "Darwin", "down"},
      {"unreachable", not_required, 255, "", "down"},
  };
  for (const auto& c : cases) {
    runner.requests.clear();
    runner.answer(c.rc, c.out, c.rc ? "ssh: connect to host login1 port 22: No route to host" : "");
    auto l = launcher(record(c.subproject));
    l->check_system_status(sink());
    EXPECT_EQ(statuses["Kestrel"], c.status) << c.what;
    EXPECT_EQ(l->system_availability(), c.status) << c.what;
    ASSERT_FALSE(runner.requests.empty()) << c.what;
    EXPECT_EQ(runner.requests[0].argv.back(), "uname") << c.what;
    EXPECT_NE(runner.line(0).find("ana@login1.kestrel.example uname"), std::string::npos) << c.what;
    EXPECT_EQ(usage_file(), Json::object()) << c.what;
    // Down: nothing more is asked; up: the queue report is read next.
    EXPECT_EQ(runner.requests.size(), std::string(c.status) == "up" && c.subproject["system"] != "" ? 2u : 1u)
        << c.what;
  }
  EXPECT_NE(logged().find("There is no system to parse show_queues with: {\\\"required\\\":true"), std::string::npos);
  EXPECT_NE(logged().find("Kestrel is NOT accessible!"), std::string::npos);
}

TEST_F(ReportsTest, UsageReportMakesTheSystemUpAndBothReportsAreCached) {
  testing::write_text(context.show_usage_file, R"({"Other": [{"System": "other"}]})");
  Json subproject = kSandSlurm;
  subproject["prefix"] = "/opt/it's $(touch /tmp/x) `id`;\n/bin";
  Json hpc = record(subproject);
  hpc["projects_home"] = "/p/a b;c";
  runner.answer(0, fixture("site-tools/show_usage.txt"));
  runner.answer(0, fixture("site-tools/slurm_show_queues.txt"));
  auto l = launcher(hpc);
  l->check_system_status(sink());

  EXPECT_EQ(statuses["Kestrel"], "up");
  EXPECT_EQ(l->system_availability(), "up");
  ASSERT_EQ(runner.requests.size(), 2u);
  // Each shell on the way takes off one layer of quotes: the paths arrive
  // as single literal words.
  std::vector<std::string> usage_command = words(runner.requests[0].argv.back());
  ASSERT_EQ(usage_command.size(), 4u);
  EXPECT_EQ((std::vector<std::string>(usage_command.begin(), usage_command.begin() + 3)),
            (std::vector<std::string>{"bash", "-l", "-c"}));
  EXPECT_EQ(words(usage_command[3]), std::vector<std::string>{"/opt/it's $(touch /tmp/x) `id`;\n/bin/show_usage"});
  std::vector<std::string> queues_command = words(runner.requests[1].argv.back());
  ASSERT_EQ(queues_command.size(), 3u);
  EXPECT_EQ(queues_command[1], "-lc");
  EXPECT_EQ(words(queues_command[2]), std::vector<std::string>{"/p/a b;c/datools/utils/slurm_show_queues"});

  Json usage = usage_file();
  EXPECT_EQ(usage["Other"], Json::parse(R"([{"System": "other"}])"));
  ASSERT_EQ(usage["Kestrel"].size(), 2u);
  EXPECT_EQ(usage["Kestrel"][1]["Subproject"], "SBXS0002");
  EXPECT_EQ(usage["Kestrel"][1]["Hours Remaining"], "10");
  EXPECT_EQ(host::SystemsCatalogue::get_show_usage_cache(context.show_usage_file), usage);

  Json queues = queues_file()["Kestrel"];
  std::vector<std::string> keys;
  for (auto& [key, value] : queues.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"sandslurm", "queue", "node", "timestamp"}));
  EXPECT_EQ(queues["queue"][2]["queue name"], "gpu");
  EXPECT_TRUE(std::regex_match(queues["timestamp"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));
  EXPECT_FALSE(l->show_queues_parser_running);
}

TEST_F(ReportsTest, AUsageReportWithoutGoodRowsMakesTheSystemDown) {
  struct Case {
    const char* what;
    const char* report_system;
    int rc;
    size_t cached_rows;
    const char* printed;
  };
  const Case cases[] = {
      {"rows of another system only", "sandother", 0, 0, ""},
      {"rows but the program failed", "sandslurm", 1, 2, "show_usage errored: quota database unavailable\n"},
  };
  for (const auto& c : cases) {
    runner.requests.clear();
    runner.answer(c.rc, fixture("site-tools/show_usage.txt"), c.rc ? "quota database unavailable" : "");
    Json subproject = kSandSlurm;
    subproject["system"] = c.report_system;
    auto l = launcher(record(subproject));
    ::testing::internal::CaptureStdout();
    l->check_system_status(sink());
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.printed) << c.what;
    EXPECT_EQ(statuses["Kestrel"], "down") << c.what;
    EXPECT_EQ(l->system_availability(), "down") << c.what;
    EXPECT_EQ(runner.requests.size(), 1u) << c.what;  // no queue report for a system that is down
    EXPECT_EQ(usage_file()["Kestrel"].size(), c.cached_rows) << c.what;
  }
}

TEST_F(ReportsTest, QueueReportProgramBySchedulerAskedOnceOnTheActiveHost) {
  struct Case {
    const char* scheduler;
    const char* prefix;
    std::vector<std::string> command;
  };
  const Case cases[] = {
      {"Slurm", "/opt/site/bin", {"bash", "-lc", "'/p/app/projects/datools/utils/slurm_show_queues'"}},
      {"LSF", "/opt/site/bin", {"bash", "-lc", "'/p/app/projects/datools/utils/lsf_show_queues'"}},
      {"PBS", "/opt/site/bin/", {"bash", "-l", "-c", "'/opt/site/bin/show_queues'"}},
      {"PBS", "", {"bash", "-l", "-c", "'show_queues'"}},
  };
  for (const auto& c : cases) {
    runner.requests.clear();
    runner.answer(255, "", "ssh: connect to host login2 port 22: Connection refused");
    Json subproject = kSandSlurm;
    subproject["prefix"] = c.prefix;
    auto l = launcher(record(subproject, c.scheduler, {"login1.kestrel.example", "login2.kestrel.example"}));
    l->_increment_dns("login1.kestrel.example", l->hpc_data());
    l->start_show_queues_parser();
    ASSERT_EQ(runner.requests.size(), 1u) << c.scheduler << " is not retried";
    EXPECT_EQ(words(runner.requests[0].argv.back()), c.command) << c.scheduler;
    EXPECT_EQ(runner.requests[0].argv[runner.requests[0].argv.size() - 2], "ana@login2.kestrel.example");
    // A failed reading is cached all the same, with its time.
    EXPECT_EQ(queues_file()["Kestrel"].size(), 1u) << c.scheduler;
  }
  EXPECT_NE(logged().find("show_queues errored: ssh: connect to host login2 port 22: Connection refused"),
            std::string::npos);
}

TEST_F(ReportsTest, FixedColumnLayoutFollowsTheFirstLoginHostName) {
  context.fixed_column_queues_site_marker = ".kestrel.";
  const std::vector<std::string> marked_first = {"login1.kestrel.example", "login2.other.example"};
  const std::vector<std::string> marked_second = {"login1.other.example", "login2.kestrel.example"};
  for (const auto& dns : {marked_first, marked_second}) {
    runner.answer(0, fixture("reports/show_queues-fixed-columns.txt"));
    launcher(record(kSandSlurm, "PBS", dns))->start_show_queues_parser();
    const bool fixed = dns == marked_first;
    EXPECT_EQ(queues_file()["Kestrel"]["node"][0].value("node type", Json("")) == "standard compute", fixed)
        << dns[0];
  }
}

TEST_F(ReportsTest, OneReadingPerSystemAtATime) {
  auto l = launcher(record(kSandSlurm));
  l->show_queues_parser_running = true;
  l->start_show_queues_parser();
  EXPECT_TRUE(runner.requests.empty());
  EXPECT_TRUE(l->show_queues_parser_running);  // the running reading still owns the flag
  EXPECT_NE(logged().find("show_queues parser already started. Not starting another."), std::string::npos);

  // A reading that fails half-way frees the flag; the system stays up.
  l->show_queues_parser_running = false;
  std::filesystem::remove(context.show_queues_file);
  runner.answer(0, fixture("site-tools/show_usage.txt"));
  runner.answer(0, fixture("site-tools/slurm_show_queues.txt"));
  l->check_system_status(sink());
  EXPECT_EQ(statuses["Kestrel"], "up");
  EXPECT_FALSE(l->show_queues_parser_running);
  EXPECT_NE(logged().find("Kestrel, Error parsing show_queues!\\n\\n"), std::string::npos);
}

TEST_F(ReportsTest, CacheFilesKeepOtherSystemsAndStartAfreshWhenUnparseable) {
  auto kestrel = launcher(record(kSandSlurm));
  testing::write_text(context.show_usage_file, "{\"Other\": [");
  kestrel->cache_show_usage(Json::array({{{"Subproject", "A"}}}));
  EXPECT_EQ(usage_file(), Json::parse(R"({"Kestrel": [{"Subproject": "A"}]})"));
  EXPECT_NE(logged().find("Could not parse " + context.show_usage_file.string() +
                          ". This could be the first time we've seen this file"),
            std::string::npos);
  EXPECT_EQ(testing::read_text(context.show_usage_file), "{\n \"Kestrel\": [\n  {\n   \"Subproject\": \"A\"\n  }\n ]\n}");

  // Two systems writing at once: every read-modify-write is whole.
  auto other = launcher(record(kSandSlurm), "Other");
  auto write_many = [](SystemLauncher* l) {
    for (int i = 0; i < 50; ++i) l->cache_show_queues(Json{{"round", i}});
  };
  std::thread a(write_many, kestrel.get()), b(write_many, other.get());
  a.join();
  b.join();
  // Which system wrote first decides the key order; the content must not depend on it.
  EXPECT_EQ(nlohmann::json::parse(queues_file().dump()),
            nlohmann::json::parse(R"({"Kestrel": {"round": 49}, "Other": {"round": 49}})"));

  std::filesystem::remove(context.show_usage_file);
  EXPECT_THROW(kestrel->cache_show_usage(Json::array()), platform::JsonFileError);
  EXPECT_FALSE(std::filesystem::exists(context.show_usage_file));
}

TEST_F(ReportsTest, ShowUsageCacheOfAnEmptyFileIsAnEmptyMap) {
  EXPECT_EQ(host::SystemsCatalogue::get_show_usage_cache(context.show_usage_file), Json::object());
}

}  // namespace
}  // namespace vantrel::launcher
