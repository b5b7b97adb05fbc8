// A cluster added from the user's own ssh set-up, against the sandbox's PBS
// login host reached through a ~/.ssh/config entry: what is refused (and
// that nothing is written then), what is found, a notebook launched on it,
// the system kept across a restart, and removed again.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "launch_rig.h"
#include "platform/port_owners.h"

namespace vantrel::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPbsLogin = "10.213.0.31";

int status_of(const httplib::Result& result) { return result ? result->status : -1; }
std::string body_of(const httplib::Result& result) { return result ? result->body : "(no answer)"; }

// A key nobody accepts, and a known_hosts that remembers another key for
// the login host. ssh would read known_hosts from the account's home (the
// passwd entry's, not $HOME), which earlier runs and tests fill: each host
// names one of this HOME instead, so every run is a first contact, with
// ssh's warning that it added the host's key before whatever else it says.
void write_ssh_setup(SandboxHome& home) {
  const fs::path ssh = home.path() / ".ssh";
  const std::string key = home.user_data["pki_creds"]["SandPBS"]["private_key"];
  const std::string tcsh_key = home.credentials["tcsh_key"];
  for (const char* name : {"stranger", "impostor"}) {
    auto made = platform::run_process({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f",
                                       (ssh / name).string()}, {});
    ASSERT_EQ(made.rc, 0) << made.err;
  }
  write_text(ssh / "known_hosts_changed",
             std::string(kPbsLogin) + " " + read_text(ssh / "impostor.pub").substr(0, read_text(ssh / "impostor.pub").rfind(' ')) + "\n");
  write_text(ssh / "config",
             "Host mypbs\n  HostName " + std::string(kPbsLogin) + "\n  User sbxuser\n  IdentityFile " + key +
                 "\n  IdentitiesOnly yes\n  UserKnownHostsFile " + (ssh / "known_hosts_mypbs").string() + "\n"
                 "Host mypbs-tcsh\n  HostName " + kPbsLogin + "\n  IdentityFile " + tcsh_key +
                 "\n  IdentitiesOnly yes\n  UserKnownHostsFile " + (ssh / "known_hosts_mypbs").string() + "\n"
                 "Host stranger\n  HostName " + kPbsLogin + "\n  IdentityFile " + (ssh / "stranger").string() +
                 "\n  IdentitiesOnly yes\n  UserKnownHostsFile " + (ssh / "known_hosts_stranger").string() + "\n"
                 "Host changed\n  HostName " + kPbsLogin + "\n  IdentityFile " + key +
                 "\n  UserKnownHostsFile " + (ssh / "known_hosts_changed").string() + "\n"
                 "Host *.wild\n  User nobody\n");
}

Json jupyter_on(const std::string& system) {
  return Json{{"system", system}, {"plugin", "jupyter"},
              {"applications", Json::array({{{"name", "jupyter"}, {"params", Json::array()}}})},
              {"application", Json::object()}, {"nodeCount", 1}, {"user", ""}, {"account", ""}, {"hours", "1"},
              {"nodeType", "cpu"}, {"queue", ""}};
}

TEST(AddSystemSandbox, RefusalsWriteNothing) {
  SandboxHome home;
  if (!home.available) GTEST_SKIP() << "the sandbox site is not up";
  write_ssh_setup(home);
  LaunchRig rig(home);
  const Json hosts = Json::parse(body_of(rig.get("/ssh-config-hosts")))["results"]["hosts"];
  EXPECT_EQ(hosts, Json::array({"mypbs", "mypbs-tcsh", "stranger", "changed"}));

  struct Case {
    Json body;
    int status;
    const char* says;
  };
  const std::vector<Case> cases = {
      {{{"name", "my cluster"}, {"host", "mypbs"}, {"user", "sbxuser"}}, 400, "not a plain name"},
      {{{"name", "SandPBS"}, {"host", "mypbs"}, {"user", "sbxuser"}}, 409, "exists already"},
      {{{"name", "X"}, {"host", "nosuch.invalid"}, {"user", "sbxuser"}}, 422, "Unknown host 'nosuch.invalid'"},
      {{{"name", "X"}, {"host", "10.213.0.99"}, {"user", "sbxuser"}}, 422, "cannot be reached"},
      {{{"name", "X"}, {"host", "stranger"}, {"user", "sbxuser"}}, 422, "refused the sign-in of sbxuser"},
      {{{"name", "X"}, {"host", "changed"}, {"user", "sbxuser"}}, 422, "host key of changed is not the one remembered"},
      {{{"name", "X"}, {"host", "mypbs"}, {"user", "sbxuser"}, {"key_file", "/nonexistent/key"}}, 400, "does not exist"},
      {{{"name", "X"}, {"host", "mypbs"}, {"user", "$(touch /tmp/vantrel-pwned)"}}, 400, "not a plain user name"},
  };
  for (const auto& c : cases) {
    auto answer = rig.post("/add-system", c.body);
    EXPECT_EQ(status_of(answer), c.status) << c.body.dump() << " -> " << body_of(answer);
    EXPECT_NE(body_of(answer).find(c.says), std::string::npos) << c.body.dump() << " -> " << body_of(answer);
  }
  EXPECT_FALSE(fs::exists(home.path() / ".Vantrel/systems/added-systems.json"));
  EXPECT_FALSE(platform::read_json_file(home.path() / ".Vantrel/systems/systems.json")["systems"].contains("X"));
  EXPECT_FALSE(fs::exists("/tmp/vantrel-pwned"));
  EXPECT_EQ(status_of(rig.post("/remove-system", {{"name", "SandPBS"}})), 400);
  EXPECT_EQ(status_of(rig.post("/remove-system", {{"name", "Nowhere"}})), 404);
}

