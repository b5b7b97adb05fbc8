// The whole launch path through the program's HTTP API against the sandbox
// site: submit a Jupyter job, follow it to an open tab, use the notebook
// through the tunnel, lose the tunnel and reconnect, delete the job.
#include <gtest/gtest.h>
#include <httplib.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <chrono>
#include <regex>
#include <sstream>
#include <fstream>
#include <thread>

#include "../unit/listening_child.h"
#include "launch_rig.h"
#include "platform/clock.h"
#include "platform/port_owners.h"
#include "sandbox_support.h"
#include "tunnel_processes.h"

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



std::string the_job(const Json& cache) { return cache.empty() ? "" : cache.begin().key(); }


// Processes of the sandbox's users whose command line holds every one of
// `needles`: the site's nodes share this machine's process table.
std::vector<int> processes_running(const std::vector<std::string>& needles) {
  std::vector<int> pids;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string line = read_text(entry.path() / "cmdline");
    std::replace(line.begin(), line.end(), '\0', ' ');
    bool all = !line.empty();
    for (const auto& needle : needles) all &= line.find(needle) != std::string::npos;
    if (all) pids.push_back(std::stoi(name));
  }
  return pids;
}


// A command on a system's first login host as the signed-in user, over the
// same Kerberos ticket the program uses.
platform::ProcessResult on_login_host(SandboxHome& home, const std::string& system, const std::string& command) {
  const std::string host = home.catalogue[system]["dns"][0];
  const std::string address = home.deployment["HPC_DNS_CACHE_DICT"].value(host, host);
  platform::ProcessOptions options;
  options.time_limit_s = 30;
  return platform::run_process({"/usr/bin/ssh", "-o", "BatchMode=yes", "-o", "GSSAPIAuthentication=yes", "-o",
                                "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o",
                                "LogLevel=ERROR", home.user_of(system) + "@" + address, command},
                               options);
}

int status_of(const httplib::Result& result) { return result ? result->status : -1; }

// The notebook's API through the tunnel, with a password.
int notebook_status(int port, const std::string& token) {
  return status_of(fetch("http://127.0.0.1:" + std::to_string(port) + "/api/status?token=" + token));
}

std::string token_of(const std::string& url) {
  const auto at = url.find("token=");
  return at == std::string::npos ? "" : url.substr(at + 6);
}

// What a launch left for the test: the job, its record, the tab opened.
struct Launch {
  std::string job_id;
  Json record;
  std::string url;
  int port = 0;
  std::string token() const { return token_of(url); }
};

// One program in a fresh sandbox HOME per test; whatever the test started
// on the shared site goes again when it ends, passed or not.
class LaunchSandbox : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    if (!ready()) return;
    home = site.get();
    rig = std::make_unique<LaunchRig>(*home);
    ASSERT_EQ(status_of(rig->get("/validate-ticket")), 200);
    ASSERT_EQ(status_of(rig->get("/plugins/data?reload=1")), 200);
  }

  void TearDown() override {
    if (!rig) return;
    JobsCleanup(*home, *rig).run();
    for (const auto& id : foreign_jobs) on_login_host(*home, "SandSlurm", "scancel " + id);
  }

  // Submits, waits for the tabs and returns the newest one.
  Launch launch(const std::string& system, const Json& request, std::chrono::seconds limit = 240s) {
    Launch result;
    const size_t lines_before = browser_lines(home->path()).size();
    auto submitted = rig->post("/submit-job", request);
    EXPECT_EQ(status_of(submitted), 200) << (submitted ? submitted->body : "");
    if (status_of(submitted) != 200) return result;
    auto [cache, status] = rig->wait_for(system, launched, limit);
    if (!launched(cache, status)) return result;
    result.job_id = the_job(cache);
    // A batch job's answer names it; a custom plugin's own submission
    // answers without one.
    const Json answer = Json::parse(submitted->body);
    if (answer.contains("job_id")) EXPECT_EQ(answer["job_id"], result.job_id) << submitted->body;
    result.record = cache[result.job_id];
    auto urls = application_tabs(home->path(), lines_before);
    EXPECT_FALSE(urls.empty());
    if (!urls.empty()) {
      result.url = urls.back();
      result.port = port_of(result.url);
    }
    return result;
  }

  // Deletes the job through the API; the cache forgets it and its tunnels end.
  void delete_job(const std::string& system, const Launch& launch) {
    auto deleted = rig->post("/delete-job", Json{{"system", system}, {"jobID", launch.job_id}});
    ASSERT_EQ(status_of(deleted), 200) << (deleted ? deleted->body : "");
    auto [after, unused] =
        rig->wait_for(system, [&](const Json& c, const Json&) { return !c.contains(launch.job_id); }, 30s);
    EXPECT_FALSE(after.contains(launch.job_id));
    for (int i = 0; i < 10 && !platform::processes_holding_port(launch.port).empty(); ++i)
      std::this_thread::sleep_for(1s);
    EXPECT_TRUE(platform::processes_holding_port(launch.port).empty()) << "a tunnel still holds " << launch.port;
  }

  Json reconnect_request(const std::string& system, const Launch& launch, size_t index = 0) {
    const Json app = launch.record["apps"][index];
    return Json{{"system", system},
                {"name", app["name"]},
                {"job_id", launch.job_id},
                {"local_port", text_of(app["local_port"])},
                {"remote_port", app["remote_port"]},
                {"final_cmd", app["final_cmd"]},
                {"path", app["path"]}};
  }

  static std::string text_of(const Json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

  SandboxHome* home = nullptr;  // the site's HOME
  std::unique_ptr<LaunchRig> rig;
  std::vector<std::string> foreign_jobs;  // submitted behind the program's back
};

TEST_F(LaunchSandbox, JupyterOnSandSlurmOpensReconnectsAndDeletes) {
  LaunchRig& rig = *this->rig;
  SandboxHome& home = *this->home;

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
  auto urls = application_tabs(home.path());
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
  // (It may heal by itself before the reconnect: then the reconnect only
  // finds it answering.)
  for (int pid : tunnel_ssh_pids(port, home.path())) kill(pid, SIGKILL);
  std::this_thread::sleep_for(1s);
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
  // Nothing of the job runs on its node afterwards: the notebook was
  // started over ssh, outside the scheduler's processes.
  const std::string notebook_port = "--port=" + app["remote_port"].get<std::string>();
  EXPECT_TRUE(processes_running({"jupyter", notebook_port}).empty()) << notebook_port;
}

