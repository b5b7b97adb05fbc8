#pragma once
// The real program started in a sandbox HOME and driven through its HTTP
// API, as the browser drives it; shared by the launch tests.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../service/service_process.h"
#include "launcher/launcher_context.h"
#include "sandbox_support.h"

namespace vantrel::testing {

// The real program in a sandbox HOME, and its API.
class LaunchRig {
 public:
  explicit LaunchRig(SandboxHome& home) : home_(home) {
    Json settings = platform::read_json_file(home.path() / ".Vantrel/user/user.json");
    settings["threshold"] = 3600;  // no browser tab keeps it alive here
    platform::write_json_file(home.path() / ".Vantrel/user/user.json", settings);
    start();
  }

  // Starts the program; a running one is killed first (SIGKILL, as a crash).
  // `hold_at` names a step where the program holds, to be killed there.
  void start(const std::string& hold_at = "") {
    using namespace std::chrono_literals;
    kill_now();
    std::map<std::string, std::string> env{{"VANTREL_DEPLOYMENT_FILE", (sandbox_dir() / "deployment.json").string()},
                                           {"LOCPATH", (sandbox_dir() / "locale").string()},
                                           {"LANG", "en_US.UTF-8"}};
    if (!hold_at.empty()) env["VANTREL_HOLD_AT"] = hold_at;
    process_ = std::make_unique<ServiceProcess>(home_.path(), env, "vantrel-" + std::to_string(++starts_));
    for (int i = 0; i < 200 && !answers(); ++i) std::this_thread::sleep_for(50ms);
  }

  // Whether the program reached the step it was started to hold at.
  bool held_at(const std::string& step, std::chrono::seconds limit) {
    using namespace std::chrono_literals;
    const std::string said = "vantrel: holding at " + step + "\n";
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(100ms))
      if (process_ && process_->output().find(said) != std::string::npos) return true;
    return false;
  }

  // Ends the program as a crash would: SIGKILL, nothing saved on the way out.
  void kill_now() {
    if (process_) process_->crash();
    process_.reset();
  }

  ServiceProcess& process() { return *process_; }

  // Requests fail as a refused connection while the program is not running.
  httplib::Result get(const std::string& path) {
    if (!process_) return httplib::Result(nullptr, httplib::Error::Connection);
    httplib::Client client("127.0.0.1", 6001);
    client.set_read_timeout(120, 0);
    return client.Get(path, {{"X-Vantrel-Token", process_->token()}});
  }

  httplib::Result post(const std::string& path, const Json& body) {
    if (!process_) return httplib::Result(nullptr, httplib::Error::Connection);
    httplib::Client client("127.0.0.1", 6001);
    client.set_read_timeout(600, 0);
    return client.Post(path, {{"X-Vantrel-Token", process_->token()}}, body.dump(), "application/json");
  }

  // The job's cache record and status once `done` holds, within `limit`.
  std::pair<Json, Json> wait_for(const std::string& system, const std::function<bool(const Json&, const Json&)>& done,
                                 std::chrono::seconds limit) {
    using namespace std::chrono_literals;
    auto end = std::chrono::steady_clock::now() + limit;
    Json cache, status;
    while (std::chrono::steady_clock::now() < end) {
      auto answer = get("/get-cache");
      if (answer && answer->status == 200) {
        Json results = Json::parse(answer->body)["results"];
        cache = results["cache"].value(system, Json::object());
        status = results["status"].value(system, Json::object());
        if (done(cache, status)) return {cache, status};
      }
      std::this_thread::sleep_for(1s);
    }
    ADD_FAILURE() << "timed out; cache " << cache.dump() << " status " << status.dump() << "\n"
                  << process_->output().substr(0, 20000);
    return {cache, status};
  }

 private:
  bool answers() {
    if (!process_ || process_->token().empty()) return false;
    auto r = get("/get-cache");
    return r && r->status == 200;
  }
  SandboxHome& home_;
  std::unique_ptr<ServiceProcess> process_;
  int starts_ = 0;
};

// A Jupyter submission as the launch form sends it.
inline Json jupyter_request(const std::string& system, const std::string& user, const std::string& node_type) {
  return Json{{"system", system},
              {"plugin", "jupyter"},
              {"applications", Json::array({{{"name", "jupyter"}, {"params", Json::array()}}})},
              {"application", Json::object()},
              {"nodeCount", 1},
              {"user", user},
              {"account", ""},
              {"hours", "1"},
              {"nodeType", node_type},
              {"queue", ""}};
}

// Slurm's own view of the sandbox's queue (the PBS and LSF personalities
// run their jobs there too).
inline std::vector<std::string> slurm_jobs(const std::vector<std::string>& filter) {
  std::vector<std::string> argv{"/usr/bin/env", "SLURM_CONF=" + (sandbox_dir() / "slurm/etc/slurm.conf").string(),
                                "squeue", "-h", "-o", "%i"};
  argv.insert(argv.end(), filter.begin(), filter.end());
  platform::ProcessOptions options;
  options.time_limit_s = 20;
  auto result = platform::run_process(argv, options);
  EXPECT_EQ(result.rc, 0) << result.err;
  std::vector<std::string> ids;
  std::istringstream lines(result.out);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) ids.push_back(line);
  return ids;
}

// The Slurm job behind a job ID of any sandbox system: the PBS and LSF
// personalities run theirs on the sandbox's Slurm ("123.pbs01…" is 123).
inline std::string slurm_id_of(const std::string& job_id) { return job_id.substr(0, job_id.find('.')); }

