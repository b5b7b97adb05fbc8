// Vantrel killed with SIGKILL in the middle of a launch and after it: the
// next start picks the job up from the jobs cache, whether the tab was
// still to open (the launch resumes, one tab) or already open (the job is
// listed and a reconnect brings the same notebook back).
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "restart_support.h"

namespace vantrel::testing {
namespace {

using namespace std::chrono_literals;

TEST(RestartSandbox, KilledRightAfterTheSubmissionResumesAndOpensOneTab) {
  SandboxHome home;
  if (!home.available) GTEST_SKIP() << "the sandbox site is not up";
  ASSERT_TRUE(home.get_ticket());
  LaunchRig rig(home);
  JobsCleanup cleanup(home, rig);
  sign_in(rig);
  auto plugins = rig.get("/plugins/data?reload=1");
  ASSERT_TRUE(plugins);
  ASSERT_EQ(plugins->status, 200);

  auto submitted = rig.post("/submit-job", jupyter_on(home));
  ASSERT_TRUE(submitted);
  ASSERT_EQ(submitted->status, 200) << submitted->body;
  rig.kill_now();

  // The launch had not got as far as a tunnel: the cache says so, and no
  // tab opened.
  const Json before = cached_jobs(home);
  ASSERT_EQ(before.size(), 1u) << before.dump();
  const std::string job_id = before.begin().key();
  const Json apps = before[job_id].value("apps", Json::array());
  ASSERT_FALSE(apps.empty()) << "the submission cached no application: " << before.dump();
  EXPECT_EQ(apps[0].value("local_port", Json("")), "") << before.dump();
  EXPECT_TRUE(application_tabs(home.path()).empty());
  EXPECT_EQ(scheduler_jobs(home.user_of("SandSlurm")), std::vector<std::string>{job_id});

  rig.start();
  sign_in_logged(rig, home);
  EXPECT_EQ(restarts_of(home, job_id), 1u);
  auto [cache, status] = rig.wait_for("SandSlurm", launched, 240s);
  ASSERT_TRUE(launched(cache, status)) << status.dump();
  EXPECT_EQ(cache[job_id]["state"], "Running");
  EXPECT_EQ(cache[job_id]["apps"].size(), 1u);
  EXPECT_EQ(cache[job_id]["apps"][0]["tunnel_started"], true);

  // A second sign-in must not start the launch again: one take-up, one tab.
  sign_in_logged(rig, home);
  EXPECT_EQ(restarts_of(home, job_id), 1u);
  const auto tabs = application_tabs(home.path());
  ASSERT_EQ(tabs.size(), 1u);
  auto page = fetch_url(tabs[0]);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(scheduler_jobs(home.user_of("SandSlurm")), std::vector<std::string>{job_id});
  const auto tunnels = tunnels_of(home.path());
  ASSERT_EQ(tunnels.size(), 1u);
  EXPECT_EQ(platform::text_of(cache[job_id]["apps"][0]["local_port"]), std::to_string(tunnels[0].port));
}

TEST(RestartSandbox, KilledAfterTheTabOpenedListsTheJobAndReconnects) {
  SandboxHome home;
  if (!home.available) GTEST_SKIP() << "the sandbox site is not up";
  ASSERT_TRUE(home.get_ticket());
  LaunchRig rig(home);
  JobsCleanup cleanup(home, rig);
  sign_in(rig);
  auto plugins = rig.get("/plugins/data?reload=1");
  ASSERT_TRUE(plugins);
  ASSERT_EQ(plugins->status, 200);
  auto submitted = rig.post("/submit-job", jupyter_on(home));
  ASSERT_TRUE(submitted);
  ASSERT_EQ(submitted->status, 200) << submitted->body;
  auto [cache, status] = rig.wait_for("SandSlurm", launched, 240s);
  ASSERT_TRUE(launched(cache, status)) << status.dump();
  const std::string job_id = cache.begin().key();
  const Json app = cache[job_id]["apps"][0];
  const auto tabs = application_tabs(home.path());
  ASSERT_EQ(tabs.size(), 1u);
  const std::string old_url = tabs[0];

  rig.kill_now();
  rig.start();
  sign_in_logged(rig, home);

  // The job is listed again, with its application and the port it had, and
  // the restart pass leaves it alone: its tunnel was made.
  auto [listed, listed_status] = rig.wait_for(
      "SandSlurm", [&](const Json& c, const Json& s) { return c.contains(job_id) && s.contains(job_id); }, 30s);
  ASSERT_TRUE(listed.contains(job_id)) << listed.dump();
  EXPECT_EQ(listed[job_id]["apps"][0]["local_port"], app["local_port"]);
  // Not taken up again, so nothing launches and no tab opens. (A new start
  // clears the old redirect pages, so tabs are counted from here.)
  EXPECT_EQ(restarts_of(home, job_id), 0u);
  EXPECT_TRUE(application_tabs(home.path()).empty());

  auto reconnected = rig.post("/reconnect", reconnect_request(job_id, app));
  ASSERT_TRUE(reconnected);
  EXPECT_EQ(reconnected->status, 200) << reconnected->body;
  // The notebook kept running, so it kept its password: the old URL works,
  // and the tab opened after the restart carries that same password, kept
  // in the owner-only store rather than in the process that died.
  auto page = fetch_url(old_url);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  const auto reopened = application_tabs(home.path());
  ASSERT_EQ(reopened.size(), 1u);
  const std::string token = old_url.substr(old_url.find("token=") + 6);
  ASSERT_EQ(token.size(), 8u) << old_url;
  EXPECT_EQ(reopened[0], "http://127.0.0.1:" + platform::text_of(app["local_port"]) + "/tree?token=" + token);
  const fs::path secrets = home.path() / ".Vantrel/secrets/app-passwords.json";
  EXPECT_EQ(mode_of(secrets), 0600u);
  EXPECT_EQ(mode_of(secrets.parent_path()), 0700u);

  // The page's Open: /reconnect opens no tab of its own, and the page's tab
  // is sent on to the application with the password.
  auto page_reconnect = rig.post("/reconnect", Json{{"system", "SandSlurm"},
                                                    {"name", "jupyter"},
                                                    {"job_id", job_id},
                                                    {"local_port", app["local_port"]},
                                                    {"open_tab", false}});
  ASSERT_TRUE(page_reconnect);
  EXPECT_EQ(page_reconnect->status, 200) << page_reconnect->body;
  EXPECT_EQ(application_tabs(home.path()).size(), 1u);
  // The page asks for a one-time address with its token; the tab follows
  // it without one, once.
  auto link = rig.post("/open-application", Json{{"system", "SandSlurm"}, {"job_id", job_id}, {"name", "jupyter"}});
  ASSERT_TRUE(link);
  ASSERT_EQ(link->status, 200) << link->body;
  const std::string address = Json::parse(link->body)["results"].get<std::string>();
  ASSERT_EQ(address.rfind("/open-application/", 0), 0u) << address;
  httplib::Client tab("127.0.0.1", 6001);
  auto sent = tab.Get(address);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->status, 302);
  EXPECT_EQ(sent->get_header_value("Location"), reopened[0]);
  auto again = tab.Get(address);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 403) << "an address worked twice";
  EXPECT_EQ(again->get_header_value("Location"), "");
  auto vnc = rig.post("/open-application", Json{{"system", "SandSlurm"}, {"job_id", job_id}, {"name", "vnc"}});
  ASSERT_TRUE(vnc);
  EXPECT_EQ(tab.Get(Json::parse(vnc->body)["results"].get<std::string>())->status, 404);
  // Without the token no address is given.
  httplib::Client anonymous("127.0.0.1", 6001);
  auto refused = anonymous.Post("/open-application",
                                Json{{"system", "SandSlurm"}, {"job_id", job_id}, {"name", "jupyter"}}.dump(),
                                "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(refused->body.find("open-application"), std::string::npos);

  // The password is in no answer of the API, no log, and goes with the job.
  auto listed_again = rig.get("/get-cache");
  ASSERT_TRUE(listed_again);
  EXPECT_EQ(listed_again->body.find(token), std::string::npos);
  for (const auto& entry : fs::directory_iterator(home.path() / ".Vantrel/logs"))
    EXPECT_EQ(read_text(entry.path()).find(token), std::string::npos) << entry.path();
  auto deleted = rig.post("/delete-job", Json{{"system", "SandSlurm"}, {"jobID", job_id}});
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->status, 200);
  EXPECT_EQ(read_text(secrets).find(token), std::string::npos) << read_text(secrets);
}

}  // namespace
}  // namespace vantrel::testing