// The PKI, Kerberos and gateway sign-ins each reach a notebook of their own
// system's scheduler, and a deleted job leaves no tunnel behind.
TEST_F(LaunchSandbox, JupyterOnEveryOtherSystem) {
  for (const char* system : {"SandPBS", "SandLSF", "SandCloud"}) {
    SCOPED_TRACE(system);
    Launch notebook = launch(system, jupyter_request(system, home->user_of(system), "cpu"));
    ASSERT_FALSE(notebook.url.empty());
    EXPECT_EQ(notebook.record["state"], "Running");
    EXPECT_EQ(notebook.token().size(), 8u) << notebook.url;
    EXPECT_EQ(status_of(fetch(notebook.url)), 200);
    EXPECT_EQ(notebook_status(notebook.port, notebook.token()), 200);
    EXPECT_EQ(notebook_status(notebook.port, "wrong"), 403);
    delete_job(system, notebook);
    EXPECT_FALSE(fetch(notebook.url));
  }
  EXPECT_EQ(home->user_of("SandCloud"), "sbxcloud");
}

// The same launch for a user whose login shell is tcsh, as many sites give.
TEST_F(LaunchSandbox, JupyterOnSandPbsForATcshUser) {
  home->use_tcsh_user();
  rig->start();
  ASSERT_EQ(status_of(rig->get("/plugins/data?reload=1")), 200);
  ASSERT_EQ(home->user_of("SandPBS"), home->credentials["tcsh_user"]);
  Launch notebook = launch("SandPBS", jupyter_request("SandPBS", home->user_of("SandPBS"), "cpu"));
  ASSERT_FALSE(notebook.url.empty());
  EXPECT_EQ(notebook.record["state"], "Running");
  EXPECT_EQ(notebook_status(notebook.port, notebook.token()), 200);
  delete_job("SandPBS", notebook);
}

// A login-node launch has no scheduler job: its "HN" id, a tunnel to the
// login host, and a delete that ends the notebook there.
TEST_F(LaunchSandbox, LoginNodeJupyterOnSandSlurm) {
  Launch notebook = launch("SandSlurm", jupyter_request("SandSlurm", home->user_of("SandSlurm"), "login"));
  ASSERT_FALSE(notebook.url.empty());
  EXPECT_TRUE(std::regex_match(notebook.job_id, std::regex("HN[0-9]{6}"))) << notebook.job_id;
  EXPECT_EQ(notebook.record["exec_vnode"], Json::array({"Login"}));
  const Json app = notebook.record["apps"][0];
  const std::vector<std::string> login_hosts = home->catalogue["SandSlurm"]["dns"];
  EXPECT_NE(std::find(login_hosts.begin(), login_hosts.end(), app.value("login_node", "")), login_hosts.end())
      << app.dump();
  EXPECT_EQ(notebook_status(notebook.port, notebook.token()), 200);
  const std::string remote_port = text_of(app["remote_port"]);
  ASSERT_FALSE(processes_running({"jupyter", "--port=" + remote_port}).empty());

  delete_job("SandSlurm", notebook);
  for (int i = 0; i < 20 && !processes_running({"jupyter", "--port=" + remote_port}).empty(); ++i)
    std::this_thread::sleep_for(1s);
  EXPECT_TRUE(processes_running({"jupyter", "--port=" + remote_port}).empty()) << "the notebook still runs";
}

void write_user_plugin(SandboxHome& home, const std::string& name, const Json& definition);
Json packaged_plugin(const std::string& name);

// The application's URL, polled until it answers 200 or `limit` passes;
// how long that took.
std::optional<std::chrono::milliseconds> answers_within(int port, const std::string& token,
                                                        std::chrono::milliseconds limit) {
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < limit) {
    if (notebook_status(port, token) == 200)
      return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    std::this_thread::sleep_for(250ms);
  }
  return std::nullopt;
}

