/*
 * Builds a complete Application from small resource files in a temporary folder and checks how its
 * system status table is filled and refreshed. SetUp replaces the ticket lookup with a stub, so a
 * check that starts reports no result, and the tests can write K1's status by hand and see whether
 * a refresh overwrote it. The steps of the refresh test must stay in order, since each depends on
 * the refresh time and status left by the one before.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "service/application.h"
#include "service/system_status.h"
#include "test_support.h"

namespace vantrel::service {
namespace {

using platform::Json;

class SystemStatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // K1 is the only entry that is both active and Kerberos; K2 fails the first condition and P
    // the second.
    testing::write_text(home.path() / "resources" / "systems.json", R"({"version": 1, "queues": {"q": []}, "systems": {
      "K1": {"name": "K1", "active": true, "auth_type": "KAVROKerberos", "scheduler": "Slurm", "dns": ["a"], "queues": "${{q}}"},
      "K2": {"name": "K2", "active": false, "auth_type": "KAVROKerberos", "scheduler": "Slurm", "dns": ["b"], "queues": "${{q}}"},
      "P": {"name": "P", "active": true, "auth_type": "PKI", "scheduler": "PBS", "dns": ["c"], "queues": "${{q}}"}}})");
    testing::write_text(home.path() / "resources" / "deployment.json", "{}");
    testing::write_text(home.path() / "resources" / "Vantrel.version", "1.0.0");
    testing::write_text(home.path() / "resources" / "deployed" / "README", "plugins\n");
    testing::write_text(home.path() / "resources" / "features" / "k1.json", R"({"System": {"CPU_2": "K1"},
      "CPU_Cores": {"CPU_2": 2}, "CPU_RAM": {"CPU_2": 1}, "GPU_Count": {"CPU_2": 0}, "GPU_RAM": {"CPU_2": 0},
      "Architecture": {"CPU_2": "x86_64"}, "CUDA_Version": {"CPU_2": []},
      "Node_Types": {"CPU_2": {"vantrel": "cpu", "show_queues": "standard"}}})");
    testing::ScopedEnv no_override("VANTREL_DEPLOYMENT_FILE", nullptr);
    app = load_application({home.path() / "resources", true}, home.path() / "user-home", false);
    // Nobody is signed in: a started check finds no ticket and changes nothing.
    app->kerberos_user_with_valid_ticket = [] { return std::nullopt; };
  }
  Json status() { return app->state.SYSTEM_STATUS.snapshot(); }

  // Declared before app, so it is destroyed after it and the folder outlives the application.
  testing::TempDir home;
  std::unique_ptr<Application> app;
};

TEST_F(SystemStatusTest, OnlyActiveKerberosSystemsAreListedAtStartUp) {
  EXPECT_EQ(status(), Json({{"K1", -1}}));
  EXPECT_EQ(app->HPC_OBJECTS.size(), 3u);
  EXPECT_THROW(app->launcher_for("nope"), std::out_of_range);
}

TEST_F(SystemStatusTest, RefreshIsThrottledUnlessForcedAndNeverStacksOnARunningCheck) {
  // The checks run on detached threads: count them in, so none still runs
  // when the application goes at the end of the test.
  auto started = std::make_shared<std::atomic<int>>(0);
  app->kerberos_user_with_valid_ticket = [started]() -> std::optional<std::string> {
    ++*started;
    return std::nullopt;
  };
  app->state.SYSTEM_STATUS.set("K1", "up");
  refresh_system_status(*app, false);  // first: resets and starts a check
  EXPECT_EQ(status()["K1"], -1);
  app->state.SYSTEM_STATUS.set("K1", "up");
  refresh_system_status(*app, false);  // within 300 s: left alone
  EXPECT_EQ(status()["K1"], "up");
  refresh_system_status(*app, true);  // forced: reset again
  EXPECT_EQ(status()["K1"], -1);
  // Waits at most 1000 x 10 ms = 10 s. Exactly two starts are expected, the first and the forced
  // one; a third would mean the throttled call had started a check too.
  for (int i = 0; i < 1000 && *started < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(*started, 2);

  app->state.SYSTEM_STATUS.set("K1", "up");
  app->state.checking_system_status = true;
  refresh_system_status(*app, true);  // a check runs: only the time moves
  EXPECT_EQ(status()["K1"], "up");
  app->state.checking_system_status = false;

  // With checking switched off the throttle does not apply, and every configured system becomes
  // "up", even the inactive K2 and the PKI system P.
  app->state.system_status_check = false;
  refresh_system_status(*app, false);
  EXPECT_EQ(status(), Json({{"K1", "up"}, {"K2", "up"}, {"P", "up"}}));
}

}  // namespace
}  // namespace vantrel::service
