// The smart queue on the sandbox site's real reports: the status checks
// fill the usage and queue reports through real ssh, the statistics come
// from the analytics recorder (its CSV edited here), and the input-file
// check runs stat on the real login hosts.
#include <gtest/gtest.h>

#include <cmath>

#include "comms/jobs_cache.h"
#include "filemanager/remote_path_check.h"
#include "launcher/system_launcher.h"
#include "logs/log_system.h"
#include "platform/shell_words.h"
#include "sandbox_support.h"
#include "site_context.h"
#include "service/app_state.h"
#include "smartq/smart_queue.h"

namespace vantrel::smartq {
namespace {

using launcher::SystemLauncher;
using vantrel::testing::SandboxHome;
namespace fs = std::filesystem;

// Ranks queues from reports fetched from the sandbox systems, with fixed waiting times in place of
// the recorded ones so that the order can be worked out by hand. Launchers write the usage and
// queue reports, SmartFilter turns criteria into node options for each system, and SmartQueue
// joins these with the statistics and the jobs cache. The expected node types and costs are
// computed from the same report files. The statistics file lies outside the test's home, so the
// fixture saves it and puts it back.
const char* kEditedStats =
    "System,Queue,Avg,Median,Jobs\n"
    "sandslurm,standard,4.0,3.0,10\n"
    "sandslurm,gpu,1.5,1.0,4\n"
    "sandslurm,debug,0.01,0.01,2\n"
    "sandpbs,standard,2.0,1.5,8\n"
    "sandpbs,HIE,0.5,0.25,3\n"
    "sandlsf,standard,3.0,2.0,5\n"
    "sandlsf,HIE,0.25,0.2,6\n";

class SmartqSandboxTest : public vantrel::testing::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    // A return inside the base SetUp leaves only that method, so without this check the lines
    // below would go on with a site that is not ready.
    if (!ready()) return;
    vantrel::testing::connect_to_site(*site, channel, context, vantrel::testing::site_systems(*site));
    const auto user_dir = site->path() / ".Vantrel" / "user";
    stats_csv = vantrel::testing::sandbox_dir() / "analytics" / "queue-stats.csv";
    original_stats = vantrel::testing::read_text(stats_csv);
    // Filled by position: statistics, queues, usage, jobs cache, then the recorder's URL. Two
    // swapped paths would still compile.
    files = {user_dir / "queue_stats.csv", context.show_queues_file, context.show_usage_file,
             channel.jobs_cache_file, site->deployment["VANTREL_ANALYTICS_URL"].get<std::string>()};
  }
  // The saved text is empty when SetUp stopped early; writing it then would wipe the shared file.
  void TearDown() override {
    if (!original_stats.empty()) vantrel::testing::write_text(stats_csv, original_stats);
  }

  std::unique_ptr<SystemLauncher> launcher(const std::string& system) {
    auto l = std::make_unique<SystemLauncher>(system, site->catalogue[system], context);
    l->set_user(site->user_of(system));
    return l;
  }
  // Fills both reports of a system through its real status check.
  void check(const std::string& system) {
    // This launcher is dropped at the end, but its reports stay in the files named by the context,
    // where the filter and the queue read them.
    auto l = launcher(system);
    service::SystemStatus status;
    l->check_system_status([&](const std::string& name, const std::string& value) { status.set(name, value); });
    // A system that never reported reads as an empty string here and fails like one that is down.
    ASSERT_EQ(status.snapshot().value(system, Json("")), "up") << system;
  }
  // The first of the system's node types that its queue report shows free.
  std::string first_free_node_type(const std::string& system, std::vector<std::string> types) {
    // The order of the types decides, not that of the rows: for cpu then gpu, a free cpu row wins
    // even if a free gpu row stands before it. An empty result means that none is free.
    const Json report = platform::read_json_file(context.show_queues_file);
    const Json nodes = report[system]["node"];
    for (const std::string& type : types)
      for (const Json& row : nodes)
        if (row.value("node type", "") == type && std::stol(row.value("cores free", "0")) > 0) return type;
    return "";
  }
  // Percent of the largest remaining allocation a 24-hour, 2-core job takes.
  std::pair<std::string, double> expected_cost(const std::string& system) {
    // Only a strictly larger balance replaces the best one, so the first of two equal rows is kept
    // and a row with 0 hours is never chosen.
    std::string best;
    long most = 0;
    const Json usage = platform::read_json_file(context.show_usage_file);
    for (const Json& row : usage[system]) {
      long hours = std::stol(row["Hours Remaining"].get<std::string>());
      if (hours > most) most = hours, best = row["Subproject"];
    }
    // The job takes 24 × 2 = 48 core hours. Of 7000 remaining hours that is 0.6857 percent,
    // rounded to three decimals as 0.686.
    return {best, std::round(24.0 * 2 / most * 100 * 1000) / 1000};
  }

