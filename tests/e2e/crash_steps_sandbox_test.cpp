// The program killed with SIGKILL at each step of a launch, of a reconnect
// and of an upload, then started again: the launch finishes or says why,
// there is one job per submission, the jobs cache is whole, no tunnel is
// left holding a port for nobody, and the upload can be resumed.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

#include "filemanager/stream_files.h"
#include "platform/shell_words.h"
#include "restart_support.h"

namespace vantrel::testing {
namespace {

using namespace std::chrono_literals;

// The jobs cache file parses as a whole and holds exactly the one job.
std::string the_one_cached_job(const SandboxHome& home) {
  const std::string text = read_text(home.path() / ".Vantrel/user/jobs_cache.json");
  const platform::ParsedJson parsed = platform::parse_json(text);
  EXPECT_TRUE(parsed.ok()) << parsed.error << "\n" << text;
  const Json jobs = parsed.ok() ? parsed.value.value("SandSlurm", Json::object()) : Json::object();
  EXPECT_EQ(jobs.size(), 1u) << text;
  return jobs.empty() ? "" : jobs.begin().key();
}

int cached_port(const SandboxHome& home, const std::string& job_id) {
  const Json port = cached_jobs(home)[job_id]["apps"][0].value("local_port", Json(""));
  return port.is_number_integer() ? port.get<int>() : (port.is_string() && !port.get<std::string>().empty() ? std::stoi(port.get<std::string>()) : 0);
}

template <typename Done>
bool eventually(Done done, std::chrono::seconds limit) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(250ms))
    if (done()) return true;
  return done();
}

// After the start that followed the kill: the launch opened exactly one
// tab, which answers; the scheduler has the one job; exactly one tunnel
// forwards the job's port and no other. Then the delete leaves nothing.
void expect_finished_then_nothing_left(SandboxHome& home, LaunchRig& rig, const std::string& job_id, size_t skip) {
  auto [cache, status] = rig.wait_for("SandSlurm", launched, 240s);
  ASSERT_TRUE(launched(cache, status)) << status.dump();
  EXPECT_EQ(cache.size(), 1u) << cache.dump();
  EXPECT_EQ(cache[job_id]["apps"].size(), 1u);
  EXPECT_EQ(cache[job_id]["apps"][0].value("launching", false), false) << cache.dump();
  // One take-up of the job, so one launch: no second tab is on its way.
  EXPECT_EQ(restarts_of(home, job_id), 1u);
  const auto tabs = application_tabs(home.path(), skip);
  ASSERT_EQ(tabs.size(), 1u);
  auto page = fetch_url(tabs[0]);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(scheduler_jobs(home.user_of("SandSlurm")), std::vector<std::string>{job_id});
  const int port = cached_port(home, job_id);
  const auto tunnels = tunnels_of(home.path());
  ASSERT_EQ(tunnels.size(), 1u) << "ssh processes forwarding ports: " << tunnels.size();
  EXPECT_EQ(tunnels[0].port, port);

  auto deleted = rig.post("/delete-job", Json{{"system", "SandSlurm"}, {"jobID", job_id}});
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->status, 200) << deleted->body;
  EXPECT_TRUE(eventually([&] { return tunnels_of(home.path()).empty(); }, 10s));
  EXPECT_TRUE(eventually([&] { return scheduler_jobs(home.user_of("SandSlurm")).empty(); }, 30s));
}

struct Crash {
  SandboxHome home;
  std::unique_ptr<LaunchRig> rig;
  std::unique_ptr<JobsCleanup> cleanup;

  bool ready() {
    if (!home.available || !home.get_ticket()) return false;
    rig = std::make_unique<LaunchRig>(home);
    cleanup = std::make_unique<JobsCleanup>(home, *rig);
    return true;
  }

  void start(const std::string& hold_at = "") {
    rig->start(hold_at);
    sign_in_logged(*rig, home);
    auto plugins = rig->get("/plugins/data?reload=1");
    ASSERT_TRUE(plugins);
    ASSERT_EQ(plugins->status, 200);
  }

  void submit(const Json& submission) {
    auto submitted = rig->post("/submit-job", submission);
    ASSERT_TRUE(submitted);
    ASSERT_EQ(submitted->status, 200) << submitted->body;
  }
};

// A launch held at `step` and killed there resumes at the next start.
void killed_at_launch_step(const std::string& step) {
  Crash crash;
  if (!crash.home.available) GTEST_SKIP() << "the sandbox site is not up";
  ASSERT_TRUE(crash.ready());
  crash.start(step);
  crash.submit(jupyter_on(crash.home));
  ASSERT_TRUE(crash.rig->held_at(step, 240s)) << crash.rig->process().output();
  crash.rig->kill_now();

  const std::string job_id = the_one_cached_job(crash.home);
  ASSERT_FALSE(job_id.empty());
  EXPECT_EQ(scheduler_jobs(crash.home.user_of("SandSlurm")), std::vector<std::string>{job_id});
  const size_t skip = browser_lines(crash.home.path()).size();
  EXPECT_TRUE(application_tabs(crash.home.path(), 0).empty());
  crash.start();
  expect_finished_then_nothing_left(crash.home, *crash.rig, job_id, skip);
}

