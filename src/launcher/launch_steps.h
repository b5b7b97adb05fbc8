#pragma once
// From a submission to open browser tabs: the request-thread part (checks,
// submission, the job's records) and the launch thread that waits for the
// job and starts its applications one after the other.
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "comms/remote_communicator.h"
#include "launcher/app_passwords.h"
#include "launcher/job_events.h"
#include "launcher/jobs_refresh.h"
#include "launcher/launcher_context.h"
#include "launcher/ports.h"
#include "launcher/readiness.h"
#include "launcher/remote_account.h"
#include "launcher/shared_refresh.h"
#include "launcher/tunnel_ports.h"
#include "launcher/tunnels.h"
#include "schedulers/scheduler.h"

namespace vantrel::launcher {

// What the launch steps use of the launcher's other parts.
struct LaunchDeps {
  comms::RemoteCommunicator& channel;
  RemoteAccount& account;
  const LauncherContext& context;
  schedulers::Scheduler* scheduler;  // null when Vantrel knows none for the system
  JobsRefresh& refresh;
  Ports& ports;
  TunnelPorts& holders;
  Readiness& readiness;
  Tunnels& tunnels;
  JobEvents& events;
  std::filesystem::path output_log;
  AppPasswords& passwords;
};

class LaunchSteps {
 public:
  explicit LaunchSteps(const LaunchDeps& deps);

  // Submits the job (or makes a login-node job), stores its record with
  // the applications and `submission` (the request as the page sent it,
  // without secrets) in one transaction, and starts the launch thread.
  LaunchStart get_node_and_launch_applications(const std::string& user, const std::string& account,
                                               const std::string& hours, const std::string& node_type,
                                               const std::string& queue, int num_nodes,
                                               const Json& application_commands, const Json& submission);
  // Runs a custom plugin's own submission on the login host; the jobs it
  // made are the ones the next listing shows that were not known before.
  void login_node_launch(const std::string& user, const Json& launch_commands, const Json& submission);
  // The body of a launch thread. Never throws.
  void launch_apps_for_running_job(const std::string& job_id, Json application_commands,
                                   const std::string& plugin_to_add);
  // Starts launch_apps_for_running_job on a thread of its own.
  void start_launch_thread(const std::string& job_id, Json application_commands,
                           const std::string& plugin_to_add = "");
  std::vector<std::string> resolve_application_policy(const Json& exec_vnode, const Json& exec_vnode_types,
                                                      const std::string& policy,
                                                      const std::optional<std::string>& node_type);
  void setup_remote_ssh_keys();
  // Opens an application's URL in the user's browser; one that carries a
  // password goes through an owner-only redirect page.
  void open_application(bool ssl, int local_port, const std::string& path, const std::string& password);
  // Why `plugin` cannot be added to the job, or "" when it can.
  std::string resolve_add_plugin_policy(const std::string& job_id, const Json& plugin_def, const std::string& plugin);
  // A browser tab is about to open this application itself (the page's
  // Open button), so a launch that finishes meanwhile opens no tab of its
  // own. The claim lasts until the job leaves the jobs cache.
  void claim_page_open(const std::string& job_id, size_t app_index);
  bool page_open_claimed(const std::string& job_id, size_t app_index) const;
  void forget_page_opens(const std::vector<std::string>& job_ids);

 private:
  LaunchStart refuse_launch(const std::string& message);
  std::optional<std::string> launch_preconditions(const std::string& auth_type);
  // Submits to the scheduler; `record` receives the job's first record.
  LaunchStart submit_to_scheduler(const std::string& user, const std::string& account, const std::string& hours,
                                  const std::string& node_type, const std::string& queue, int num_nodes, Json& record);
  bool prepare_remote_side(const std::string& job_id_for_log);
  bool launch_may_continue(const std::string& job_id);
  void fail_launch(const std::string& job_id);
  std::optional<size_t> add_applications(const std::string& job_id, const std::string& plugin, const Json& apps);
  bool wait_until_running(const std::string& job_id, Json& record);
  // The free remote port the node reported when it first answered, or
  // nothing when the launch ends. One connection both proves the node up
  // and finds the first application's port.
  std::optional<int> wait_until_node_answers(const std::string& job_id, const Json& record);
  bool launch_one_application(const std::string& job_id, const Json& command, size_t index,
                              std::optional<int>& probed_port);
  // Takes up an application whose launch or reconnect a crash of an
  // earlier run cut short (its record says "launching"): whatever tunnel
  // that run left on the port is ended, and a new one is built there; the
  // application is started again only if it no longer runs.
  bool resume_one_application(const std::string& job_id, const Json& cached_app, size_t index);
  // The node an application runs on, as its launch chose it.
  std::string application_node(const Json& record, const Json& command);
  // Waits for the application through its tunnel and opens its tab.
  bool open_when_answering(const std::string& job_id, const Json& command, size_t index, int local_port,
                           const std::string& path, const std::string& password);
  // From the running job to every application open; false when the
  // launch ended before (failed, or the job was deleted).
  bool launch_applications(const std::string& job_id, const Json& application_commands, size_t first_index);

  const LaunchDeps d_;
  mutable std::mutex mutex_;
  std::set<std::pair<std::string, size_t>> page_opens_;  // Guarded by mutex_
  // The launch threads' refresh: one listing per cycle for all of them.
  SharedRefresh cycle_refresh_;
};

}  // namespace vantrel::launcher