  // The context keeps a pointer to this channel, so the channel is declared first and outlives it.
  comms::ChannelContext channel;
  launcher::LauncherContext context;
  fs::path stats_csv;
  std::string original_stats;
  SmartQueueFiles files;
};

TEST_F(SmartqSandboxTest, RanksTheSandboxSystemsOnTheirRealReports) {
  for (const char* system : {"SandSlurm", "SandPBS", "SandLSF"}) check(system);
  // Must come before the SmartQueue is built, since the downloaded copy is compared right after
  // its construction.
  vantrel::testing::write_text(stats_csv, kEditedStats);
  logs::Logger& log = logs::log_system().add_file_logger("smartq");
  SmartFilter filter(load_feature_folder(vantrel::testing::project_dir() / "resources" / "features"),
                     files.show_usage_file, log);
  SmartQueue queue(files, filter, log);
  ASSERT_EQ(vantrel::testing::read_text(files.queue_stats_file), kEditedStats);  // downloaded from the recorder

  Json criteria = {{"cpu", {{"value", 2}, {"operator", ">="}}},
                   {"systems", {{"value", {"SandSlurm", "SandPBS", "SandLSF"}}}},
                   {"accounts", {{"value", Json::array()}}}};
  auto [systems, error] = filter.system_options(criteria);
  ASSERT_EQ(error, std::nullopt);
  ASSERT_EQ(systems, (Json{{"SandLSF", {"CPU_2"}}, {"SandPBS", {"CPU_2", "GPU_1"}}, {"SandSlurm", {"CPU_2", "GPU_1"}}}));
  // The shortest average wait comes first: SandLSF HIE 0.25, SandPBS HIE 0.5, SandSlurm gpu 1.5.
  // If debug counted, its 0.01 would put SandSlurm at the top.
  Json ranked = queue.best_queues_sorted(systems);
  std::vector<std::string> order;
  for (const Json& r : ranked) order.push_back(r["system"].get<std::string>() + ":" + r["queue"].get<std::string>());
  // HIE is free on both sites that have it; Slurm's debug never counts.
  std::vector<std::string> expected;
  // SandLSF has only CPU_2 to offer, so with no free cpu node it is expected to drop out of the
  // ranking, not to move to its standard queue.
  for (const char* s : {"SandLSF:HIE", "SandPBS:HIE", "SandSlurm:gpu"})
    if (!(std::string(s) == "SandLSF:HIE" && first_free_node_type("SandLSF", {"cpu"}).empty())) expected.push_back(s);
  ASSERT_EQ(order, expected) << ranked.dump();
  for (const Json& r : ranked) {
    const std::string system = r["system"];
    EXPECT_EQ(r["node_type"], first_free_node_type(system, {"cpu", "gpu"})) << system;
    if (system == "SandPBS") {  // a key sign-in without accounts: no share to show
      EXPECT_EQ(r["subproject"], "");
      EXPECT_EQ(r["cost"], nullptr);
    } else {
      auto [subproject, cost] = expected_cost(system);
      EXPECT_EQ(r["subproject"], subproject) << system;
      // Compared exactly, so the program has to round as expected_cost does.
      EXPECT_EQ(r["cost"], cost) << system;
    }
  }
  EXPECT_EQ(ranked.back()["avg_wait_time"], 1.5);

  // SandPBS allows two HIE jobs per user: with two in the jobs cache the
  // ranking falls back to its standard queue.
  Json cache = platform::read_json_file(files.jobs_cache_file);
  cache["SandPBS"] = {{"101.pbs01", {{"queue", "HIE"}}}, {"102.pbs01", {{"queue", "HIE"}}}};
  platform::write_json_file(files.jobs_cache_file, cache);
  EXPECT_FALSE(queue.is_queue_available("SandPBS", "HIE"));
  // The same queue object is asked again, so this also shows that a changed jobs cache counts
  // without building a new one.
  Json again = queue.best_queues_sorted(systems);
  // Looked up by name because the place changes: standard waits 2.0, which is longer than
  // SandSlurm's 1.5.
  auto pbs = std::find_if(again.begin(), again.end(), [](const Json& r) { return r["system"] == "SandPBS"; });
  ASSERT_NE(pbs, again.end());
  EXPECT_EQ((*pbs)["queue"], "standard");
}

