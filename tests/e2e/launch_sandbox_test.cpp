// The whole launch path through the program's HTTP API against the sandbox
// site: submit a Jupyter job, follow it to an open tab, use the notebook
// through the tunnel, lose the tunnel and reconnect, delete the job.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "launch_rig.h"
#include "platform/port_owners.h"
#include "sandbox_support.h"

namespace vantrel::testing {
namespace {

using namespace std::chrono_literals;

// GETs a URL on the workstation, following Jupyter's redirects.
httplib::Result fetch(const std::string& url) {
  const auto rest = url.substr(url.find("://") + 3);
  const std::string host_port = rest.substr(0, rest.find('/'));
  httplib::Client client("http://" + host_port);
  client.set_follow_location(true);
  client.set_read_timeout(10, 0);
  return client.Get(rest.substr(rest.find('/')));
}

int port_of(const std::string& url) {
  const auto rest = url.substr(url.find("://") + 3);
  const std::string host_port = rest.substr(0, rest.find('/'));
  return std::stoi(host_port.substr(host_port.find(':') + 1));
}

std::vector<std::string> opened_urls(const fs::path& home) {
  std::vector<std::string> urls;
  std::ifstream in(home / "opened-url");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("file://", 0) == 0) line = redirect_target(line);
    // The program's own UI opens too; only application tabs count here.
    if (line.find(":6001/") == std::string::npos) urls.push_back(line);
  }
  return urls;
}

Json jupyter_request(const std::string& system, const std::string& user, const std::string& node_type) {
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

bool launched(const Json& cache, const Json& status) {
  for (auto& [id, job] : cache.items())
    if (status.contains(id) && status[id].value("apps_launched", Json("")) == "success") return true;
  return false;
}

std::string the_job(const Json& cache) { return cache.empty() ? "" : cache.begin().key(); }

TEST(LaunchSandbox, JupyterOnSandSlurmOpensReconnectsAndDeletes) {
  SandboxHome home;
  if (!home.available) GTEST_SKIP() << "the sandbox site is not up";
  ASSERT_TRUE(home.get_ticket());
  LaunchRig rig(home);
  ASSERT_EQ(rig.get("/validate-ticket")->status, 200);
  ASSERT_EQ(rig.get("/plugins/data?reload=1")->status, 200);

  auto submitted = rig.post("/submit-job", jupyter_request("SandSlurm", home.user_of("SandSlurm"), "cpu"));
  ASSERT_TRUE(submitted);
  ASSERT_EQ(submitted->status, 200) << submitted->body;
  auto [cache, status] = rig.wait_for("SandSlurm", launched, 240s);
  ASSERT_TRUE(launched(cache, status)) << status.dump();
  const std::string job_id = the_job(cache);
  const Json app = cache[job_id]["apps"][0];
  EXPECT_EQ(cache[job_id]["state"], "Running");
  EXPECT_EQ(app["remote_server_running"], true);
  EXPECT_EQ(app["tunnel_started"], true);
  EXPECT_EQ(cache[job_id]["exec_vnode"][0], "node01");

  // The tab's URL carries the generated password, and only it opens the
  // notebook.
  auto urls = opened_urls(home.path());
  ASSERT_EQ(urls.size(), 1u);
  const std::string url = urls[0];
  EXPECT_NE(url.find("token="), std::string::npos) << url;
  auto page = fetch(url);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  const std::string token = url.substr(url.find("token=") + 6);
  EXPECT_EQ(token.size(), 8u);
  const int port = port_of(url);
  EXPECT_EQ(fetch("http://127.0.0.1:" + std::to_string(port) + "/api/status?token=" + token)->status, 200);
  EXPECT_EQ(fetch("http://127.0.0.1:" + std::to_string(port) + "/api/status?token=wrong")->status, 403);
  // The password is in no log.
  EXPECT_EQ(read_text(home.path() / ".Vantrel/logs/combined.log").find(token), std::string::npos);

  // The tunnel dies behind Vantrel's back; the notebook keeps running and
  // the reconnect brings the same URL back without restarting it.
  for (int pid : platform::processes_holding_port(port)) kill(pid, SIGKILL);
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(fetch(url));
  auto reconnected = rig.post("/reconnect", Json{{"system", "SandSlurm"},
                                                 {"name", "jupyter"},
                                                 {"job_id", job_id},
                                                 {"local_port", std::to_string(port)},
                                                 {"remote_port", app["remote_port"]},
                                                 {"final_cmd", app["final_cmd"]},
                                                 {"path", app["path"]}});
  ASSERT_TRUE(reconnected);
  EXPECT_EQ(reconnected->status, 200) << reconnected->body;
  auto again = fetch("http://127.0.0.1:" + std::to_string(port) + "/api/status?token=" + token);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);

  auto deleted = rig.post("/delete-job", Json{{"system", "SandSlurm"}, {"jobID", job_id}});
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->status, 200) << deleted->body;
  auto [after, after_status] = rig.wait_for("SandSlurm", [&](const Json& c, const Json&) { return !c.contains(job_id); }, 30s);
  EXPECT_FALSE(after.contains(job_id));
  EXPECT_NE(after_status["system"]["ignored_jobs"].dump().find(job_id), std::string::npos);
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(platform::processes_holding_port(port).empty());
}

}  // namespace
}  // namespace vantrel::testing
