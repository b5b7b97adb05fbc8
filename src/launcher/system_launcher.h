/*
 * Gathers the parts that serve one remote system (launching, tunnels, ports, passwords, refresh,
 * reports, stopping) behind one interface. A public operation passes its arguments to the part
 * that owns the work, so behaviour is changed in that part while the signature here has to keep
 * matching it. The parts meet in shared members such as account_, holders_, passwords_ and
 * heal_book_, and in the atomics that the launcher lends them. Construction makes the parts in
 * member order, then picks the remote user and creates status records for the jobs found in the
 * cache. When jobs go, jobs_left_cache clears what several parts hold about them.
 */
#pragma once
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "comms/remote_communicator.h"
#include "launcher/app_passwords.h"
#include "launcher/job_events.h"
#include "launcher/jobs_refresh.h"
#include "launcher/launch_steps.h"
#include "launcher/launcher_context.h"
#include "launcher/ports.h"
#include "launcher/readiness.h"
#include "launcher/remote_account.h"
#include "launcher/reports.h"
#include "launcher/stop_and_terminal.h"
#include "launcher/tunnel_heal_book.h"
#include "launcher/tunnel_ports.h"
#include "launcher/tunnels.h"
#include "schedulers/scheduler.h"

namespace vantrel::launcher {

// One remote system: its command channel, its scheduler adapter, its
// remote user and the status records the browser polls. Made once per
// catalogue system at start-up and kept for the life of the process.
//
// The launcher is the channel (the one object per system that routes, the
// file manager and the smart queue talk to) and is composed of parts with
// one job each (docs/architecture.md, "The launcher"); its operations
// forward to them. The parts hold references to the channel and to each
// other, never to the launcher.
class SystemLauncher : public comms::RemoteCommunicator {
 public:
  // `context` is kept by reference and must outlive the launcher; its `channel` is dereferenced
  // for the base class before any member exists, so it must not be null. The base also gets a
  // logger named after the lower-cased system name. The body runs once all parts exist:
  // choose_user needs account_, and the status records need passwords_. An unset `properties`
  // function is allowed and logs an empty object.
  SystemLauncher(const std::string& system_name, const Json& hpc_data, const LauncherContext& context);

  // Set by choose_user during construction, where the stored settings name a user, and replaced
  // later through set_user.
  std::string user() const { return account_.user(); }
  // Takes `user` as the system's login name; false (logged, nothing
  // changed) when it is neither empty nor a valid user name.
  bool set_user(const std::string& user) { return account_.set_user(user); }
  // The login host that commands go to now.
  std::string active_login_host() const { return account_.active_login_host(); }

  // Borrowed: scheduler_ keeps ownership, so callers must neither delete the pointer nor keep it
  // beyond the launcher.
  schedulers::Scheduler* scheduler() { return scheduler_.get(); }
  const std::filesystem::path& output_log() const { return output_log_; }
  const LauncherContext& launcher_context() const { return launch_context_; }

  // Returned by value, so the records that create_status_records_for_cached_jobs sets for two jobs
  // are separate objects and a change to one does not show in the other.
  static Json _job_status_dict() { return job_status_record(); }
  static Json app_status_structure() { return app_status_record(); }
  Json job_log_structure() const { return events_.job_log_structure(); }
  static std::string create_app_string(const Json& apps) { return JobEvents::create_app_string(apps); }

  // Reports a job event; failures are logged, never raised.
  void log_to_remote_server(const std::string& job_id, const std::string& status,
                            const std::optional<std::string>& node_type = std::nullopt) {
    events_.log_to_remote_server(job_id, status, node_type);
  }

  // Lent to refresh_ by the constructor, as show_queues_parser_running is to reports_ and
  // highest_port_used to ports_. These have to stay declared above the parts: members are
  // initialised in declaration order, and a part made earlier would receive an atomic whose
  // initial value is not set yet.
  std::atomic<bool> is_update_jobs_cache_running{false};
  std::atomic<bool> submitted_jobs_restarted{false};
  std::atomic<bool> show_queues_parser_running{false};
  std::atomic<int> highest_port_used{0};

  std::string system_availability() const { return reports_.system_availability(); }
  void set_system_availability(const std::string& value) { reports_.set_system_availability(value); }

  // --- the parts: each one's header states its operations' contracts ---

  Json update_jobs_cache(const Json& old_jobs_cache, bool force = false,
                         const std::optional<std::string>& job_filter = std::nullopt,
                         bool retry_on_failure = false) {
    return refresh_.update_jobs_cache(old_jobs_cache, force, job_filter, retry_on_failure);
  }

  int get_next_free_local_port(int start_port = 0) { return ports_.get_next_free_local_port(start_port); }
  int get_port_from_file() { return ports_.get_port_from_file(); }
  FreeRemotePort get_free_remote_port(const std::string& node, bool login_job) {
    return ports_.get_free_remote_port(node, login_job);
  }
  RemotePortCheck is_remote_port_free(const std::string& node, const std::string& port, const std::string& job_id) {
    return ports_.is_remote_port_free(node, port, job_id);
  }
  bool is_unix_socket_in_use(const std::string& job_id, const std::string& socket, const std::string& node) {
    return ports_.is_unix_socket_in_use(job_id, socket, node);
  }
  void delete_app_launch_file(const std::string& job_id) { ports_.delete_app_launch_file(job_id); }