TEST_F(SmartqSandboxTest, InputFileCheckRunsStatOnTheLoginHosts) {
  auto slurm = launcher("SandSlurm");
  auto lsf = launcher("SandLSF");
  // A name that would run something if it reached a shell unquoted.
  const std::string hostile = "in put 'q' \"d\" $(touch sq-canary) `touch sq-canary` ; -x \xc3\xa9\nline.csv";
  // The process id keeps the folders of parallel runs apart on the login host.
  const std::string folder = "sq-" + std::to_string(::getpid());
  // Quoted twice: the file name as one word for the remote shell, then the whole command as one
  // argument on its way there.
  auto made = slurm->exec_ssh_cmd(
      slurm->user(), slurm->active_login_host(),
      platform::shell_quote("mkdir -p " + folder + " && touch -- " +
                            filemanager::remote_expandable_word(folder + "/" + hostile)),
      "", slurm->hpc_data());
  ASSERT_EQ(made.rc, 0) << made.err;
  // These are plain pointers; slurm and lsf keep ownership and must outlive the list.
  std::vector<std::pair<std::string, SystemLauncher*>> both{{"SandSlurm", slurm.get()}, {"SandLSF", lsf.get()}};
  // A system gets Yes only if all paths exist there. $HOME exists on both, but the file was made
  // on SandSlurm alone.
  EXPECT_EQ(filemanager::check_remote_path_reqs(both, {"~/" + folder + "/" + hostile, "$HOME"}),
            (Json{{"SandSlurm", "Yes"}, {"SandLSF", "No"}}));
  // On SandSlurm the folder exists and the second path does not, so one missing path is enough for
  // No.
  EXPECT_EQ(filemanager::check_remote_path_reqs(both, {"~/" + folder, "~/" + folder + "/absent"}),
            (Json{{"SandSlurm", "No"}, {"SandLSF", "No"}}));
  // Exit status 1 is the wanted result, meaning that no canary file was made, so the call neither
  // checks the output nor retries. Comparing with exactly 1 also keeps a failed connection, where
  // ssh exits with 255, from passing.
  auto canary = slurm->exec_ssh_cmd(slurm->user(), slurm->active_login_host(), "'test -e sq-canary'", "",
                                    slurm->hpc_data(), comms::RemoteCall{.check_output = false, .retry = false});
  EXPECT_EQ(canary.rc, 1);
  {
    // The block limits the life of this object to the one check. A host that cannot be asked must
    // give Unknown, not No.
    vantrel::testing::StoppedHost down(site->catalogue["SandLSF"]["dns"][0]);
    EXPECT_EQ(filemanager::check_remote_path_reqs(both, {"$HOME"}), (Json{{"SandSlurm", "Yes"}, {"SandLSF", "Unknown"}}));
  }
  slurm->exec_ssh_cmd(slurm->user(), slurm->active_login_host(), platform::shell_quote("rm -rf -- " + folder), "",
                      slurm->hpc_data());
}

}  // namespace
}  // namespace vantrel::smartq