TEST(KilledAtEachStep, AfterTheNodeAnsweredBeforeTheTunnel) { killed_at_launch_step("node-answered"); }

// The tunnel that the killed run started outlives it; the next start ends
// it and builds its own on the same port.
TEST(KilledAtEachStep, AfterTheTunnelBeforeTheApplicationAnswered) { killed_at_launch_step("tunnelled"); }

// Partition "debug" down for a scope: its jobs wait in the queue.
class DownPartition {
 public:
  DownPartition() { set("DOWN"); }
  ~DownPartition() { up(); }
  void up() {
    if (!down_) return;
    set("UP");
    down_ = false;
  }

 private:
  void set(const char* state) {
    platform::ProcessOptions options;
    options.time_limit_s = 20;
    options.env = platform::current_environment();
    options.env->insert_or_assign("SLURM_CONF", (sandbox_dir() / "slurm/etc/slurm.conf").string());
    auto r = platform::run_process({"scontrol", "update", "PartitionName=debug", std::string("State=") + state}, options);
    EXPECT_EQ(r.rc, 0) << r.err;
  }
  bool down_ = true;
};

TEST(KilledAtEachStep, WhileTheJobWaitsInTheQueue) {
  Crash crash;
  if (!crash.home.available) GTEST_SKIP() << "the sandbox site is not up";
  ASSERT_TRUE(crash.ready());
  DownPartition queue_held;
  crash.start();
  Json submission = jupyter_on(crash.home);
  submission["queue"] = "debug";
  crash.submit(submission);
  // The launch has seen the job queued at least once.
  std::string job_id;
  ASSERT_TRUE(eventually(
      [&] {
        const Json jobs = cached_jobs(crash.home);
        if (jobs.size() != 1) return false;
        job_id = jobs.begin().key();
        const Json state = jobs[job_id].value("state", Json(""));
        return state == "PENDING" || state == "Queued";
      },
      60s))
      << cached_jobs(crash.home).dump();
  // Long enough for the launch to have asked the scheduler at least once.
  std::this_thread::sleep_for(5s);
  ASSERT_NE(cached_jobs(crash.home)[job_id].value("state", Json("")), "Running");
  crash.rig->kill_now();

  EXPECT_EQ(the_one_cached_job(crash.home), job_id);
  EXPECT_EQ(scheduler_jobs(crash.home.user_of("SandSlurm")), std::vector<std::string>{job_id});
  queue_held.up();
  crash.start();
  expect_finished_then_nothing_left(crash.home, *crash.rig, job_id, 0);
}

// A reconnect killed after it ended the old tunnel and before the new one:
// the next start builds the tunnel, and the same notebook (still running,
// same password) opens in one tab.
TEST(KilledAtEachStep, DuringAReconnect) {
  Crash crash;
  if (!crash.home.available) GTEST_SKIP() << "the sandbox site is not up";
  ASSERT_TRUE(crash.ready());
  crash.start();
  crash.submit(jupyter_on(crash.home));
  auto [cache, status] = crash.rig->wait_for("SandSlurm", launched, 240s);
  ASSERT_TRUE(launched(cache, status)) << status.dump();
  const std::string job_id = cache.begin().key();
  const Json app = cache[job_id]["apps"][0];

  // The program and its tunnel gone, as after a crash of both: the
  // reconnect has a tunnel to build.
  crash.rig->kill_now();
  for (const auto& tunnel : tunnels_of(crash.home.path())) ::kill(tunnel.pid, SIGTERM);
  ASSERT_TRUE(eventually([&] { return tunnels_of(crash.home.path()).empty(); }, 10s));
  crash.start("reconnecting");
  auto reconnecting = std::async(std::launch::async,
                                 [&] { return crash.rig->post("/reconnect", reconnect_request(job_id, app)); });
  ASSERT_TRUE(crash.rig->held_at("reconnecting", 60s)) << crash.rig->process().output();
  const size_t skip = browser_lines(crash.home.path()).size();
  crash.rig->kill_now();
  reconnecting.wait();
  EXPECT_EQ(the_one_cached_job(crash.home), job_id);
  EXPECT_EQ(cached_jobs(crash.home)[job_id]["apps"][0].value("launching", false), true);

  crash.start();
  expect_finished_then_nothing_left(crash.home, *crash.rig, job_id, skip);
}