// Cancels a job on the sandbox's Slurm, whichever system submitted it; a
// login-node launch ("HN…") has no scheduler job.
inline void cancel_on_scheduler(const std::string& job_id) {
  if (job_id.empty() || job_id.rfind("HN", 0) == 0) return;
  platform::ProcessOptions options;
  options.time_limit_s = 20;
  platform::run_process({"/usr/bin/env", "SLURM_CONF=" + (sandbox_dir() / "slurm/etc/slurm.conf").string(), "scancel",
                         slurm_id_of(job_id)},
                        options);
}

// Removes the test's jobs when the test ends, passed or failed: every job
// the program still caches is deleted through the program (or on the
// scheduler when that fails), and the jobs named to cancel_at_end (ones
// the program no longer knows) on the scheduler. Whatever Slurm still
// holds of them half a minute later is cancelled there.
class JobsCleanup {
 public:
  JobsCleanup(SandboxHome& home, LaunchRig& rig) : home_(home), rig_(rig) {}
  ~JobsCleanup() { run(); }
  JobsCleanup(const JobsCleanup&) = delete;
  JobsCleanup& operator=(const JobsCleanup&) = delete;

  void cancel_at_end(const std::string& job_id) { jobs_.push_back(job_id); }

  void run() {
    using namespace std::chrono_literals;
    const fs::path cache_file = home_.path() / ".Vantrel/user/jobs_cache.json";
    const Json cache = fs::exists(cache_file) ? platform::read_json_file(cache_file) : Json::object();
    for (auto& [system, jobs] : cache.items()) {
      if (!jobs.is_object()) continue;
      for (auto& [job_id, unused] : jobs.items()) {
        auto deleted = rig_.post("/delete-job", Json{{"system", system}, {"jobID", job_id}});
        if (!deleted || deleted->status != 200) cancel_on_scheduler(job_id);
        jobs_.push_back(job_id);
      }
    }
    for (auto end = std::chrono::steady_clock::now() + 30s; !held().empty() && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(1s);
    for (const auto& job_id : held()) cancel_on_scheduler(job_id);
    jobs_.clear();
  }

 private:
  // Which of the jobs Slurm still holds.
  std::vector<std::string> held() const {
    if (jobs_.empty()) return {};
    const auto listed = slurm_jobs({});
    std::vector<std::string> left;
    for (const auto& job_id : jobs_)
      if (std::find(listed.begin(), listed.end(), slurm_id_of(job_id)) != listed.end()) left.push_back(job_id);
    return left;
  }

  SandboxHome& home_;
  LaunchRig& rig_;
  std::vector<std::string> jobs_;
};

// Whether an application of a cached job has opened (its launch says so).
inline bool launched(const Json& cache, const Json& status) {
  for (auto& [id, job] : cache.items())
    if (status.contains(id) && status[id].value("apps_launched", Json("")) == "success") return true;
  return false;
}

// A GET of an application's address as a browser makes it, following redirects.
inline httplib::Result fetch_url(const std::string& url) {
  const auto rest = url.substr(url.find("://") + 3);
  httplib::Client client("http://" + rest.substr(0, rest.find('/')));
  client.set_follow_location(true);
  client.set_read_timeout(10, 0);
  return client.Get(rest.substr(rest.find('/')));
}

// Every line the BROWSER script was handed (the tests' HOME records them
// in "opened-url"), in order.
inline std::vector<std::string> browser_lines(const fs::path& home) {
  std::vector<std::string> lines;
  std::ifstream in(home / "opened-url");
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The application addresses among the browser lines from `first_line` on,
// read through the redirect pages they were handed as; the program's own
// UI pages are left out. The program removes an application's page a
// minute after writing it (and every page at its next start), so a page
// is read soon after it comes; one gone by then is left out too.
inline std::vector<std::string> application_tabs(const std::vector<std::string>& lines, size_t first_line) {
  std::vector<std::string> urls;
  for (size_t i = first_line; i < lines.size(); ++i) {
    const std::string url = lines[i].rfind("file://", 0) == 0 ? redirect_target(lines[i]) : lines[i];
    if (!url.empty() && url.find(":6001/") == std::string::npos) urls.push_back(url);
  }
  return urls;
}
inline std::vector<std::string> application_tabs(const fs::path& home, size_t first_line = 0) {
  return application_tabs(browser_lines(home), first_line);
}

inline std::string last_application_tab(const fs::path& home) {
  const auto urls = application_tabs(home);
  return urls.empty() ? "" : urls.back();
}

// The longest a tunnel that ended by itself takes to come back: every
// pause before a try to rebuild it, and the settling of the tunnel the last
// try starts. Watching a port for two of these shows that nothing rebuilt
// a tunnel that was meant to stay down.
inline std::chrono::milliseconds heal_period() {
  const launcher::LaunchTiming timing;
  double seconds = timing.tunnel_settle_s;
  for (double pause : timing.heal_pauses_s) seconds += pause;
  return std::chrono::milliseconds(static_cast<long>(seconds * 1000));
}

// Whether `holds` stayed true at every look for the whole of `period`.
template <typename Check>
bool holds_throughout(Check holds, std::chrono::milliseconds period) {
  for (auto end = std::chrono::steady_clock::now() + period; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(std::chrono::milliseconds(200)))
    if (!holds()) return false;
  return holds();
}

}  // namespace vantrel::testing
