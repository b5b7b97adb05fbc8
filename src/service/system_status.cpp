/*
 * Decides when the systems' status is checked again, and runs the checks. refresh_system_status
 * fills in "up" for every name, skips, or clears SYSTEM_STATUS and hands check_all_systems_status
 * to a process thread, which starts one more thread per eligible system and waits for them.
 * checking_system_status stays true while those threads run: it turns away a second run and makes
 * a refresh only record its time.
 */
#include "service/system_status.h"

#include <thread>
#include <vector>

#include "logs/log_system.h"
#include "platform/text.h"
#include "platform/thread_owner.h"
#include "service/application.h"

namespace vantrel::service {

namespace {
constexpr auto kCheckThrottle = std::chrono::seconds(300);
}

void check_all_systems_status(Application& app) {
  if (app.state.checking_system_status) {
    app.logger.warning("check_all_systems_status() already running");
    return;
  }
  auto user = app.kerberos_user_with_valid_ticket ? app.kerberos_user_with_valid_ticket()
                                                  : std::nullopt;
  if (!user) return;
  app.state.checking_system_status = true;
  std::vector<std::thread> checks;
  for (launcher::SystemLauncher* launcher : app.HPC_OBJECTS.all()) {
    Json record = app.catalogue->get_hpc_by_name(launcher->system_name());
    if (record.value("active", false) != true || record.value("auth_type", "") != "KAVROKerberos") {
      launcher->log().warning(
          "Skipping system status check b/c this system is either inactive or not an KAVRO system.",
          {{"system", launcher->system_name()}, {"active", record.value("active", false)},
           {"auth_type", record.value("auth_type", "")}});
      continue;
    }
    // Set before the thread starts, so the check finds the user in place.
    launcher->set_user(*user);
    checks.emplace_back([&app, target = launcher] {
      target->check_system_status(
          [&app](const std::string& name, const std::string& status) { app.state.SYSTEM_STATUS.set(name, status); });
    });
  }
  // The flag may fall only after the last thread has ended, since a refresh that sees it down
  // clears the results these threads write.
  for (auto& t : checks) t.join();
  app.state.checking_system_status = false;
}

void refresh_system_status(Application& app, bool force) {
  if (!app.state.system_status_check) {
    app.logger.warning("Setting all systems status to 'up' since app.systems_status_check is set to False.",
                       {{"systems", app.HPC_OBJECTS.size()}});
    Json all_up = Json::object();
    for (const auto& name : app.HPC_OBJECTS.names()) all_up[name] = "up";
    app.state.SYSTEM_STATUS.replace(std::move(all_up));
    return;
  }
  // Comes before the throttle, so even a forced refresh starts nothing while a check runs.
  if (app.state.checking_system_status) {
    app.state.touch_last_system_status_check();
    return;
  }
  auto last = app.state.last_system_status_check();
  // Exactly 300 s still skips; a first refresh has no last time and goes through.
  if (last && !force && std::chrono::steady_clock::now() - *last <= kCheckThrottle) {
    app.logger.warning("Skipping system status check since last check was less then 300 seconds ago.",
                       {{"throttle_s", kCheckThrottle.count()}});
    return;
  }
  app.state.touch_last_system_status_check();
  // Cleared before the start, or results of the new check could be wiped.
  app.state.SYSTEM_STATUS.reset_all();
  start_status_check(app);
}

void start_status_check(Application& app) {
  // The application lives until the process ends, after the process's
  // threads are stopped: the check may hold on to it.
  if (!platform::process_threads().start([&app] { check_all_systems_status(app); }))
    app.logger.warning("system status check not started", {{"reason", "no thread (stopping or out of threads)"}});
}

}  // namespace vantrel::service