  std::optional<std::string> get_remote_private_key(const std::string& job_id) {
    return readiness_.get_remote_private_key(job_id);
  }
  bool is_remote_server_running(int port, bool ssl = false, int attempt = 1) {
    return readiness_.is_remote_server_running(port, ssl, attempt);
  }
  bool wait_for_remote_service(int port, const std::string& job_id, size_t app_index, bool ssl = false,
                               int max_attempt = 600) {
    // All arguments are passed on explicitly, so for a caller that leaves `max_attempt` out, the
    // 600 declared here decides, whatever default the part itself declares.
    return readiness_.wait_for_remote_service(port, job_id, app_index, ssl, max_attempt);
  }
  void get_and_parse_remote_env_log(const std::string& job_id, size_t app_index) {
    readiness_.get_and_parse_remote_env_log(job_id, app_index);
  }
  bool is_app_stopped(const std::string& job_id, size_t app_index) {
    return readiness_.is_app_stopped(job_id, app_index);
  }

  TunnelStart tunnel_and_launch(std::string exec_vnode, int local_port, std::string remote_port, const std::string& job_id,
                        std::string cmd, size_t app_index, const std::string& app_password = "",
                        bool reconnect = false, bool use_launch_file = true,
                        std::optional<int> free_port = std::nullopt) {
    // The three strings taken by value are moved on and are empty or unspecified afterwards, so
    // nothing may read them after this call. `job_id` and `app_password` are only referenced.
    return tunnels_.tunnel_and_launch(std::move(exec_vnode), local_port, std::move(remote_port), job_id,
                                      std::move(cmd), app_index, app_password, reconnect, use_launch_file, free_port);
  }
  void kill_tunnel(int local_port, PortAfter after = PortAfter::Released) { holders_.kill_tunnel(local_port, after); }
  bool tunnel_runs(const std::string& job_id, size_t app_index, int local_port) {
    return holders_.tunnel_runs(job_id, app_index, local_port);
  }
  void heal_tunnel(const std::string& job_id, size_t app_index, int local_port, uint64_t generation,
                   bool after_stall = false) {
    tunnels_.heal_tunnel(job_id, app_index, local_port, generation, after_stall);
  }

  using PortHolder = launcher::PortHolder;
  PortHolder local_port_holder(const std::string& job_id, size_t app_index, int local_port) {
    return holders_.local_port_holder(job_id, app_index, local_port);
  }
  void note_tunnel_process(const std::string& job_id, size_t app_index, int pid, int local_port = 0) {
    holders_.note_tunnel_process(job_id, app_index, pid, local_port);
  }
  int claim_local_port(const std::string& job_id, size_t app_index, int local_port) {
    return holders_.claim_local_port(job_id, app_index, local_port);
  }
  TunnelHealBook& heal_book() { return heal_book_; }

  std::string stored_password(const std::string& job_id, size_t app_index, const std::string& name) const {
    return passwords_.stored(job_id, app_index, name);
  }
  void store_password(const std::string& job_id, size_t app_index, const std::string& name,
                      const std::string& password) {
    passwords_.store(job_id, app_index, name, password);
  }
  // Takes no password name, unlike stored_password and store_password: it addresses the
  // application as a whole, by job and index.
  void forget_password(const std::string& job_id, size_t app_index) { passwords_.forget(job_id, app_index); }

  LaunchStart get_node_and_launch_applications(const std::string& user, const std::string& account,
                                               const std::string& hours, const std::string& node_type,
                                               const std::string& queue, int num_nodes,
                                               const Json& application_commands,
                                               const Json& submission = Json::object()) {
    return launch_.get_node_and_launch_applications(user, account, hours, node_type, queue, num_nodes,
                                                    application_commands, submission);
  }
  void login_node_launch(const std::string& user, const Json& launch_commands,
                         const Json& submission = Json::object()) {
    launch_.login_node_launch(user, launch_commands, submission);
  }
  void launch_apps_for_running_job(const std::string& job_id, Json application_commands,
                                   const std::string& plugin_to_add = "") {
    launch_.launch_apps_for_running_job(job_id, std::move(application_commands), plugin_to_add);
  }
  void start_launch_thread(const std::string& job_id, Json application_commands,
                           const std::string& plugin_to_add = "") {
    // The commands are taken by value and moved on, so the caller's own Json stays as it was
    // unless the caller moves it in.
    launch_.start_launch_thread(job_id, std::move(application_commands), plugin_to_add);
  }
  std::vector<std::string> resolve_application_policy(const Json& exec_vnode, const Json& exec_vnode_types,
                                                      const std::string& policy,
                                                      const std::optional<std::string>& node_type) {
    return launch_.resolve_application_policy(exec_vnode, exec_vnode_types, policy, node_type);
  }
  void setup_remote_ssh_keys() { launch_.setup_remote_ssh_keys(); }
  void open_application(bool ssl, int local_port, const std::string& path, const std::string& password) {
    launch_.open_application(ssl, local_port, path, password);
  }
  std::string resolve_add_plugin_policy(const std::string& job_id, const Json& plugin_def,
                                        const std::string& plugin) {
    return launch_.resolve_add_plugin_policy(job_id, plugin_def, plugin);
  }
  // Claims are kept per job and application index, and jobs_left_cache drops those of departing
  // jobs through forget_page_opens.
  void claim_page_open(const std::string& job_id, size_t app_index) { launch_.claim_page_open(job_id, app_index); }
  bool page_open_claimed(const std::string& job_id, size_t app_index) const {
    return launch_.page_open_claimed(job_id, app_index);
  }

