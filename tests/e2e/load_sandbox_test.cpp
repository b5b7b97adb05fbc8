// Many launches through one program against the sandbox site: hundreds of
// submit, open and delete cycles must leave its descriptors, threads and
// memory where they were, and launches started together on every system
// must all open while their scheduler listings stay shared.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "launch_rig.h"
#include "platform/port_owners.h"

namespace vantrel::testing {
namespace load_runs {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What the program holds at one moment, read from /proc.
struct Footprint {
  int fds = 0;
  int threads = 0;
  long rss_kb = 0;
  int children = 0;  // live child processes
  int zombies = 0;   // children that ended and were never waited for
};

long status_field(const fs::path& status_file, const std::string& key) {
  std::ifstream in(status_file);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key + ":", 0) == 0) return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
  return -1;
}

// A child process of the program, read from /proc.
struct Child {
  std::string pid;
  char state = '?';  // 'Z': ended and never waited for
  std::string command_line;
};

std::vector<Child> children(pid_t pid) {
  std::vector<Child> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (status_field(entry.path() / "status", "PPid") != pid) continue;
    const std::string stat = read_text(entry.path() / "stat");
    const auto close = stat.rfind(')');
    std::string line = read_text(entry.path() / "cmdline");
    std::replace(line.begin(), line.end(), '\0', ' ');
    found.push_back({name, close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?', line});
  }
  return found;
}

Footprint footprint_of(pid_t pid) {
  Footprint f;
  const fs::path proc = "/proc/" + std::to_string(pid);
  for ([[maybe_unused]] const auto& fd : fs::directory_iterator(proc / "fd")) ++f.fds;
  f.threads = static_cast<int>(status_field(proc / "status", "Threads"));
  f.rss_kb = status_field(proc / "status", "VmRSS");
  for (const Child& child : children(pid)) ++(child.state == 'Z' ? f.zombies : f.children);
  return f;
}

// Every child of `pid` as "<pid> <state> <command line>", for a failure's
// message.
std::string children_of(pid_t pid) {
  std::string text;
  for (const Child& child : children(pid)) text += child.pid + " " + child.state + " " + child.command_line + "\n";
  return text;
}

// The footprint once no child is left: a refresh's ssh may be running at
// the moment of a look, and a child that just ended is a zombie until it
// is waited for; one left behind is still there after `limit`.
Footprint settled_footprint(pid_t pid, std::chrono::seconds limit) {
  Footprint f = footprint_of(pid);
  for (const auto end = Clock::now() + limit; (f.children || f.zombies) && Clock::now() < end;
       f = footprint_of(pid))
    std::this_thread::sleep_for(200ms);
  return f;
}

// Live children of `pid` whose command line is an ssh port forward.
std::vector<std::string> forwarding_children(pid_t pid) {
  std::vector<std::string> found;
  for (const Child& child : children(pid))
    if (child.state != 'Z' && child.command_line.find("ssh") != std::string::npos &&
        child.command_line.find(" -L ") != std::string::npos)
      found.push_back(child.command_line);
  return found;
}

Json jupyter_job(const std::string& system, const std::string& user) { return jupyter_request(system, user, "cpu"); }

int local_port_of(const std::string& url) {
  const auto rest = url.substr(url.find("://") + 3);
  const std::string host_port = rest.substr(0, rest.find('/'));
  return std::stoi(host_port.substr(host_port.find(':') + 1));
}

int answer_status(const httplib::Result& result) { return result ? result->status : -1; }

std::string slurm_conf() { return (sandbox_dir() / "slurm/etc/slurm.conf").string(); }

// The PBS and LSF personalities run their jobs on the sandbox's Slurm under
// the same number; a PBS id may carry its server's name after a dot.

// Which of `job_ids` Slurm still holds (pending, running or completing).
std::vector<std::string> jobs_still_on_scheduler(const std::vector<std::string>& job_ids) {
  platform::ProcessOptions options;
  options.time_limit_s = 20;
  auto listed = platform::run_process({"/usr/bin/env", "SLURM_CONF=" + slurm_conf(), "squeue", "-h", "-o", "%i"}, options);
  EXPECT_EQ(listed.rc, 0) << listed.err;
  std::set<std::string> ids;
  std::istringstream lines(listed.out);
  for (std::string line; std::getline(lines, line);) ids.insert(line);
  std::vector<std::string> left;
  for (const auto& id : job_ids)
    if (ids.count(slurm_id_of(id))) left.push_back(id);
  return left;
}

// Waits until Slurm holds none of `job_ids`; those it still holds then.
std::vector<std::string> wait_until_gone_from_scheduler(const std::vector<std::string>& job_ids,
                                                        std::chrono::seconds limit) {
  const auto end = Clock::now() + limit;
  auto left = jobs_still_on_scheduler(job_ids);
  while (!left.empty() && Clock::now() < end) {
    std::this_thread::sleep_for(1s);
    left = jobs_still_on_scheduler(job_ids);
  }
  return left;
}

struct LoadRun {
  std::unique_ptr<SandboxHome> home = std::make_unique<SandboxHome>();
  std::unique_ptr<LaunchRig> rig;
  std::unique_ptr<JobsCleanup> leftovers;

  bool start() {
    if (!home->available || !home->get_ticket()) return false;
    rig = std::make_unique<LaunchRig>(*home);
    leftovers = std::make_unique<JobsCleanup>(*home, *rig);
    return answer_status(rig->get("/validate-ticket")) == 200 &&
           answer_status(rig->get("/plugins/data?reload=1")) == 200;
  }
  ~LoadRun() {
    leftovers.reset();  // before the program ends
    rig.reset();
  }
};

int cycles_wanted() {
  const char* text = std::getenv("VANTREL_LOAD_CYCLES");
  const int cycles = text && *text ? std::atoi(text) : 200;
  return std::max(cycles, 20);  // the curve starts at cycle 10
}

// The build folder, where the program under test lives.
fs::path build_dir() { return fs::path(VANTREL_BINARY).parent_path(); }

struct CurvePoint {
  int cycle;
  Footprint at;
  double seconds_per_cycle;  // over the cycles since the previous point
};

std::string curve_table(const std::vector<CurvePoint>& curve, double total_s) {
  std::string text = "cycle   fds  threads  rss_kb  children  zombies  s/cycle\n";
  for (const auto& p : curve)
    text += fmt::format("{:>5} {:>5} {:>8} {:>7} {:>9} {:>8} {:>8.1f}\n", p.cycle, p.at.fds, p.at.threads,
                        p.at.rss_kb, p.at.children, p.at.zombies, p.seconds_per_cycle);
  text += fmt::format("total {:.0f} s\n", total_s);
  return text;
}

// The job the program says it launched on `system`, or "" when none has.
std::string launched_job(const Json& cache, const Json& status) {
  for (auto& [id, job] : cache.items())
    if (status.contains(id) && status[id].value("apps_launched", Json("")) == "success") return id;
  return "";
}

// Waits until the tunnel's port is free again: a tunnel ends a moment
// after the delete answered.
bool port_released(int port, std::chrono::seconds limit) {
  const auto end = Clock::now() + limit;
  while (!platform::processes_holding_port(port).empty()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(250ms);
  }
  return true;
}

// One submit, open, read and delete of a notebook on SandPBS; the tab's
// local port, or 0 when the cycle failed (the failure is recorded).
int notebook_cycle(LoadRun& run, int cycle, std::vector<std::string>& submitted) {
  const std::string system = "SandPBS";
  const size_t lines_before = browser_lines(run.home->path()).size();
  auto answer = run.rig->post("/submit-job", jupyter_job(system, run.home->user_of(system)));
  EXPECT_EQ(answer_status(answer), 200) << "cycle " << cycle << ": " << (answer ? answer->body : "");
  if (answer_status(answer) != 200) return 0;
  auto [cache, status] = run.rig->wait_for(system, launched, 300s);
  const std::string job_id = launched_job(cache, status);
  EXPECT_FALSE(job_id.empty()) << "cycle " << cycle << ": " << status.dump();
  if (job_id.empty()) return 0;
  submitted.push_back(job_id);

  // The tab is handed over just after the launch says so.
  std::vector<std::string> tabs;
  for (int i = 0; i < 40 && (tabs = application_tabs(browser_lines(run.home->path()), lines_before)).empty(); ++i)
    std::this_thread::sleep_for(250ms);
  EXPECT_EQ(tabs.size(), 1u) << "cycle " << cycle;
  int port = 0;
  if (!tabs.empty()) {
    EXPECT_EQ(answer_status(fetch_url(tabs.back())), 200) << "cycle " << cycle << ": " << tabs.back();
    port = local_port_of(tabs.back());
  }

  auto deleted = run.rig->post("/delete-job", Json{{"system", system}, {"jobID", job_id}});
  EXPECT_EQ(answer_status(deleted), 200) << "cycle " << cycle << ": " << (deleted ? deleted->body : "");
  auto [after, unused] = run.rig->wait_for(
      system, [&](const Json& c, const Json&) { return !c.contains(job_id); }, 60s);
  EXPECT_FALSE(after.contains(job_id)) << "cycle " << cycle;
  if (port) {
    EXPECT_TRUE(port_released(port, 15s)) << "cycle " << cycle << ": a tunnel still holds " << port;
  }
  return port;
}

TEST(ManyLaunches, TwoHundredCyclesOnSandPBSLeakNothing) {
  LoadRun run;
  if (!run.home->available) GTEST_SKIP() << "the sandbox site is not up";
  ASSERT_TRUE(run.start());
  const pid_t pid = run.rig->process().pid();
  const int cycles = cycles_wanted();

  std::vector<CurvePoint> curve;
  std::vector<std::string> submitted;
  std::set<int> ports;
  const auto started = Clock::now();
  auto last_point = started;
  int failed = 0;
  for (int cycle = 1; cycle <= cycles && failed < 3; ++cycle) {
    const int port = notebook_cycle(run, cycle, submitted);
    if (port) {
      ports.insert(port);
    } else {
      ++failed;
    }
    if (cycle >= 10 && (cycle % 10 == 0 || cycle == cycles)) {
      const auto now = Clock::now();
      const int since = curve.empty() ? cycle : cycle - curve.back().cycle;
      curve.push_back({cycle, settled_footprint(pid, 15s), std::chrono::duration<double>(now - last_point).count() / since});
      // Every launch of the cycles so far has ended: none left a process.
      EXPECT_EQ(curve.back().at.children, 0) << "cycle " << cycle << "\n" << children_of(pid);
      EXPECT_EQ(curve.back().at.zombies, 0) << "cycle " << cycle << "\n" << children_of(pid);
      last_point = Clock::now();
      std::cout << curve_table({curve.back()}, std::chrono::duration<double>(now - started).count()) << std::flush;
    }
  }
  ASSERT_EQ(failed, 0) << "cycles failed; stopped early";
  const double total_s = std::chrono::duration<double>(Clock::now() - started).count();
  const std::string table = curve_table(curve, total_s);
  std::cout << "\nThe program's footprint over " << cycles << " launch cycles on SandPBS:\n" << table;
  std::ofstream(build_dir() / "load-curve.txt") << table;

  ASSERT_GE(curve.size(), 2u);
  const Footprint& first = curve.front().at;
  const Footprint& last = curve.back().at;
  EXPECT_LE(last.fds - first.fds, 5) << table;
  EXPECT_LE(last.threads - first.threads, 2) << table;
  EXPECT_LE(last.rss_kb - first.rss_kb, 5 * 1024) << table;

  // Nothing of the launches is left: no forward of the program, nothing on
  // the tabs' ports, no job on the scheduler.
  EXPECT_EQ(forwarding_children(pid), std::vector<std::string>{});
  for (int port : ports) EXPECT_TRUE(platform::processes_holding_port(port).empty()) << "port " << port;
  EXPECT_EQ(wait_until_gone_from_scheduler(submitted, 30s), std::vector<std::string>{});
}

// ---------------------------------------------------------------- at once

// Seconds since the epoch of a log record's timestamp
// (2026-12-18T03:30:00.123456Z), or a negative value.
double log_time(const std::string& timestamp) {
  std::tm parts{};
  std::istringstream in(timestamp.substr(0, 19));
  in >> std::get_time(&parts, "%Y-%m-%dT%H:%M:%S");
  if (in.fail()) return -1;
  double fraction = 0;
  if (timestamp.size() > 20 && timestamp[19] == '.')
    fraction = std::strtod(("0" + timestamp.substr(19, timestamp.size() - 20)).c_str(), nullptr);
  return static_cast<double>(timegm(&parts)) + fraction;
}

double epoch_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string system_log(const fs::path& home, const std::string& system) {
  std::string lower = system;
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  return (home / ".Vantrel/logs" / (lower + ".log")).string();
}

// The commands a system's log records, for a failure's message.
std::string commands_logged(const fs::path& home, const std::string& system) {
  std::ifstream in(system_log(home, system));
  std::string text;
  for (std::string line; std::getline(in, line) && text.size() < 6000;)
    if (line.find("running command") != std::string::npos) text += line + "\n";
  return text;
}

// When the program started listing the user's jobs on a system, from the
// commands its log for that system records.
std::vector<double> listing_times(const fs::path& home, const std::string& system) {
  static const std::map<std::string, std::string> kListing = {{"SandSlurm", "squeue -u "},
                                                              {"SandPBS", "qstat -u "},
                                                              {"SandCloud", "qstat -u "},
                                                              {"SandLSF", "jobid stat queue job_name"}};
  std::ifstream in(system_log(home, system));
  std::vector<double> times;
  for (std::string line; std::getline(in, line);) {
    const Json record = Json::parse(line, nullptr, false);
    if (!record.is_object() || record.value("event", Json("")) != "running command") continue;
    const Json& command = record.value("command", Json(""));
    if (command.is_string() && command.get<std::string>().find(kListing.at(system)) != std::string::npos)
      times.push_back(log_time(record.value("timestamp", Json("")).is_string() ? record["timestamp"].get<std::string>() : ""));
  }
  return times;
}

TEST(ManyLaunches, TwentyAtOnceAcrossFourSystems) {
  LoadRun run;
  if (!run.home->available) GTEST_SKIP() << "the sandbox site is not up";
  ASSERT_TRUE(run.start());
  const std::vector<std::string> systems = {"SandSlurm", "SandPBS", "SandLSF", "SandCloud"};
  const char* per_system_text = std::getenv("VANTREL_LOAD_PER_SYSTEM");
  const int per_system = per_system_text && *per_system_text ? std::max(1, std::atoi(per_system_text)) : 5;
  const double cycle_s = 10;  // the launch threads' cycle

  // Every submission at once, each from a thread of its own.
  const double first_submission = epoch_seconds();
  const auto started = Clock::now();
  std::mutex mutex;
  std::map<std::string, double> last_answer;  // per system, seconds since the epoch
  std::vector<std::string> failures;
  std::vector<std::thread> senders;
  for (const auto& system : systems)
    for (int i = 0; i < per_system; ++i)
      senders.emplace_back([&, system] {
        auto answer = run.rig->post("/submit-job", jupyter_job(system, run.home->user_of(system)));
        const double now = epoch_seconds();
        std::lock_guard lock(mutex);
        last_answer[system] = std::max(last_answer[system], now);
        if (answer_status(answer) != 200) failures.push_back(system + ": " + (answer ? answer->body : "no answer"));
      });
  for (auto& sender : senders) sender.join();
  ASSERT_EQ(failures, std::vector<std::string>{});

  // All open: every job says its application launched, and every tab answers.
  std::map<std::string, double> open_after;  // per system, seconds after the submissions
  Json cache_now;
  std::vector<std::string> tabs;  // read as they come: their pages go after a minute
  size_t lines_read = 0;
  while (Clock::now() - started < 900s && open_after.size() < systems.size()) {
    const auto lines = browser_lines(run.home->path());
    for (const auto& tab : application_tabs(lines, lines_read)) tabs.push_back(tab);
    lines_read = lines.size();
    auto answer = run.rig->get("/get-cache");
    if (answer_status(answer) == 200) {
      const Json results = Json::parse(answer->body)["results"];
      cache_now = results;
      for (const auto& system : systems) {
        const Json cache = results["cache"].value(system, Json::object());
        const Json status = results["status"].value(system, Json::object());
        int open = 0;
        for (auto& [id, job] : cache.items()) {
          const std::string state = status.contains(id) ? status[id].value("apps_launched", "") : "";
          ASSERT_NE(state, "failed") << system << " " << id << ": " << status[id].dump();
          if (state == "success") ++open;
        }
        if (open >= per_system && !open_after.count(system))
          open_after[system] = std::chrono::duration<double>(Clock::now() - started).count();
      }
    }
    std::this_thread::sleep_for(1s);
  }
  ASSERT_EQ(open_after.size(), systems.size()) << cache_now.dump();
  const double all_open_s = std::chrono::duration<double>(Clock::now() - started).count();
  for (int i = 0; i < 20 && tabs.size() < systems.size() * per_system; ++i) {
    std::this_thread::sleep_for(250ms);
    const auto lines = browser_lines(run.home->path());
    for (const auto& tab : application_tabs(lines, lines_read)) tabs.push_back(tab);
    lines_read = lines.size();
  }
  EXPECT_EQ(tabs.size(), systems.size() * per_system);
  for (const auto& tab : tabs) EXPECT_EQ(answer_status(fetch_url(tab)), 200) << tab;

  // The scheduler listings: launches waiting on one system share one
  // listing per launch cycle. A listing may still start outside that share
  // for each submission (the refresh that follows it) and once per launch
  // whose job a shared listing that began before its submission did not
  // know. So for each system:
  //   all listings from the first submission until all opened
  //       <= 2 per launch + 1 per started cycle (+1 for the cycle under way);
  //   listings after every job was known (its submission answered and one
  //   cycle passed) <= 1 per started cycle of that stretch (+1).
  // Launch threads listing on their own would ask once per launch per cycle.
  std::string report = "system     open_s  listings  after_known  cycles  per-cycle counts\n";
  for (const auto& system : systems) {
    const double done = first_submission + open_after[system] + 1;
    int total = 0, after_known = 0;
    const double known = last_answer[system] + cycle_s;
    std::vector<int> per_cycle(static_cast<size_t>(open_after[system] / cycle_s) + 2, 0);
    for (double t : listing_times(run.home->path(), system)) {
      if (t < first_submission - 1 || t > done) continue;
      ++total;
      if (t >= known) ++after_known;
      const auto bucket = static_cast<size_t>(std::max(0.0, t - first_submission) / cycle_s);
      if (bucket < per_cycle.size()) ++per_cycle[bucket];
    }
    const int cycles = static_cast<int>(std::ceil(open_after[system] / cycle_s));
    const int known_cycles = static_cast<int>(std::ceil(std::max(0.0, done - known) / cycle_s));
    std::string counts;
    for (int n : per_cycle) counts += std::to_string(n) + " ";
    report += fmt::format("{:<10} {:>6.1f} {:>9} {:>12} {:>7}  {}\n", system, open_after[system], total, after_known,
                          cycles, counts);
    // Every launch learns from a listing that its job runs.
    EXPECT_GE(total, 1) << system << ": no listing found in its log:\n" << commands_logged(run.home->path(), system);
    EXPECT_LE(total, 2 * per_system + cycles + 1) << system << "\n" << report;
    EXPECT_LE(after_known, known_cycles + 1) << system << "\n" << report;
  }
  report += fmt::format("all {} open after {:.1f} s\n", tabs.size(), all_open_s);
  std::cout << report << std::flush;
  std::ofstream(build_dir() / "load-at-once.txt") << report;

  // Every job deleted through the program: gone from the scheduler, and
  // nothing of its tunnel left on the workstation.
  std::vector<std::string> submitted;
  for (const auto& system : systems) {
    const Json jobs = cache_now["cache"].value(system, Json::object());
    for (auto& [job_id, unused] : jobs.items()) {
      submitted.push_back(job_id);
      auto deleted = run.rig->post("/delete-job", Json{{"system", system}, {"jobID", job_id}});
      EXPECT_EQ(answer_status(deleted), 200) << system << " " << job_id << ": " << (deleted ? deleted->body : "");
    }
  }
  EXPECT_EQ(wait_until_gone_from_scheduler(submitted, 60s), std::vector<std::string>{});
  for (const auto& tab : tabs) {
    EXPECT_TRUE(port_released(local_port_of(tab), 15s)) << "a tunnel still holds " << tab;
  }
  EXPECT_EQ(forwarding_children(run.rig->process().pid()), std::vector<std::string>{});
}

}  // namespace load_runs
}  // namespace vantrel::testing