size_t occurrences(const std::string& text, const std::string& needle) {
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

httplib::Result stop_plugin(ServiceProcess& process, const std::string& system,
                            const std::string& job_id, const std::string& plugin) {
  httplib::Client client("127.0.0.1", 6001);
  client.set_read_timeout(120, 0);
  const std::string query = "/stop-plugin?system=" + system + "&jobId=" + job_id + "&plugin=" + plugin;
  return client.Put(query, {{"X-Vantrel-Token", process.token()}}, "", "text/plain");
}

// The tunnel's ssh dies behind Vantrel's back while the notebook runs: the
// same URL answers again within seconds with nobody asking, and the record
// says when. A second plugin joins the job; adding one that runs already
// or wants a held port is refused. Stopping the first plugin ends its
// notebook and its tunnel for good, and the other plugin keeps answering.
TEST_F(LaunchSandbox, TunnelHealsByItselfAndAStoppedPluginStaysDown) {
  // The ticket's owner and end, for the page's countdown.
  auto ticket = rig->get("/validate-ticket");
  ASSERT_EQ(status_of(ticket), 200);
  const Json signed_in = Json::parse(ticket->body)["results"];
  EXPECT_EQ(signed_in.value("principal", "").rfind(home->user_of("SandSlurm") + "@", 0), 0u) << signed_in.dump();
  const std::string expires = signed_in.value("expires", "");
  EXPECT_TRUE(std::regex_match(expires, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << expires;
  EXPECT_GT(expires, platform::utc_iso_now());

  Json request = jupyter_request("SandSlurm", home->user_of("SandSlurm"), "cpu");
  Launch notebook = launch("SandSlurm", request);
  ASSERT_FALSE(notebook.url.empty());
  ASSERT_EQ(notebook_status(notebook.port, notebook.token()), 200);

  // What the page needs to count down and to launch again.
  const Json& job = notebook.record;
  EXPECT_EQ(job["submission"], request) << job.dump();
  EXPECT_NE(job.value("walltime", ""), "");
  EXPECT_TRUE(job["minutes_left"].is_number()) << job.dump();
  EXPECT_TRUE(std::regex_match(job.value("running_timestamp", ""),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << job.dump();
  EXPECT_EQ(job.value("estimated_start", "?"), "");

  const auto listener_before = listener_inode(notebook.port);
  ASSERT_TRUE(listener_before) << "nothing listens on " << notebook.port;
  const std::vector<int> tunnel_before = tunnel_ssh_pids(notebook.port, home->path());
  ASSERT_EQ(tunnel_before.size(), 1u) << "the tunnel's ssh forwards the port's socket";
  for (int pid : tunnel_before) kill(pid, SIGKILL);
  // A deadline for a loaded machine, not a speed bound: the heal's own
  // pauses are pinned by the unit tests.
  const auto healed_after = answers_within(notebook.port, notebook.token(), 60s);
  const std::string output = rig->process().output();
  ASSERT_TRUE(healed_after) << "the tunnel did not come back\n" << output.substr(output.size() > 20000 ? output.size() - 20000 : 0);
  auto [healed, unused] = rig->wait_for(
      "SandSlurm", [&](const Json& c, const Json&) {
        return c.contains(notebook.job_id) && c[notebook.job_id]["apps"][0].value("tunnel_heals", 0) == 1;
      }, 10s);
  const Json app = healed[notebook.job_id]["apps"][0];
  EXPECT_TRUE(std::regex_match(app.value("reconnected_at", ""),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << app.dump();
  EXPECT_EQ(app["remote_server_running"], true);
  // Only ssh was replaced: the same listening socket holds the same port.
  EXPECT_EQ(text_of(app["local_port"]), std::to_string(notebook.port));
  EXPECT_EQ(listener_inode(notebook.port), listener_before);
  EXPECT_NE(tunnel_ssh_pids(notebook.port, home->path()), tunnel_before);

  // A second plugin in the same job.
  auto add = [&](const std::string& plugin, const Json& applications) {
    return rig->post("/add-plugin-to-existing-job", Json{{"formData", {{"jobID", notebook.job_id},
                                                                       {"plugin", plugin},
                                                                       {"system", "SandSlurm"},
                                                                       {"applications", applications}}}});
  };
  const size_t lines_before = browser_lines(home->path()).size();
  auto added = add("jupyter_socket", Json::array({{{"name", "jupyter-socket"}, {"params", Json::array()}}}));
  ASSERT_EQ(status_of(added), 200) << (added ? added->body : "");
  auto [with_two, status] = rig->wait_for(
      "SandSlurm",
      [&](const Json& c, const Json&) {
        return c.contains(notebook.job_id) && c[notebook.job_id]["apps"].size() == 2 &&
               c[notebook.job_id]["apps"][1].value("remote_server_running", false) == true;
      },
      120s);
  auto urls = application_tabs(home->path(), lines_before);
  ASSERT_FALSE(urls.empty());
  const int socket_port = port_of(urls.back());
  const std::string socket_token = token_of(urls.back());
  ASSERT_EQ(notebook_status(socket_port, socket_token), 200);

  auto again = add("jupyter", request["applications"]);
  EXPECT_EQ(status_of(again), 400);
  EXPECT_NE((again ? again->body : "").find("Plugin 'Jupyter Notebook' is already running."), std::string::npos)
      << (again ? again->body : "");
  Json clash = packaged_plugin("jupyter");
  clash["title"] = "Port clash";
  clash["applications"]["jupyter"]["port"] = text_of(app["remote_port"]);
  write_user_plugin(*home, "e2e_port_clash", clash);
  ASSERT_EQ(status_of(rig->get("/plugins/data?reload=1")), 200);
  auto clashed = add("e2e_port_clash", request["applications"]);
  EXPECT_EQ(status_of(clashed), 400);
  EXPECT_NE((clashed ? clashed->body : "")
                .find("Cannot launch Port clash because port(s) " + text_of(app["remote_port"]) +
                      " are already in use on remote system."),
            std::string::npos)
      << (clashed ? clashed->body : "");

  // Stop the first plugin: its tunnel ends, is recorded, and stays down.
  const fs::path combined_log = home->path() / ".Vantrel/logs/combined.log";
  const std::string ended_on_purpose = "after Vantrel ended it.";
  const size_t ended_before = occurrences(read_text(combined_log), ended_on_purpose);
  auto stopped = stop_plugin(rig->process(), "SandSlurm", notebook.job_id, "jupyter");
  ASSERT_EQ(status_of(stopped), 200) << (stopped ? stopped->body : "");
  auto [after_stop, unused2] = rig->wait_for(
      "SandSlurm", [&](const Json& c, const Json&) {
        const Json& first = c[notebook.job_id]["apps"][0];
        return first.value("stopped", false) == true && first.value("tunnel_status", Json("")) != "";
      }, 30s);
  EXPECT_EQ(after_stop[notebook.job_id]["plugins"], Json::array({"jupyter_socket"}));
  // The tunnel's watcher has taken the end for one on purpose, after which
  // it rebuilds nothing (polled to a deadline instead of outwaiting the
  // heal's pauses).
  bool watcher_knew = false;
  for (auto end = std::chrono::steady_clock::now() + 60s; !watcher_knew && std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(200ms))
    watcher_knew = occurrences(read_text(combined_log), ended_on_purpose) > ended_before;
  EXPECT_TRUE(watcher_knew) << "no \"" << ended_on_purpose << "\" line after the stop";
  // Nothing rebuilds it: the port stays free for as long as two rebuilds
  // would take.
  EXPECT_TRUE(holds_throughout([&] { return platform::processes_holding_port(notebook.port).empty(); },
                               2 * heal_period()))
      << "the stopped tunnel came back";
  EXPECT_NE(notebook_status(notebook.port, notebook.token()), 200);
  auto [later, unused3] = rig->wait_for("SandSlurm", [](const Json&, const Json&) { return true; }, 5s);
  EXPECT_EQ(later[notebook.job_id]["apps"][0].value("tunnel_heals", 0), 1);
  // The stop sends SIGTERM; Jupyter takes a moment to shut down, longer on a busy machine.
  const std::string notebook_port = "--port=" + text_of(app["remote_port"]);
  bool notebook_ended = false;
  for (auto end = std::chrono::steady_clock::now() + 15s; !notebook_ended && std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(200ms))
    notebook_ended = processes_running({"jupyter", notebook_port}).empty();
  EXPECT_TRUE(notebook_ended) << notebook_port;
  EXPECT_EQ(notebook_status(socket_port, socket_token), 200);
  delete_job("SandSlurm", notebook);
}

// A notebook on a Unix socket: a lost tunnel comes back to the same
// notebook; a notebook that died on the node is started again, with a new
// password in the tab the reconnect opens.
TEST_F(LaunchSandbox, SocketJupyterKeepsAliveAndRestarts) {
  Json request = jupyter_request("SandSlurm", home->user_of("SandSlurm"), "cpu");
  request["plugin"] = "jupyter_socket";
  request["applications"][0]["name"] = "jupyter-socket";
  Launch notebook = launch("SandSlurm", request);
  ASSERT_FALSE(notebook.url.empty());
  const Json app = notebook.record["apps"][0];
  EXPECT_EQ(app["is_socket"], true);
  const std::string socket = text_of(app["remote_port"]);
  EXPECT_NE(socket.find("/.Vantrel/.sockets/"), std::string::npos) << socket;
  ASSERT_EQ(notebook_status(notebook.port, notebook.token()), 200);
  const auto notebook_pids = processes_running({"jupyter", socket.substr(socket.rfind('/'))});
  ASSERT_EQ(notebook_pids.size(), 1u);

  // Keep-alive: only the tunnel is rebuilt; the same notebook answers to
  // the same password.
  for (int pid : tunnel_ssh_pids(notebook.port, home->path())) kill(pid, SIGKILL);
  std::this_thread::sleep_for(1s);
  auto reconnected = rig->post("/reconnect", reconnect_request("SandSlurm", notebook));
  ASSERT_EQ(status_of(reconnected), 200) << (reconnected ? reconnected->body : "");
  EXPECT_EQ(notebook_status(notebook.port, notebook.token()), 200);
  EXPECT_EQ(processes_running({"jupyter", socket.substr(socket.rfind('/'))}), notebook_pids);

  // Restart: the notebook is gone from the node; the reconnect starts it
  // again and opens it with the password it now has.
  for (int pid : notebook_pids) kill(pid, SIGKILL);
  std::this_thread::sleep_for(2s);
  EXPECT_NE(notebook_status(notebook.port, notebook.token()), 200);
  const size_t lines_before = browser_lines(home->path()).size();
  reconnected = rig->post("/reconnect", reconnect_request("SandSlurm", notebook));
  ASSERT_EQ(status_of(reconnected), 200) << (reconnected ? reconnected->body : "");
  auto urls = application_tabs(home->path(), lines_before);
  ASSERT_FALSE(urls.empty()) << rig->process().output().substr(0, 20000);
  const std::string new_token = token_of(urls.back());
  EXPECT_EQ(new_token.size(), 8u) << urls.back();
  EXPECT_NE(new_token, notebook.token());
  EXPECT_EQ(port_of(urls.back()), notebook.port);
  EXPECT_EQ(notebook_status(notebook.port, new_token), 200);
  EXPECT_EQ(notebook_status(notebook.port, notebook.token()), 403);
  delete_job("SandSlurm", notebook);
}

// A custom plugin's own script submits the job; the program adopts that job
// only, not the user's other jobs, and tunnels to the page it serves.
TEST_F(LaunchSandbox, CustomPluginAdoptsOnlyItsNewJob) {
  auto foreign = on_login_host(*home, "SandSlurm", "sbatch --parsable --time=10 --job-name=e2e-foreign --wrap 'sleep 600'");
  ASSERT_EQ(foreign.rc, 0) << foreign.err;
  const std::string foreign_id = foreign.out.substr(0, foreign.out.find_first_of(";\n"));
  foreign_jobs.push_back(foreign_id);

  Json request = jupyter_request("SandSlurm", home->user_of("SandSlurm"), "cpu");
  request["plugin"] = "custom_batch_example";
  request["applications"] = Json::array(
      {{{"name", "batch-web-example"}, {"params", Json::array({{{"name", "minutes"}, {"value", "30"}}})}}});
  Launch page = launch("SandSlurm", request);
  ASSERT_FALSE(page.url.empty());
  auto [cache, status] = rig->wait_for("SandSlurm", launched, 5s);
  EXPECT_EQ(cache.size(), 1u) << cache.dump();
  EXPECT_FALSE(cache.contains(foreign_id));
  EXPECT_NE(status["system"]["ignored_jobs"].dump().find(foreign_id), std::string::npos);
  EXPECT_EQ(page.record["custom"], true);
  EXPECT_EQ(page.record["apps"][0]["name"], "batch-web");
  EXPECT_EQ(text_of(page.record["apps"][0]["remote_port"]), "8642");
  auto served = fetch(page.url);
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200);
  EXPECT_NE(served->body.find("Batch job " + page.job_id), std::string::npos) << served->body;
  delete_job("SandSlurm", page);
  EXPECT_TRUE(slurm_jobs({"-j", page.job_id}).empty() || slurm_jobs({"-j", page.job_id, "-t", "R,PD"}).empty());
}

// A user's own plugin file, read on the next catalogue reload.
void write_user_plugin(SandboxHome& home, const std::string& name, const Json& definition) {
  platform::write_json_file(home.path() / ".Vantrel/plugins" / (name + ".json"), definition);
}

Json packaged_plugin(const std::string& name) {
  return platform::read_json_file(project_dir() / "resources/deployed" / (name + ".json"));
}

// A two-node job on SandSlurm spans node01 (feature cpu) and node02 (feature
// gpu); an application that asks for the first gpu node is tunnelled to
// node02, whose page names the node that served it.
TEST_F(LaunchSandbox, FirstNodeOfTypeLandsOnTheGpuNode) {
  // The custom command: a job on both nodes of the standard queue that
  // serves each node's name on that node's own 127.0.0.1:8643.
  auto written = on_login_host(*home, "SandSlurm", R"(mkdir -p ~/.Vantrel && cat > ~/.Vantrel/e2e-node-types.sh <<'SCRIPT'
#!/bin/bash
sbatch --job-name=e2e-node-types -N 2 -p standard --time=10 --output=/dev/null \
  --wrap 'srun -N 2 --ntasks-per-node=1 bash -c "d=\$(mktemp -d) && echo \$SLURMD_NODENAME > \$d/node.txt && cd \$d && exec python3 -m http.server --bind 127.0.0.1 8643"'
SCRIPT
chmod 700 ~/.Vantrel/e2e-node-types.sh)");
  ASSERT_EQ(written.rc, 0) << written.err;
  Json plugin = packaged_plugin("custom_batch_example");
  plugin["title"] = "Two-node job, page on the gpu node";
  Json application = plugin["applications"]["batch-web-example"];
  application["command"] = "bash \\$HOME/.Vantrel/e2e-node-types.sh";
  application["params"] = Json::object();
  application["remote_apps"] = {{"gpu-web",
                                 {{"port", 8643},
                                  {"path", "node.txt"},
                                  {"ssl", false},
                                  {"runsOnPolicy", "FirstNodeOfType"},
                                  {"policyNodeType", "gpu"}}}};
  plugin["applications"] = {{"two-node-web", application}};
  write_user_plugin(*home, "e2e_node_types", plugin);
  ASSERT_EQ(status_of(rig->get("/plugins/data?reload=1")), 200);

  Json request = jupyter_request("SandSlurm", home->user_of("SandSlurm"), "cpu");
  request["plugin"] = "e2e_node_types";
  request["applications"] = Json::array({{{"name", "two-node-web"}, {"params", Json::array()}}});
  Launch page = launch("SandSlurm", request);
  ASSERT_FALSE(page.url.empty());
  EXPECT_EQ(page.record["exec_vnode"], (Json{"node01", "node02"}));
  EXPECT_EQ(page.record["exec_vnode_types"], (Json{"cpu", "gpu"}));
  auto served = fetch(page.url);
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200);
  EXPECT_EQ(served->body, "node02\n");
  delete_job("SandSlurm", page);
}

// Only one job may hold a restricted application with the restricted
// value; a second application joins a running job at the next index; the
// cache routes edit and acknowledge what the job holds.
TEST_F(LaunchSandbox, RestrictedPluginAddedPluginAndCacheRoutes) {
  Json restricted = packaged_plugin("jupyter");
  restricted["title"] = "Jupyter (one per system)";
  // A parameter the command does not use: the rule compares its plain value.
  restricted["applications"]["jupyter"]["params"]["license"] = {{"type", "string"}, {"label", "License seat"}};
  restricted["restricted"] = {{"param", "license"}, {"value", "exclusive"}};
  write_user_plugin(*home, "e2e_restricted", restricted);
  ASSERT_EQ(status_of(rig->get("/plugins/data?reload=1")), 200);
  Json request = jupyter_request("SandSlurm", home->user_of("SandSlurm"), "cpu");
  request["plugin"] = "e2e_restricted";
  request["applications"][0]["params"] = Json::array({{{"name", "license"}, {"value", "exclusive"}}});
  request["application"] = {{"params", {{"license", "exclusive"}}}};
  Launch first = launch("SandSlurm", request);
  ASSERT_FALSE(first.url.empty());
  EXPECT_EQ(first.record["apps"][0]["restricted"], true);

  auto refused = rig->post("/submit-job", request);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
  EXPECT_NE(refused->body.find("Unable to submit job! You are trying to run an application that has a restriction. "
                               "Job ID '" + first.job_id + "' for SandSlurm is already running the requested "
                               "application."),
            std::string::npos)
      << refused->body;
  auto [cache, unused] = rig->wait_for("SandSlurm", launched, 5s);
  EXPECT_EQ(cache.size(), 1u) << cache.dump();

  // A second notebook in the same job: index 1, its own tab and password.
  const size_t lines_before = browser_lines(home->path()).size();
  auto added = rig->post("/add-plugin-to-existing-job",
                         Json{{"formData", {{"jobID", first.job_id},
                                            {"plugin", "jupyter"},
                                            {"system", "SandSlurm"},
                                            {"applications", jupyter_request("", "", "")["applications"]}}}});
  ASSERT_EQ(status_of(added), 200) << (added ? added->body : "");
  auto [with_two, status] = rig->wait_for(
      "SandSlurm",
      [&](const Json& c, const Json& s) {
        return c.contains(first.job_id) && c[first.job_id]["apps"].size() == 2 &&
               c[first.job_id]["apps"][1].value("remote_server_running", false) == true &&
               s.value(first.job_id, Json::object()).value("apps_launched", Json("")) == "success";
      },
      120s);
  const Json job = with_two[first.job_id];
  ASSERT_EQ(job["apps"].size(), 2u) << job.dump();
  EXPECT_EQ(job["plugins"], Json::array({"e2e_restricted", "jupyter"}));
  EXPECT_EQ(job["apps"][1]["session_index"], job["apps"][0]["session_index"].get<int>() + 1);
  auto urls = application_tabs(home->path(), lines_before);
  ASSERT_EQ(urls.size(), 1u);
  const int second_port = port_of(urls.back());
  EXPECT_NE(second_port, first.port);
  EXPECT_EQ(notebook_status(second_port, token_of(urls.back())), 200);
  EXPECT_EQ(notebook_status(first.port, first.token()), 200);

  EXPECT_EQ(status_of(rig->post("/update-cache", Json{{"system", "SandSlurm"}})), 200);
  EXPECT_EQ(status_of(rig->post("/update-cache", Json::object())), 200);
  auto [refreshed, unused2] = rig->wait_for("SandSlurm", launched, 5s);
  EXPECT_EQ(refreshed[first.job_id]["state"], "Running");

  // The environment health log's warnings, acknowledged and taken back.
  Json remote_env = refreshed[first.job_id].value("remote_env", Json::object());
  remote_env["warnings"] = Json::array({{{"message", "PORT 8888 is used by another process"}, {"acknowledge", false}}});
  ASSERT_EQ(status_of(rig->post("/edit-cache", Json{{"system", "SandSlurm"},
                                                    {"jobID", first.job_id},
                                                    {"key", "remote_env"},
                                                    {"value", remote_env}})),
            200);
  auto acknowledged = [&] {
    auto [c, s] = rig->wait_for("SandSlurm", launched, 5s);
    return c[first.job_id]["remote_env"]["warnings"][0]["acknowledge"];
  };
  EXPECT_EQ(acknowledged(), false);
  const Json clear{{"system", "SandSlurm"}, {"error", "remote_env"}, {"job_id", first.job_id}, {"alert_index", 0}};
  EXPECT_EQ(status_of(rig->post("/clear-stderr", clear)), 200);
  EXPECT_EQ(acknowledged(), true);
  EXPECT_EQ(status_of(rig->post("/clear-stderr", clear)), 200);
  EXPECT_EQ(acknowledged(), false);
  delete_job("SandSlurm", first);
  EXPECT_TRUE(platform::processes_holding_port(second_port).empty());
}

// Requests the program cannot serve are answered at once and reach no
// scheduler.
TEST_F(LaunchSandbox, BadSubmissionsSubmitNothing) {
  const std::string account = "E2EFAULT" + std::to_string(getpid());
  Json good = jupyter_request("SandSlurm", home->user_of("SandSlurm"), "cpu");
  good["account"] = account;
  Json unknown_system = good, unknown_plugin = good, no_user = good, no_hours = good;
  unknown_system["system"] = "NoSuchSystem";
  unknown_plugin["plugin"] = "no_such_plugin";
  no_user.erase("user");
  no_hours.erase("hours");
  const struct {
    Json request;
    int status;
    std::string message;
  } cases[] = {
      {unknown_system, 400, "Unknown system 'NoSuchSystem'."},
      {unknown_plugin, 400, "Application group 'no_such_plugin' does not exist within plugins data structure."},
      {no_user, 400, "Missing 'user' in the request."},
      {no_hours, 400, "Missing 'hours' in the request."},
  };
  for (const auto& c : cases) {
    auto answer = rig->post("/submit-job", c.request);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status) << c.request.dump();
    EXPECT_NE(answer->body.find(c.message), std::string::npos) << answer->body;
  }
  std::this_thread::sleep_for(3s);
  EXPECT_TRUE(slurm_jobs({"-A", account}).empty());
  auto [cache, status] = rig->wait_for("SandSlurm", [](const Json&, const Json&) { return true; }, 5s);
  EXPECT_TRUE(cache.empty()) << cache.dump();
  EXPECT_EQ(read_text(home->path() / ".Vantrel/logs/combined.log").find("Submitted Job"), std::string::npos);
}

// The moments of a launch at which a delete is sent, each told by what the
// page can see: the job's cache record and its status record. Before the
// tunnel, the launch still has a tunnel to start and a notebook to wait
// for, which the delete always beats: no tab can open there.
struct LaunchStep {
  const char* name;
  std::function<bool(const Json& record, const Json& status)> reached;
  bool tab_possible;
};

Json first_app(const Json& record) {
  const Json apps = record.value("apps", Json::array());
  return apps.is_array() && !apps.empty() && apps[0].is_object() ? apps[0] : Json::object();
}

const LaunchStep kLaunchSteps[] = {
    {"submitted", [](const Json&, const Json&) { return true; }, false},
    {"node known", [](const Json& r, const Json&) { return r.value("state", Json("")) == "Running"; }, false},
    {"before tunnel",
     [](const Json&, const Json& s) { return s.value("app_status", Json("")) == "Waiting for jupyter to Start"; },
     false},
    {"tunnel started", [](const Json& r, const Json&) { return first_app(r).value("tunnel_started", false) == true; },
     true},
    {"before readiness",
     [](const Json&, const Json& s) { return s.value("app_status", Json("")) == "Waiting for jupyter to answer"; },
     true},
};

// A delete races the launch at each of its steps and always wins: the
// launch ends and says so once, reports no failure and opens no tab; the
// job leaves the cache and the status records for good (nothing brings it
// back), no tunnel keeps its port, and nothing of it is left on the
// scheduler. The submission's answer names the job the cache then shows.
TEST_F(LaunchSandbox, DeletedJobEndsItsLaunch) {
  const fs::path log_file = home->path() / ".Vantrel/logs/combined.log";
  for (const LaunchStep& step : kLaunchSteps) {
    SCOPED_TRACE(step.name);
    // Tabs are counted per case: an earlier case's launch may have won.
    const size_t lines_before = browser_lines(home->path()).size();
    auto submitted = rig->post("/submit-job", jupyter_request("SandSlurm", home->user_of("SandSlurm"), "cpu"));
    ASSERT_EQ(status_of(submitted), 200);
    const Json answer = Json::parse(submitted->body);
    ASSERT_TRUE(answer.contains("job_id")) << submitted->body;
    EXPECT_EQ(answer["results"], "");
    const std::string job_id = answer["job_id"];

    // Looks at the job as often as the page could, and deletes at the step.
    Json record, status;
    bool launch_done = false, reached = false;
    for (auto end = std::chrono::steady_clock::now() + 120s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(20ms)) {
      auto got = rig->get("/get-cache");
      if (!got || got->status != 200) continue;
      const Json results = Json::parse(got->body)["results"];
      record = results["cache"]["SandSlurm"].value(job_id, Json::object());
      status = results["status"]["SandSlurm"].value(job_id, Json::object());
      ASSERT_FALSE(record.empty()) << "the answer's job is not in the cache: " << got->body;
      launch_done = status.value("apps_launched", Json("")) == "success";
      reached = step.reached(record, status);
      if (reached || launch_done) break;
    }
    ASSERT_EQ(status_of(rig->post("/delete-job", Json{{"system", "SandSlurm"}, {"jobID", job_id}})), 200);

    // Read on until the job has left the status records and the launch
    // has ended one way or the other. It either noticed the delete and
    // ended, saying so once, or had opened its tab already (it finished
    // between the last look and the delete): never both, never neither,
    // and never a tab where the delete came before the tunnel.
    const std::string ended = "Job ID " + job_id + ": launch ended: deleted";
    // After the set-up, every line handed to the browser is an application's.
    auto tabs_opened = [&] { return browser_lines(home->path()).size() - lines_before; };
    auto ended_lines = [&] { return occurrences(read_text(log_file), ended); };
    auto in_status = [&] {
      auto got = rig->get("/get-cache");
      return !got || got->status != 200 ||
             Json::parse(got->body)["results"]["status"]["SandSlurm"].contains(job_id);
    };
    for (auto end = std::chrono::steady_clock::now() + 120s;
         std::chrono::steady_clock::now() < end && (in_status() || (ended_lines() == 0 && tabs_opened() == 0));
         std::this_thread::sleep_for(200ms)) {
    }
    const size_t tabs = tabs_opened();
    const bool won = tabs > 0;
    if (launch_done) EXPECT_TRUE(won) << "a finished launch opens its tab";
    if (reached && !step.tab_possible) EXPECT_FALSE(won) << "a tab opened after a delete sent before the tunnel";
    EXPECT_LE(tabs, 1u);
    const std::string log = read_text(log_file);
    EXPECT_EQ(occurrences(log, ended), won ? 0u : 1u) << log.substr(log.size() > 20000 ? log.size() - 20000 : 0);
    EXPECT_EQ(log.find("Tunnel failed to launch"), std::string::npos);
    EXPECT_EQ(log.find("has failed to launch properly"), std::string::npos);
    EXPECT_EQ(log.find("ended with an unexpected error"), std::string::npos);
    auto [after, after_status] = rig->wait_for("SandSlurm", [](const Json&, const Json&) { return true; }, 5s);
    EXPECT_FALSE(after.contains(job_id));
    EXPECT_FALSE(after_status.contains(job_id));
    EXPECT_NE(after_status["system"]["ignored_jobs"].dump().find(job_id), std::string::npos);
    // The tunnel's port, wherever the launch had got to, is free again.
    const Json port = first_app(record).value("local_port", Json(""));
    if (port.is_number_integer()) {
      bool held = true;
      for (auto end = std::chrono::steady_clock::now() + 20s; held && std::chrono::steady_clock::now() < end;
           std::this_thread::sleep_for(100ms))
        held = !platform::processes_holding_port(port.get<int>()).empty();
      EXPECT_FALSE(held) << "a tunnel outlived its job on port " << port.get<int>();
    }
    EXPECT_TRUE(processes_running({"ssh", "-L", "launch-" + job_id}).empty());
    EXPECT_TRUE(slurm_jobs({"-j", job_id, "-t", "R,PD"}).empty());
    // Nothing more came of the launch while all that was checked: no late
    // tab, no second "ended".
    EXPECT_EQ(tabs_opened(), tabs) << "a tab opened after the launch had ended";
    EXPECT_EQ(ended_lines(), won ? 0u : 1u) << "the launch ended twice";
  }
}

// The first login host fails while a launch is under way: the launch goes
// on through the second.
TEST_F(LaunchSandbox, LaunchFallsBackToSecondLoginHost) {
  auto submitted = rig->post("/submit-job", jupyter_request("SandSlurm", home->user_of("SandSlurm"), "cpu"));
  ASSERT_EQ(status_of(submitted), 200);
  StoppedHost stopped("login1");
  auto [cache, status] = rig->wait_for("SandSlurm", launched, 300s);
  ASSERT_TRUE(launched(cache, status)) << status.dump();
  auto urls = application_tabs(home->path());
  ASSERT_EQ(urls.size(), 1u);
  Launch notebook{the_job(cache), cache[the_job(cache)], urls[0], port_of(urls[0])};
  EXPECT_EQ(notebook_status(notebook.port, notebook.token()), 200);
  delete_job("SandSlurm", notebook);
}


namespace squatting {

// Another local program waiting for a dropped tunnel's port: it takes the
// port the moment it is free, accepts every connection and writes whatever
// arrives to `record`; it ends with status 1 when it never got the port.
// A child of the test, so that it is a process other than Vantrel.
class Squatter {
 public:
  Squatter(int port, const fs::path& record) {
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ != 0) return;
    // Only async-signal-safe calls from here on: the test has threads.
    die_with_parent(parent);
    close_range(3, ~0U, 0);  // nothing of the test's stays open here
    const int out = open(record.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int fd = -1;
    int bound = 0;
    // The port is taken the moment the killed tunnel lets go of it.
    for (int i = 0; i < 1000 && fd < 0; ++i) {
      fd = listen_on_loopback(port, &bound);
      if (fd < 0) usleep(5000);
    }
    if (fd < 0) _exit(1);
    (void)!write(out, "", 0);
    char buffer[4096];
    for (;;) {
      const int client = accept(fd, nullptr, nullptr);
      if (client < 0) continue;
      (void)!write(out, "<connection>", 12);
      for (ssize_t n; (n = read(client, buffer, sizeof buffer)) > 0;) (void)!write(out, buffer, n);
      close(client);
    }
  }
  ~Squatter() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  bool listening(int port) const { return platform::port_listener(port, pid_) == platform::PortListener::Process; }
  // Its exit status once it ends by itself (1: it never got the port), or
  // -1 when it still runs after `limit`.
  int wait_exit(std::chrono::milliseconds limit) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
};

}  // namespace squatting

// A tunnel drops while another program waits for its port: the port never
// changes hands. Vantrel's holder keeps it through the rebuild, which
// replaces only ssh; the other program never gets to listen there and is
// sent nothing, and the notebook answers on the same port, as it does
// after a reconnect and after the program itself was killed and started
// again.
TEST_F(LaunchSandbox, ADroppedTunnelsPortNeverChangesHands) {
  Launch notebook = launch("SandSlurm", jupyter_request("SandSlurm", home->user_of("SandSlurm"), "cpu"));
  ASSERT_FALSE(notebook.url.empty());
  ASSERT_EQ(notebook_status(notebook.port, notebook.token()), 200);
  const int port = notebook.port;
  const auto listener_before = listener_inode(port);
  ASSERT_TRUE(listener_before);
  const fs::path received = home->path() / "squatter-received";

  const std::vector<int> tunnel = tunnel_ssh_pids(port, home->path());
  ASSERT_EQ(tunnel.size(), 1u);
  for (int pid : tunnel) kill(pid, SIGKILL);
  // Tries to listen on the port every few milliseconds for five seconds,
  // through the drop and the rebuild.
  squatting::Squatter squatter(port, received);
  auto [healed, unused] = rig->wait_for(
      "SandSlurm", [&](const Json& c, const Json&) {
        return c.contains(notebook.job_id) && c[notebook.job_id]["apps"][0].value("tunnel_heals", 0) == 1;
      }, 60s);
  EXPECT_EQ(healed[notebook.job_id]["apps"][0].value("tunnel_heals", 0), 1) << healed.dump();
  EXPECT_EQ(text_of(healed[notebook.job_id]["apps"][0]["local_port"]), std::to_string(port));
  EXPECT_TRUE(answers_within(port, notebook.token(), 30s)) << "the same notebook, on the same port";
  EXPECT_EQ(squatter.wait_exit(30s), 1) << "the other program got the port";
  EXPECT_EQ(listener_inode(port), listener_before) << "another socket listened on the port meanwhile";

  // A reconnect after another drop keeps it too.
  for (int pid : tunnel_ssh_pids(port, home->path())) kill(pid, SIGKILL);
  auto reconnected = rig->post("/reconnect", reconnect_request("SandSlurm", notebook));
  ASSERT_EQ(status_of(reconnected), 200) << (reconnected ? reconnected->body : "");
  auto [after, unused2] = rig->wait_for("SandSlurm", [](const Json&, const Json&) { return true; }, 5s);
  EXPECT_EQ(text_of(after[notebook.job_id]["apps"][0]["local_port"]), std::to_string(port));
  EXPECT_EQ(notebook_status(port, notebook.token()), 200);
  EXPECT_EQ(listener_inode(port), listener_before);
  EXPECT_EQ(read_text(received), "") << "the other program was sent something";

  // The program ends as a crash would and starts again (once the cache
  // shows the reconnect over): the port's holder outlives it as the tunnel
  // does, and the new run adopts it (the delete below ends it).
  rig->wait_for("SandSlurm", [&](const Json& c, const Json&) {
    return c.contains(notebook.job_id) && !c[notebook.job_id]["apps"][0].contains("launching");
  }, 30s);
  rig->start();
  ASSERT_EQ(status_of(rig->get("/validate-ticket")), 200);  // the new run knows the user from here on
  EXPECT_EQ(listener_inode(port), listener_before) << "the port was let go with the program";
  EXPECT_TRUE(answers_within(port, notebook.token(), 30s)) << "the open tab's notebook, across the restart";
  delete_job("SandSlurm", notebook);
  EXPECT_FALSE(listener_inode(port)) << "the deleted job's port is still held";
}

// The launch and its tunnel on bad links (sandbox/link). Each test mends
// every link it spoiled when it ends, passed or not. About a minute each:
// `ctest -E OnBadLinks` leaves them out of a quick run.
class LaunchOnBadLinks : public LaunchSandbox {
 protected:
  // The notebook's API within a short limit: a tunnel that carries nothing
  // must not eat the time being measured.
  static int quick_status(int port, const std::string& token) {
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(2, 0);
    client.set_read_timeout(2, 0);
    return status_of(client.Get("/api/status?token=" + token));
  }
  std::string log_tail() const {
    const std::string output = rig->process().output();
    return output.substr(output.size() > 20000 ? output.size() - 20000 : 0);
  }
};

// The login hosts and the nodes 150 ms away each way at 8 Mbit/s: a
// notebook still opens from /submit-job, every wait within its limit.
TEST_F(LaunchOnBadLinks, JupyterOpensOverSlowLinks) {
  std::vector<std::unique_ptr<BadLink>> slow;
  for (const char* host : {"login1", "login2", "node01", "node02"}) slow.push_back(std::make_unique<BadLink>(host, "slow"));
  const auto start = std::chrono::steady_clock::now();
  Launch notebook = launch("SandSlurm", jupyter_request("SandSlurm", home->user_of("SandSlurm"), "cpu"));
  ASSERT_FALSE(notebook.url.empty()) << log_tail();
  std::cout << "notebook open over slow links after "
            << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count()
            << " s\n";
  EXPECT_EQ(notebook_status(notebook.port, notebook.token()), 200);
  EXPECT_EQ(status_of(fetch(notebook.url)), 200);
  slow.clear();
  delete_job("SandSlurm", notebook);
}

// The node's link is cut for 20 s, long past the stall limit, and mended:
// nobody clicks anything, and the same URL answers again within 15 s. The
// tunnel was taken for dead and rebuilt (its ssh's own keep-alives would
// not have noticed for minutes), and the page was told meanwhile.
TEST_F(LaunchOnBadLinks, TunnelRebuiltByItselfAfterItsNodesLinkWasCut) {
  Launch notebook = launch("SandSlurm", jupyter_request("SandSlurm", home->user_of("SandSlurm"), "cpu"));
  ASSERT_FALSE(notebook.url.empty());
  ASSERT_EQ(quick_status(notebook.port, notebook.token()), 200);
  const std::string node = notebook.record["exec_vnode"][0];
  const std::vector<int> tunnel_before = tunnel_ssh_pids(notebook.port, home->path());
  const auto listener_before = listener_inode(notebook.port);
  {
    BadLink link(node, "cut");
    const auto cut_at = std::chrono::steady_clock::now();
    auto [unused, status] = rig->wait_for(
        "SandSlurm", [&](const Json&, const Json& s) {
          return s.contains(notebook.job_id) &&
                 s[notebook.job_id].value("warn_msg", "").find("has not answered through its tunnel") != std::string::npos;
        }, 19s);
    EXPECT_NE(status[notebook.job_id].value("warn_msg", "").find("keeps trying for up to"), std::string::npos)
        << status.dump();
    std::this_thread::sleep_until(cut_at + 20s);
  }
  const auto fixed_at = std::chrono::steady_clock::now();
  bool answered = false;
  while (!answered && std::chrono::steady_clock::now() - fixed_at < 15s) {
    answered = quick_status(notebook.port, notebook.token()) == 200;
    if (!answered) std::this_thread::sleep_for(250ms);
  }
  ASSERT_TRUE(answered) << "no answer within 15 s of the fix\n" << log_tail();
  std::cout << "answered again " << std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - fixed_at).count() << " ms after the fix\n";
  auto [healed, status] = rig->wait_for(
      "SandSlurm", [&](const Json& c, const Json& s) {
        return c.contains(notebook.job_id) && c[notebook.job_id]["apps"][0].value("tunnel_heals", 0) == 1 &&
               s[notebook.job_id].value("warn_msg", "") == "";
      }, 10s);
  EXPECT_EQ(healed[notebook.job_id]["apps"][0].value("tunnel_heals", 0), 1) << healed.dump();
  EXPECT_EQ(status[notebook.job_id].value("warn_msg", "?"), "") << status.dump();
  EXPECT_EQ(status[notebook.job_id].value("apps_launched", ""), "success") << status.dump();
  EXPECT_NE(tunnel_ssh_pids(notebook.port, home->path()), tunnel_before) << "the same ssh still forwards the port";
  EXPECT_EQ(listener_inode(notebook.port), listener_before) << "the port changed hands during the rebuild";
  EXPECT_NE(read_text(home->path() / ".Vantrel/logs/combined.log").find("tunnel stalled: ending it to rebuild it"),
            std::string::npos);
  delete_job("SandSlurm", notebook);
}

}  // namespace
}  // namespace vantrel::testing
