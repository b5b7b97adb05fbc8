// Readiness around a tunnel: probes against a real local HTTP server, the
// waits that end early, the node key copy and the environment health log.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "listening_child.h"
#include "scheduler_rig.h"

namespace vantrel::launcher {
namespace {

namespace fs = std::filesystem;
using testing::SchedulerRig;

Json slurm_system_record() {
  return {{"name", "Heron"},       {"auth_type", "KAVROKerberos"}, {"dns", {"login1.heron"}},
          {"scheduler", "Slurm"}, {"projects_home", "/p/app"},    {"cray", 0}};
}

// An application behind a tunnel: answers every GET with `status`.
class LocalService {
 public:
  LocalService() {
    server_.Get("/", [this](const httplib::Request&, httplib::Response& res) { res.status = status.load(); });
    port = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~LocalService() {
    server_.stop();
    thread_.join();
  }
  std::atomic<int> status{200};
  int port = 0;

 private:
  httplib::Server server_;
  std::thread thread_;
};

Json app(const std::string& name, Json remote_port, bool is_socket = false) {
  Json entry = SystemLauncher::app_status_structure();
  entry["name"] = name;
  entry["remote_port"] = std::move(remote_port);
  entry["is_socket"] = is_socket;
  return entry;
}

class ReadinessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rig.context.timing.probe_pause_s = 0;
    rig.context.timing.probe_time_limit_s = 2;
    launcher = rig.launcher(slurm_system_record());
    rig.cache_job("Heron", "77", {{"apps", Json::array({app("jupyter", 8888), app("rstudio", "/tmp/r.sock", true)})},
                                  {"remote_env", {{"log", "/home/ana/.vantrel/env 77.log"}, {"warnings", Json::array()}}}});
    launcher->job_status().set_job("77", SystemLauncher::_job_status_dict());
  }
  // The log records at `level` whose event starts with `prefix`.
  std::vector<std::string> logged_at(const std::string& level, const std::string& prefix) {
    std::vector<std::string> events;
    std::istringstream lines(rig.logged());
    for (std::string line; std::getline(lines, line);) {
      Json record = Json::parse(line, nullptr, false);
      if (record.is_discarded() || record.value("level", "") != level) continue;
      const std::string event = record.value("event", "");
      if (event.rfind(prefix, 0) == 0) events.push_back(event);
    }
    return events;
  }
  void stop_app(size_t index) {
    Json apps = rig.cached("Heron")["77"]["apps"];
    apps[index]["stopped"] = true;
    launcher->patch_job("77", {{"apps", apps}});
  }
  std::string health_log(const Json& env, const Json& ports) {
    return Json{{"Timestamp", "2026-12-15 21:00:00"}, {"Host", "node01"}, {"Port", 8888}, {"EnvVars", env},
                {"PortsInUse", ports}}
        .dump();
  }
  Json warnings() { return rig.cached("Heron")["77"]["remote_env"]["warnings"]; }