// The processes of the program with this HOME whose command line names
// `word` (a copy of that file).
std::vector<int> processes_naming(const fs::path& home, const std::string& word) {
  std::vector<int> pids;
  const std::string home_entry = "HOME=" + home.string() + '\0';
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string environ = std::string(1, '\0') + read_text(entry.path() / "environ");
    if (environ.find(std::string(1, '\0') + home_entry) == std::string::npos) continue;
    if (read_text(entry.path() / "cmdline").find(word) != std::string::npos) pids.push_back(std::stoi(pid));
  }
  return pids;
}

std::string sha256_of(const fs::path& file) {
  auto sum = platform::run_process({"sha256sum", file.string()}, {});
  return sum.out.substr(0, 64);
}

// The stream file once it holds an end marker.
std::string finished_stream(const fs::path& stream, std::chrono::seconds limit) {
  std::string text;
  eventually(
      [&] {
        text = read_text(stream);
        return text.ends_with(filemanager::kEndMarker) || text.ends_with(filemanager::kErrorMarker);
      },
      limit);
  return text;
}

// An upload killed midway: no copy goes on for nobody, the next start shows
// it as cut short, and Resume sends the rest.
TEST(KilledAtEachStep, DuringAnUploadThatCanThenBeResumed) {
  Crash crash;
  if (!crash.home.available) GTEST_SKIP() << "the sandbox site is not up";
  ASSERT_TRUE(crash.ready());
  const Json& dns = crash.home.catalogue["SandSlurm"]["dns"];
  auto slow_first = std::make_unique<BadLink>(dns[0].get<std::string>(), "slow");
  auto slow_second = std::make_unique<BadLink>(dns[1].get<std::string>(), "slow");
  crash.start();
  const std::string name = "crash-upload-" + std::to_string(::getpid()) + ".bin";
  const fs::path local = crash.home.path() / name;
  const std::uintmax_t whole = 24'000'000;
  ASSERT_EQ(std::system(("head -c " + std::to_string(whole) + " /dev/urandom > " + platform::shell_quote(local.string())).c_str()), 0);
  const fs::path there = sandbox_dir() / "sites/SandSlurm/home" / crash.home.user_of("SandSlurm") / name;
  struct RemoveAtEnd {
    fs::path file;
    ~RemoveAtEnd() {
      std::error_code ignored;
      fs::remove(file, ignored);
    }
  } remove_there{there};
  const Json body{{"source", {{"system", "local"}, {"path", local.string()}}},
                  {"dest", {{"system", "SandSlurm"}, {"path", "~/" + name}}}};
  auto started = crash.rig->post("/file-manager/transfer", body);
  ASSERT_TRUE(started);
  ASSERT_EQ(started->status, 200) << started->body;
  const std::string out_file = Json::parse(started->body)["results"]["outFile"];
  const fs::path streams = crash.home.path() / ".Vantrel/file_manager";
  std::error_code ec;
  ASSERT_TRUE(eventually([&] { return fs::file_size(there, ec) > 2'000'000 && !ec; }, 120s))
      << read_text(streams / out_file);
  crash.rig->kill_now();

  // The copy's programs end with the program.
  EXPECT_TRUE(eventually([&] { return processes_naming(crash.home.path(), name).empty(); }, 10s))
      << processes_naming(crash.home.path(), name).size() << " copy processes left";
  const std::uintmax_t partial = fs::file_size(there, ec);
  EXPECT_LT(partial, whole);
  slow_first.reset();
  slow_second.reset();

  crash.start();
  auto listed = crash.rig->get("/file-manager/active-transfers");
  ASSERT_TRUE(listed);
  EXPECT_NE(listed->body.find(out_file), std::string::npos) << listed->body;
  EXPECT_TRUE(read_text(streams / out_file)
                  .ends_with(std::string(filemanager::kCutShortByEnd) + "\n" + filemanager::kErrorMarker))
      << read_text(streams / out_file);

  auto resumed = crash.rig->post("/file-manager/resume", body);
  ASSERT_TRUE(resumed);
  ASSERT_EQ(resumed->status, 200) << resumed->body;
  const std::string resume_file = Json::parse(resumed->body)["results"]["outFile"];
  const std::string text = finished_stream(streams / resume_file, 120s);
  ASSERT_TRUE(text.ends_with(filemanager::kEndMarker)) << text;
  unsigned long long have = 0;
  char grouped[32] = {};
  ASSERT_EQ(std::sscanf(text.c_str(), "Resuming at %31[0-9,] of", grouped), 1) << text;
  std::string digits(grouped);
  std::erase(digits, ',');
  have = std::stoull(digits);
  EXPECT_GT(have, 0u) << text;
  EXPECT_LT(have, whole) << text;
  EXPECT_EQ(sha256_of(there), sha256_of(local));
  std::cerr << "upload killed at " << partial << " of " << whole << " bytes; resumed from " << have << "\n";
}

}  // namespace
}  // namespace vantrel::testing