  // A value in the result is the reason for failure, so `if (result)` tests for an error, not for
  // success.
  std::optional<std::string> stop_plugin_and_apps(const std::string& job_id, const std::string& plugin,
                                                  const std::string& node_port_203_system = "") {
    return stop_.stop_plugin_and_apps(job_id, plugin, node_port_203_system);
  }
  // Here a value means success, the opposite of the two operations around it. Being static, it
  // needs no launcher and can be asked before any system is set up.
  static std::optional<std::filesystem::path> find_terminal_windows(const std::filesystem::path& home,
                                                                    const std::filesystem::path& base_path) {
    return StopAndTerminal::find_terminal_windows(home, base_path);
  }
  // As with stop_plugin_and_apps, an empty result means that nothing went wrong and a string is
  // the message for the user.
  std::optional<std::string> launch_terminal(const std::string& username, const std::string& server,
                                             std::map<std::string, std::string> env,
                                             const std::vector<std::string>& nodes, const std::string& job_id,
                                             const std::filesystem::path& base_path = {}) {
    return stop_.launch_terminal(username, server, std::move(env), nodes, job_id, base_path);
  }

  using StatusSink = Reports::StatusSink;
  void check_system_status(const StatusSink& system_status) { reports_.check_system_status(system_status); }
  bool parse_uname() { return reports_.parse_uname(); }
  bool show_usage_parser() { return reports_.show_usage_parser(); }
  void start_show_queues_parser() { reports_.start_show_queues_parser(); }
  void cache_show_usage(const Json& data) { reports_.cache_show_usage(data); }
  void cache_show_queues(const Json& data) { reports_.cache_show_queues(data); }

  // The system is going away: its jobs' tunnels on this workstation end
  // and their application passwords are forgotten, as when they leave the
  // jobs cache.
  void forget_jobs(const std::vector<std::string>& job_ids) { jobs_left_cache(job_ids); }

 protected:
  // Ends the tunnels first, then forgets passwords, heal-book notes and page-open claims. A part
  // that starts keeping something per job needs its own call here, or its notes outlive the job.
  void jobs_left_cache(const std::vector<std::string>& job_ids) override;

 private:
  // The system's auth_type selects the source: the `cloud_users` setting, the system's own `user`
  // field for user-key systems, or `pki_creds` for "PKI". With "PKI" and an entry {"username":
  // "ann"}, the user becomes ann. With another type, or no entry for the system, no user is set. A
  // PKI entry without a string username is logged; the other two sources skip a value that is not
  // a string silently.
  void choose_user();
  // Gives each cached job a fresh record, then keeps only those jobs' passwords: a cache holding
  // jobs 11 and 12 yields two records, and a password stored for job 10 goes. An unreadable cache,
  // or a result that is not this system's own job list, returns before that step, because treating
  // it as an empty list would discard passwords of jobs that still exist.
  void create_status_records_for_cached_jobs();

  // Declared in the order they are made: each part is made after the
  // parts it holds references to.
  const LauncherContext& launch_context_;
  // The log folder plus the lower-cased system name: "Alpha" writes to alpha.log. Names that
  // differ only in case would share one file.
  const std::filesystem::path output_log_;  // Constant after construction
  // refresh_ and launch_ receive the raw pointer, so this must not be reset or replaced while they
  // live. Being declared above them, it is destroyed after them.
  std::unique_ptr<schedulers::Scheduler> scheduler_;
  // The one place where the login name is held: choose_user and set_user write it here, and the
  // parts given this object need no copy of their own.
  RemoteAccount account_;
  AppPasswords passwords_;
  JobEvents events_;
  // Absent from the constructor's initialiser list because it is default-made, yet its place
  // matters: holders_ and tunnels_ are handed it, so it has to stay above both.
  TunnelHealBook heal_book_;  // Has its own lock
  Ports ports_;
  // Needs ports_ and heal_book_ first, and is itself handed to readiness_, tunnels_, launch_ and
  // stop_, which fixes its place between them.
  TunnelPorts holders_;
  Readiness readiness_;
  Tunnels tunnels_;
  JobsRefresh refresh_;
  LaunchSteps launch_;
  // Built from a braced StopDeps whose values match its fields by position: channel, account,
  // context, holders, passwords. Reordering or adding a field there means changing the
  // constructor's list in the same way.
  StopAndTerminal stop_;
  Reports reports_;
};

}  // namespace vantrel::launcher
