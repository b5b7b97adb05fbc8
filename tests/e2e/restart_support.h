#pragma once
// What the tests of a program killed and started again share: the tabs it
// handed to the browser, a Jupyter submission on SandSlurm, the cached
// jobs read straight from the file, and a clean-up that leaves no job.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "launch_rig.h"

namespace vantrel::testing {

inline Json jupyter_on(const SandboxHome& home) {
  return jupyter_request("SandSlurm", home.user_of("SandSlurm"), "cpu");
}

// The cached job of SandSlurm, read straight from the file (the program may
// be dead).
inline Json cached_jobs(const SandboxHome& home) {
  return platform::read_json_file(home.path() / ".Vantrel/user/jobs_cache.json").value("SandSlurm", Json::object());
}

// The SandSlurm jobs the scheduler lists for `user` (its own partitions
// only: the other systems' schedulers keep theirs in hidden ones).
inline std::vector<std::string> scheduler_jobs(const std::string& user) {
  return slurm_jobs({"-u", user, "-p", "standard,debug,gpu"});
}

// An ssh process that a program with a given HOME started to forward a
// local port (directly, or through the port's socket): a tunnel.
struct TunnelProcess {
  int pid = 0;
  int port = 0;
};

// The local port of a forward: "<port>:..." or, behind Vantrel's holder of
// the port, "<folder>/<port>.sock:...".
inline int forwarded_port(const std::string& spec) {
  if (spec.empty() || spec[0] != '/') return std::atoi(spec.c_str());
  const size_t end = spec.find(".sock:");
  const size_t start = spec.rfind('/', end);
  return end == std::string::npos ? 0 : std::atoi(spec.substr(start + 1, end - start - 1).c_str());
}

inline std::vector<TunnelProcess> tunnels_of(const fs::path& home) {
  std::vector<TunnelProcess> tunnels;
  const std::string home_entry = "HOME=" + home.string();
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string environ = read_text(entry.path() / "environ");
    if (environ.find(std::string(1, '\0') + home_entry + '\0') == std::string::npos && !environ.starts_with(home_entry + '\0'))
      continue;
    std::vector<std::string> args;
    const std::string cmdline = read_text(entry.path() / "cmdline");
    for (size_t at = 0; at < cmdline.size();) {
      const size_t end = cmdline.find('\0', at);
      args.push_back(cmdline.substr(at, end - at));
      at = end == std::string::npos ? cmdline.size() : end + 1;
    }
    if (args.empty() || fs::path(args[0]).filename() != "ssh") continue;
    for (size_t i = 0; i + 1 < args.size(); ++i)
      if (args[i] == "-L") tunnels.push_back({std::atoi(pid.c_str()), forwarded_port(args[i + 1])});
  }
  return tunnels;
}

// A reconnect of the cached application `app` of `job_id` on SandSlurm,
// as the page sends it.
inline Json reconnect_request(const std::string& job_id, const Json& app) {
  return Json{{"system", "SandSlurm"},          {"name", "jupyter"},
              {"job_id", job_id},               {"local_port", app["local_port"]},
              {"remote_port", app["remote_port"]}, {"final_cmd", app["final_cmd"]},
              {"path", app["path"]}};
}

inline void sign_in(LaunchRig& rig) {
  auto validated = rig.get("/validate-ticket");
  ASSERT_TRUE(validated);
  ASSERT_EQ(validated->status, 200) << validated->body;
}

// How often `text` stands in `log_file`.
inline size_t lines_saying(const fs::path& log_file, const std::string& text) {
  const std::string log = read_text(log_file);
  size_t count = 0;
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
  return count;
}

// Signs in, and returns once the program has logged its answer. A sign-in
// takes up the jobs a killed run left unfinished before it answers, and
// the log is written by one thread in order, so every restart the sign-in
// began is in the log by then.
inline void sign_in_logged(LaunchRig& rig, const SandboxHome& home) {
  using namespace std::chrono_literals;
  const fs::path combined = home.path() / ".Vantrel/logs/combined.log";
  const std::string answered = "GET /validate-ticket HTTP/1.1";
  const size_t before = lines_saying(combined, answered);
  sign_in(rig);
  for (auto end = std::chrono::steady_clock::now() + 10s;
       lines_saying(combined, answered) == before && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(50ms);
  EXPECT_GT(lines_saying(combined, answered), before) << "the sign-in's answer was never logged";
}

// How often this start of the program took `job_id` up again (each start
// begins its logs afresh): every take-up is a launch, and each launch opens
// a tab.
inline size_t restarts_of(const SandboxHome& home, const std::string& job_id) {
  return lines_saying(home.path() / ".Vantrel/logs/utils.log", "Attempting to restart job " + job_id + " ");
}

}  // namespace vantrel::testing
