// The workstation sleeps: Vantrel and every process it started (the
// tunnels, their master connections) are stopped with SIGSTOP for two
// minutes, as a laptop's lid closing stops them, then continued. The
// notebook answers again on the same address with no click, the job is
// still running with its time counted from the real clock, and nothing is
// marked ended.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "launch_rig.h"

namespace vantrel::testing {
namespace {

using namespace std::chrono_literals;

// Every process below `root`, from /proc's parent links.
std::vector<pid_t> descendants(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    children.emplace(parent, std::stoi(name));
  }
  std::vector<pid_t> found;
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    const pid_t next = todo.back();
    todo.pop_back();
    for (auto [it, end] = children.equal_range(next); it != end; ++it) {
      found.push_back(it->second);
      todo.push_back(it->second);
    }
  }
  return found;
}

TEST(SleepSandbox, TwoMinutesStoppedAndTheNotebookAnswersAgain) {
  SandboxHome home;
  if (!home.available) GTEST_SKIP() << "the sandbox site is not up";
  ASSERT_TRUE(home.get_ticket());
  LaunchRig rig(home);
  JobsCleanup cleanup(home, rig);
  ASSERT_EQ(rig.get("/validate-ticket")->status, 200);
  ASSERT_EQ(rig.get("/plugins/data?reload=1")->status, 200);
  const Json body = {{"system", "SandSlurm"}, {"plugin", "jupyter"},
                     {"applications", Json::array({{{"name", "jupyter"}, {"params", Json::array()}}})},
                     {"application", Json::object()}, {"nodeCount", 1}, {"user", home.user_of("SandSlurm")},
                     {"account", ""}, {"hours", "1"}, {"nodeType", "cpu"}, {"queue", ""}};
  auto submitted = rig.post("/submit-job", body);
  ASSERT_TRUE(submitted);
  ASSERT_EQ(submitted->status, 200) << submitted->body;
  auto [cache, status] = rig.wait_for("SandSlurm", launched, 240s);
  ASSERT_TRUE(launched(cache, status)) << status.dump();
  const std::string job_id = cache.begin().key();
  const std::string url = last_application_tab(home.path());
  auto before = fetch_url(url);
  ASSERT_TRUE(before);
  ASSERT_EQ(before->status, 200);
  const Json running_since = cache[job_id]["running_timestamp"];

  // The lid closes: the program first, so that it sees none of its
  // children stop; then everything it started.
  const pid_t program = rig.process().pid();
  std::vector<pid_t> stopped = descendants(program);
  ASSERT_FALSE(stopped.empty()) << "no tunnel process under the program";
  ::kill(program, SIGSTOP);
  for (pid_t pid : stopped) ::kill(pid, SIGSTOP);
  const auto slept = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(120s);
  for (pid_t pid : stopped) ::kill(pid, SIGCONT);
  ::kill(program, SIGCONT);

  // The same address answers again, with no click.
  const auto woke = std::chrono::steady_clock::now();
  bool answers = false;
  while (!answers && std::chrono::steady_clock::now() - woke < 60s) {
    auto again = fetch_url(url);
    answers = again && again->status == 200;
    if (!answers) std::this_thread::sleep_for(1s);
  }
  const double recovered = std::chrono::duration<double>(std::chrono::steady_clock::now() - woke).count();
  EXPECT_TRUE(answers) << "the notebook did not answer within 60 s of waking";
  std::cout << "[ figure ] answered " << recovered << " s after waking\n";

  // A refresh finds the job still running, its start unchanged and its
  // minutes counted from the real clock: the two minutes asleep count.
  ASSERT_EQ(rig.post("/update-cache", {{"system", "SandSlurm"}})->status, 200);
  auto [after, status_after] = rig.wait_for("SandSlurm", [&](const Json& c, const Json&) {
    return c.contains(job_id) && c[job_id].value("state", "") == "Running";
  }, 60s);
  ASSERT_TRUE(after.contains(job_id));
  EXPECT_EQ(after[job_id]["state"], "Running");
  EXPECT_EQ(after[job_id]["running_timestamp"], running_since);
  const double asleep_min = std::chrono::duration<double>(woke - slept).count() / 60;
  const Json minutes = after[job_id]["minutes_running"];
  ASSERT_TRUE(minutes.is_number() || minutes.is_string()) << after[job_id].dump();
  const double counted = minutes.is_number() ? minutes.get<double>() : std::stod(minutes.get<std::string>());
  EXPECT_GE(counted, asleep_min - 0.5) << after[job_id].dump();
  EXPECT_EQ(status_after[job_id].value("stderr", ""), "") << status_after.dump();

  auto deleted = rig.post("/delete-job", {{"system", "SandSlurm"}, {"jobID", job_id}});
  EXPECT_TRUE(deleted && deleted->status == 200);
}

}  // namespace
}  // namespace vantrel::testing