  SchedulerRig rig;
  std::unique_ptr<SystemLauncher> launcher;
};

TEST_F(ReadinessTest, AnyHttpAnswerCountsAsRunning) {
  LocalService service;
  for (int status : {200, 302, 404, 500}) {
    service.status = status;
    EXPECT_TRUE(launcher->is_remote_server_running(service.port)) << status;
    EXPECT_TRUE(rig.logged(fmt::format("Remote server at 'http://127.0.0.1:{}' responded with a '{}' status code.",
                                       service.port, status)));
  }
  // The test process stands in for the tunnel's ssh that holds the port.
  launcher->note_tunnel_process("77", 0, getpid());
  EXPECT_TRUE(launcher->wait_for_remote_service(service.port, "77", 0));
  EXPECT_TRUE(rig.logged("Remote server running!"));
}

// After a tunnel drops, any local user may listen on its port: an answer
// from there is never taken for the application, so its address (and
// password) is never opened.
TEST_F(ReadinessTest, OnlyTheApplicationsOwnTunnelHoldsItsPort) {
  using Holder = SystemLauncher::PortHolder;
  use_port_holder_program(VANTREL_BINARY);
  LocalService service;
  testing::ListeningChild tunnel;  // the application's ssh, on a port of its own
  ASSERT_NE(tunnel.port(), 0);
  EXPECT_EQ(launcher->local_port_holder("77", 0, service.port), Holder::Other) << "no tunnel recorded yet";
  launcher->note_tunnel_process("77", 0, tunnel.pid());
  EXPECT_EQ(rig.cached("Heron")["77"]["apps"][0]["tunnel_pid"], tunnel.pid());
  EXPECT_EQ(launcher->local_port_holder("77", 0, tunnel.port()), Holder::Tunnel);
  EXPECT_EQ(launcher->local_port_holder("77", 1, tunnel.port()), Holder::Other) << "another application's port";
  EXPECT_EQ(launcher->local_port_holder("77", 0, service.port), Holder::Other);
  EXPECT_EQ(launcher->local_port_holder("77", 0, vantrel::testing::unused_loopback_port()), Holder::Nobody);

  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(launcher->wait_for_remote_service(service.port, "77", 0));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << "no waiting for a squatter";
  EXPECT_TRUE(rig.logged(fmt::format(
      "Port {} is held by another program, not by the tunnel of job 77; it is not used.", service.port)));
  EXPECT_FALSE(rig.logged(fmt::format("Remote server at 'http://127.0.0.1:{}' responded with a '200' status code.",
                                      service.port)))
      << "nothing is sent to a port another program holds";

  // A process started later knows the tunnel from the jobs cache.
  auto restarted = rig.launcher(slurm_system_record());
  EXPECT_EQ(restarted->local_port_holder("77", 0, tunnel.port()), Holder::Tunnel);

  // The next free port is taken instead of one another program holds, and
  // the job's status says so.
  launcher->note_tunnel_process("77", 0, getpid());
  const int claimed = launcher->claim_local_port("77", 0, tunnel.port());
  EXPECT_GT(claimed, tunnel.port());
  const std::string message =
      fmt::format("Local port {} is held by another program; using {}.", tunnel.port(), claimed);
  EXPECT_EQ(launcher->job_status().value("77", "warn_msg"), message);
  EXPECT_TRUE(rig.logged(message));
  // From then on the program's own listener holds the port for the
  // application, whatever becomes of its tunnels, until it is let go.
  EXPECT_EQ(launcher->local_port_holder("77", 0, claimed), Holder::Tunnel);
  EXPECT_EQ(launcher->local_port_holder("77", 1, claimed), Holder::Other) << "another application's port";
  EXPECT_EQ(launcher->claim_local_port("77", 0, claimed), claimed) << "held by the application's own listener";
  launcher->kill_tunnel(claimed, PortAfter::Kept);
  EXPECT_EQ(launcher->local_port_holder("77", 0, claimed), Holder::Tunnel) << "a rebuild keeps the port";
  launcher->kill_tunnel(claimed);
  EXPECT_EQ(launcher->local_port_holder("77", 0, claimed), Holder::Nobody) << "a stopped application lets it go";
}

TEST_F(ReadinessTest, AProbeThatGetsNoAnswerEndsAtItsTimeLimit) {
  rig.context.timing.probe_time_limit_s = 0.3;
  // Accepts connections (the kernel does) and never answers.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t size = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  listen(fd, 4);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(launcher->is_remote_server_running(ntohs(address.sin_port), false, 2));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  close(fd);
  EXPECT_EQ(logged_at("debug", "Attempt #2 Tunnel not yet established: ").size(), 1u);
  EXPECT_TRUE(logged_at("warning", "Attempt #2").empty());
}

TEST_F(ReadinessTest, NothingListeningGivesUpAfterMaxAttemptsWarningOnOneFiveAndTen) {
  const int port = vantrel::testing::unused_loopback_port();
  EXPECT_FALSE(launcher->wait_for_remote_service(port, "77", 0, false, 10));
  const auto warnings = logged_at("warning", "Attempt #");
  ASSERT_EQ(warnings.size(), 3u);
  EXPECT_EQ(warnings[0].rfind("Attempt #1 Tunnel not yet established: ", 0), 0u) << warnings[0];
  EXPECT_EQ(warnings[1].rfind("Attempt #5 ", 0), 0u);
  EXPECT_EQ(warnings[2].rfind("Attempt #10 ", 0), 0u);
  EXPECT_EQ(logged_at("debug", "Attempt #").size(), 10u);
  EXPECT_TRUE(rig.logged("Max attempts reached for checking remote server."));
  EXPECT_TRUE(rig.logged(fmt::format("Waiting for remote server on port {}..", port)));
}

TEST_F(ReadinessTest, TheWaitEndsForADeletedFailedOrStoppedJob) {
  const int port = vantrel::testing::unused_loopback_port();
  launcher->job_status().update("77", "apps_launched", "failed", launcher->log());
  EXPECT_FALSE(launcher->wait_for_remote_service(port, "77", 0));
  EXPECT_TRUE(rig.logged("Job failed so we'll stop checking remote server"));
  EXPECT_FALSE(launcher->wait_for_remote_service(port, "no-such-job", 0));

  launcher->job_status().set_job("77", SystemLauncher::_job_status_dict());
  stop_app(0);
  EXPECT_FALSE(launcher->wait_for_remote_service(port, "77", 0));  // at attempt 10, not 600
  EXPECT_EQ(logged_at("warning", "Attempt #").back().rfind("Attempt #10 ", 0), 0u);
  EXPECT_TRUE(rig.logged("This application's plugin was stopped by user so we'll stop trying to launch."));
  EXPECT_TRUE(launcher->is_app_stopped("77", 0));
  EXPECT_FALSE(launcher->is_app_stopped("77", 1));
  EXPECT_TRUE(launcher->is_app_stopped("78", 0));  // no longer cached

  LocalService service;
  launcher->note_tunnel_process("77", 0, getpid());
  EXPECT_FALSE(launcher->wait_for_remote_service(service.port, "77", 0));
  EXPECT_TRUE(rig.logged("This app's remote server is up, but the user has stopped the app!"));

  launcher->job_status().ignore("77");
  EXPECT_FALSE(launcher->wait_for_remote_service(port, "77", 1));
  EXPECT_TRUE(rig.logged("Job was deleted so we'll stop trying to launch."));
}

TEST_F(ReadinessTest, EnvironmentIssuesAreAppendedInOneTransaction) {
  auto other = rig.launcher(slurm_system_record());
  rig.runner.answer(0, health_log({{"PROJECTS_HOME", "/p//app/"}, {"WORKDIR", "/w"}, {"BC_HOST", ""}}, {8888, 22}));
  // A tunnel writes the job while the log is read: what it wrote stays.
  rig.runner.during = [&](const platform::CommandRequest&) {
    Json apps = rig.cached("Heron")["77"]["apps"];
    apps[0]["local_port"] = 13340;
    other->patch_job("77", {{"apps", apps}});
  };
  const uint64_t writes = rig.cache_writes();
  launcher->get_and_parse_remote_env_log("77", 0);
  rig.runner.during = nullptr;
  EXPECT_EQ(rig.cache_writes(), writes + 2);  // the tunnel's and ours
  EXPECT_EQ(rig.remote(0),
            "python /p/app/datools/utils/remote-env-health-check.py --log_file '/home/ana/.vantrel/env 77.log' "
            "--decode --max-wait-time 15");
  const Json expected = Json::array(
      {{{"category", "EnvVars"}, {"description", "BC_HOST not defined"}, {"acknowledge", false}},
       {{"category", "PORT"}, {"description", "jupyter's remote port 8888 is already in use"}, {"acknowledge", false}}});
  EXPECT_EQ(warnings(), expected);
  EXPECT_EQ(rig.cached("Heron")["77"]["apps"][0]["local_port"], 13340);
  EXPECT_TRUE(rig.logged("Remote env issue detected PORT: jupyter's remote port 8888 is already in use"));

  // A reconnect reads the log again and lists the issues again.
  launcher->get_and_parse_remote_env_log("77", 0);
  EXPECT_EQ(warnings().size(), 4u);
}

TEST_F(ReadinessTest, EnvironmentIssueCases) {
  struct Case {
    Json env;
    Json ports;
    size_t app_index;
    std::vector<std::string> descriptions;
  };
  const Json good = {{"PROJECTS_HOME", "/p/app"}, {"WORKDIR", "/w"}, {"BC_HOST", "h"}};
  const Case cases[] = {
      {good, {22}, 0, {}},
      {{{"WORKDIR", "/w"}, {"BC_HOST", "h"}}, {}, 0,
       {"PROJECTS_HOME definition issue: . (remote) != /p/app (systems.json)"}},
      {{{"PROJECTS_HOME", "/q"}}, {}, 0,
       {"PROJECTS_HOME definition issue: /q (remote) != /p/app (systems.json)", "WORKDIR not defined",
        "BC_HOST not defined"}},
      {good, {"8888"}, 0, {"jupyter's remote port 8888 is already in use"}},
      {good, {"/tmp/r.sock"}, 1, {}},  // a socket application never
  };
  for (const auto& c : cases) {
    rig.cache_job("Heron", "77", {{"apps", Json::array({app("jupyter", 8888), app("rstudio", "/tmp/r.sock", true)})},
                                  {"remote_env", {{"log", "/l"}, {"warnings", Json::array()}}}});
    rig.runner.answer(0, health_log(c.env, c.ports));
    launcher->get_and_parse_remote_env_log("77", c.app_index);
    std::vector<std::string> found;
    for (const Json& w : warnings()) found.push_back(w["description"]);
    EXPECT_EQ(found, c.descriptions) << c.env.dump() << c.ports.dump();
  }
  // A stopped application's port is not checked.
  stop_app(0);
  rig.runner.answer(0, health_log(good, {8888}));
  launcher->get_and_parse_remote_env_log("77", 0);
  EXPECT_TRUE(warnings().empty());
}

TEST_F(ReadinessTest, AnUnreadableOrMissingLogChangesNothing) {
  rig.runner.answer(1, "", "remote-env-health-check.py: cannot read /l: No such file");
  const uint64_t writes = rig.cache_writes();
  launcher->get_and_parse_remote_env_log("77", 0);
  EXPECT_TRUE(rig.logged("Failed to read log data from /home/ana/.vantrel/env 77.log: "));
  EXPECT_EQ(rig.cache_writes(), writes);

  rig.cache_job("Heron", "78", {{"remote_env", {{"log", ""}, {"warnings", Json::array()}}}});
  const size_t asked = rig.count();
  launcher->get_and_parse_remote_env_log("78", 0);
  EXPECT_EQ(rig.count(), asked);
  EXPECT_TRUE(rig.logged("Remote env log file has no value in jobs_cache for job 78"));
  EXPECT_EQ(rig.cached("Heron")["78"]["remote_env"]["warnings"], Json::array());
}

TEST_F(ReadinessTest, TheNodeKeyArrivesOwnerReadOnly) {
  const auto home = rig.dir.path();
  // scp writes whatever it is given; here the key's text.
  rig.runner.during = [&](const platform::CommandRequest& request) {
    if (request.argv.front().find("scp") == std::string::npos) return;
    testing::write_text(request.argv.back(), "-----BEGIN OPENSSH PRIVATE KEY-----\n");
  };
  auto key = launcher->get_remote_private_key("77");
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(*key, (home / ".ssh" / ".Heron-hpc-key").generic_string());
  struct stat info{};
  ASSERT_EQ(stat(key->c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0400u);
  ASSERT_EQ(stat((home / ".ssh").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(rig.count(), 1u);
  EXPECT_EQ(rig.runner.requests[0].argv[rig.runner.requests[0].argv.size() - 2], "ana@login1.heron:~/.ssh/Vantrel");
  EXPECT_EQ(std::distance(fs::directory_iterator(home / ".ssh"), fs::directory_iterator()), 1);

  EXPECT_EQ(launcher->get_remote_private_key("77"), key);  // present: no copy
  EXPECT_EQ(rig.count(), 1u);
}

TEST_F(ReadinessTest, AKeyThatCannotBeCopiedIsNothing) {
  Json cray = slurm_system_record();
  cray["cray"] = 1;
  auto l = rig.launcher(cray);
  rig.runner.answer(1, "", "scp: /home/ana/.ssh/id_rsa: No such file or directory");
  EXPECT_FALSE(l->get_remote_private_key("77").has_value());
  EXPECT_EQ(rig.runner.requests[0].argv[rig.runner.requests[0].argv.size() - 2], "ana@login1.heron:~/.ssh/id_rsa");
  EXPECT_TRUE(rig.logged("Private key file does NOT exist."));
  EXPECT_TRUE(fs::is_empty(rig.dir.path() / ".ssh"));  // no staging folder left behind
}

}  // namespace
}  // namespace vantrel::launcher