// Probes the PBS login host as `user` through the ssh configuration's
// `host`, launches a notebook on the system it adds, restarts and removes it.
void add_launch_restart_remove(const std::string& host, const std::string& user) {
  SandboxHome home;
  if (!home.available) GTEST_SKIP() << "the sandbox site is not up";
  write_ssh_setup(home);
  LaunchRig rig(home);
  JobsCleanup cleanup(home, rig);

  const auto started = std::chrono::steady_clock::now();
  auto added = rig.post("/add-system", {{"name", "MyPBS"}, {"host", host}, {"user", user}});
  ASSERT_EQ(status_of(added), 200) << body_of(added);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const Json found = Json::parse(added->body)["results"];
  EXPECT_EQ(found["scheduler"], "PBS");
  EXPECT_EQ(found["queues"], Json::array({"standard", "HIE", "debug", "gpu"}));
  EXPECT_EQ(found["node_types"], Json::array({"cpu"}));
  EXPECT_EQ(found["missing_programs"], Json::object()) << found.dump();
  EXPECT_NE(found["projects_home"].get<std::string>().find("/.vantrel/site-tools/"), std::string::npos);
  ::testing::Test::RecordProperty("add_to_ready_seconds", std::to_string(seconds));
  std::cout << "[ figure ] add to ready: " << seconds << " s\n";
  // Added again under the same name: refused; the tools are already there.
  EXPECT_EQ(status_of(rig.post("/add-system", {{"name", "MyPBS"}, {"host", host}, {"user", user}})), 409);

  // The launch runs on the added system as on any other.
  ASSERT_EQ(status_of(rig.get("/plugins/data?reload=1")), 200);
  auto submitted = rig.post("/submit-job", jupyter_on("MyPBS"));
  ASSERT_EQ(status_of(submitted), 200) << body_of(submitted);
  auto [cache, status] = rig.wait_for("MyPBS", launched, 240s);
  ASSERT_TRUE(launched(cache, status)) << status.dump() << "\n" << rig.process().output().substr(0, 20000);
  const std::string job_id = cache.begin().key();
  // Removing the system forgets the job, which stays on the cluster: it is
  // ended here at the end, whatever happens before.
  cleanup.cancel_at_end(job_id);
  const std::string tab = last_application_tab(home.path());
  ASSERT_NE(tab.find("://127.0.0.1:"), std::string::npos) << tab;
  const int tunnel_port = std::stoi(tab.substr(tab.rfind(':', tab.find('/', tab.find("://") + 3)) + 1));
  EXPECT_FALSE(platform::processes_holding_port(tunnel_port).empty()) << "no tunnel holds " << tab;
  auto notebook = fetch_url(tab);
  ASSERT_TRUE(notebook);
  EXPECT_EQ(notebook->status, 200);
  EXPECT_NE(notebook->body.find("Jupyter"), std::string::npos);

  // The next day: the system and its job are still there.
  rig.start();
  const Json info = Json::parse(body_of(rig.get("/get-systems-info")))["results"]["systems"];
  ASSERT_TRUE(info.contains("MyPBS")) << info.dump();
  EXPECT_EQ(info["MyPBS"]["queues"][0]["name"], "standard");
  auto [cache_after, status_after] = rig.wait_for("MyPBS", [&](const Json& c, const Json&) { return c.contains(job_id); }, 30s);
  EXPECT_TRUE(cache_after.contains(job_id));

  // Removed: the system, its launcher, its cached job and its tunnel go.
  auto removed = rig.post("/remove-system", {{"name", "MyPBS"}});
  ASSERT_EQ(status_of(removed), 200) << body_of(removed);
  EXPECT_EQ(Json::parse(removed->body)["results"]["jobs_forgotten"], 1);
  EXPECT_FALSE(Json::parse(body_of(rig.get("/get-systems-info")))["results"]["systems"].contains("MyPBS"));
  EXPECT_FALSE(platform::read_json_file(home.path() / ".Vantrel/user/jobs_cache.json").contains("MyPBS"));
  EXPECT_EQ(status_of(rig.post("/submit-job", jupyter_on("MyPBS"))), 400);
  EXPECT_EQ(status_of(rig.post("/remove-system", {{"name", "MyPBS"}})), 404);
  bool tunnel_held = true;
  for (auto end = std::chrono::steady_clock::now() + 15s; tunnel_held && std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(200ms))
    tunnel_held = !platform::processes_holding_port(tunnel_port).empty();
  EXPECT_FALSE(tunnel_held) << "the removed system's tunnel still holds " << tunnel_port;
}

TEST(AddSystemSandbox, PbsAddedLaunchesJupyterSurvivesARestartAndIsRemoved) {
  add_launch_restart_remove("mypbs", "sbxuser");
}

// Many sites give tcsh as the login shell: the probe, the copy of the site
// tools and the launch do not depend on a POSIX one.
TEST(AddSystemSandbox, ATcshUsersSystemIsAddedAndLaunches) {
  add_launch_restart_remove("mypbs-tcsh", "sbxtcsh");
}

}  // namespace
}  // namespace vantrel::testing
