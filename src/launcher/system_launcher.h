#pragma once
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "comms/remote_communicator.h"
#include "launcher/app_secrets.h"
#include "launcher/shared_refresh.h"
#include "launcher/tunnel_heal_book.h"
#include "schedulers/scheduler.h"

namespace vantrel::launcher {

using platform::Json;

// The fixed pauses and limits of a launch, in seconds. Tests shorten them;
// the product uses these values.
struct LaunchTiming {
  double launch_cycle_s = 10;        // between refreshes while a job queues, and node probes
  double tunnel_settle_s = 4;        // after a tunnel process is started
  double second_leg_settle_s = 5;    // after the second leg (two-leg tunnels)
  double env_file_poll_s = 10;       // between looks for the job's environment file
  double env_file_limit_s = 300;     // how long the environment file is waited for
  double probe_pause_s = 1;          // between service probes
  double probe_time_limit_s = 5;     // one service probe
  // Before each try to rebuild a tunnel that ended by itself; as many
  // tries as pauses, so a dead node is given up within seconds.
  std::vector<double> heal_pauses_s{0.5, 2, 5};
  int heal_probe_attempts = 10;      // service probes after a rebuild
};

// The login host cannot reach a node ("Connection refused" from the port
// script): the node is not up yet.
struct NodeUnreachable : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A tunnel cannot be started; the message is the one the user sees.
struct TunnelError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// What a submission gave: the new job's ID (its short form), or the
// reason there is none, which the system's "qsub_stderr" status also
// holds when the user needs to see it.
struct LaunchStart {
  std::string job_id;
  std::string error;
};

// What every launcher shares with the rest of the program. Constant after
// start-up.
struct LauncherContext {
  const comms::ChannelContext* channel = nullptr;
  std::filesystem::path log_dir;
  std::string analytics_url;             // VANTREL_ANALYTICS_URL; "" sends nothing
  std::function<Json()> user_info;       // the workstation description
  std::function<Json()> properties;      // facts logged when a launcher is made
  schedulers::SchedulerSettings scheduler_settings;  // default queues, node naming
  std::filesystem::path show_usage_file;   // SHOW_USAGE_FILE
  std::filesystem::path show_queues_file;  // SHOW_QUEUES_FILE
  // A login host name fragment (FIXED_COLUMN_QUEUES_SITE_MARKER) and a
  // report system name (QUEUE_HEADER_FIX_SYSTEM) that change how queue
  // reports are read; "" matches nothing.
  std::string fixed_column_queues_site_marker;
  std::string queue_header_fix_system;

  // --- the launch engine ---
  std::filesystem::path port_file;   // PORT_FILE: the local port sequence
  std::filesystem::path user_file;   // USER_FILE: the browser choice lives there
  // Where owner-only redirect pages for URLs that carry a secret are written.
  std::filesystem::path redirect_folder;
  // The owner-only store of generated application passwords; "" keeps none.
  std::filesystem::path app_secrets_file;
  std::string direct_node_domain_marker;   // DIRECT_NODE_DOMAIN_MARKER; "" matches nothing
  std::string force_tty_host_marker;       // FORCE_TTY_HOST_MARKER; "" matches nothing
  std::string cloud_home_spaces_help_url;  // CLOUD_HOME_SPACES_HELP_URL
  LaunchTiming timing;
  // Opens a URL in the user's browser; the real one unless a test records.
  std::function<void(const std::string& url)> open_url;
};

// The 62 characters of generated application passwords.
inline constexpr const char* LETTERS_AND_DIGITS =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// Held while a local port is chosen, by every launcher.
std::mutex& port_check_lock();

// The address of an application reached through its tunnel on
// `local_port`: always 127.0.0.1, `path` without its leading slashes.
std::string application_url(bool ssl, int local_port, const std::string& path);

// One remote system: its command channel, its scheduler adapter, its
// remote user and the status records the browser polls. Made once per
// catalogue system at start-up and kept for the life of the process.
class SystemLauncher : public comms::RemoteCommunicator {
 public:
  SystemLauncher(const std::string& system_name, const Json& hpc_data, const LauncherContext& context);

  std::string user() const;
  // Takes `user` as the system's login name; false (logged, nothing
  // changed) when it is neither empty nor a valid user name.
  bool set_user(const std::string& user);

  schedulers::Scheduler* scheduler() { return scheduler_.get(); }
  const std::filesystem::path& output_log() const { return output_log_; }

  static Json _job_status_dict();
  static Json app_status_structure();
  Json job_log_structure() const;
  static std::string create_app_string(const Json& apps);

  // Reports a job event; failures are logged, never raised.
  void log_to_remote_server(const std::string& job_id, const std::string& status,
                            const std::optional<std::string>& node_type = std::nullopt);

  std::atomic<bool> is_update_jobs_cache_running{false};
  std::atomic<bool> submitted_jobs_restarted{false};
  std::atomic<bool> show_queues_parser_running{false};
  std::atomic<int> highest_port_used{0};

  std::string system_availability() const;
  void set_system_availability(const std::string& value);

  // --- jobs cache refresh (jobs_refresh.cpp) ---

  // Brings this system's part of the jobs cache up to date with the
  // scheduler and returns the listing (job ID -> entry, with the nodes of
  // running jobs), or null when the launcher has no user. A refresh that
  // is skipped (another runs and `force` is false) or whose listing fails
  // returns `old_jobs_cache` when it is not empty, else a copy of the
  // cached records. `job_filter` nothing means the adapter's default.
  // One pass is one listing, at most one node query for the jobs that
  // turned running (none where the listing shows nodes) and one jobs cache
  // transaction, linear in the number of jobs. Throws what the adapter
  // throws while nodes are fetched, after writing what the pass learnt.
  Json update_jobs_cache(const Json& old_jobs_cache, bool force = false,
                         const std::optional<std::string>& job_filter = std::nullopt,
                         bool retry_on_failure = false);

  // --- local and remote ports (ports.cpp) ---

  // The local port for a new tunnel: the next one of the port file's
  // sequence (start_port 0), or start_port or the next free port above it
  // (the file untouched). Never below highest_port_used + 1. Holds
  // port_check_lock(). Throws platform::JsonFileError for an unreadable file.
  int get_next_free_local_port(int start_port = 0);
  // The next port of the sequence that no tunnel holds; advances the file.
  // REQUIRES: port_check_lock() is held.
  int get_port_from_file();
  // A port on which the node's application can listen; the random start
  // port when the site tool gives no usable answer. Throws NodeUnreachable.
  int get_free_remote_port(const std::string& node, bool login_job);
  // True when the application still holds `port` on the node (the name is
  // historical). Throws NodeUnreachable.
  bool is_remote_port_free(const std::string& node, const std::string& port, const std::string& job_id);
  bool is_unix_socket_in_use(const std::string& job_id, const std::string& socket, const std::string& node);
  void delete_app_launch_file(const std::string& job_id);

  // --- readiness of a tunnelled service (readiness.cpp) ---

  // The workstation's copy of the node key, fetched when missing (0400);
  // nothing when it cannot be had.
  std::optional<std::string> get_remote_private_key(const std::string& job_id);
  // One probe of http(s)://127.0.0.1:<port>; any HTTP answer counts.
  bool is_remote_server_running(int port, bool ssl = false, int attempt = 1);
  // Probes until the service answers through the application's own tunnel
  // (local_port_holder); false when another program holds the port, the
  // job was deleted or failed, the application stopped, or max_attempt
  // probes went unanswered.
  bool wait_for_remote_service(int port, const std::string& job_id, size_t app_index, bool ssl = false,
                               int max_attempt = 600);
  // Reads the node's environment health log once and appends its issues
  // to the job's remote_env warnings. Never throws: a thread body.
  void get_and_parse_remote_env_log(const std::string& job_id, size_t app_index);
  // True when the job's application at app_index is stopped, or the job
  // is no longer cached.
  bool is_app_stopped(const std::string& job_id, size_t app_index);

  // --- tunnels (tunnels.cpp) ---

  // Starts the application (unless it still runs, on a reconnect) and the
  // tunnel that forwards local_port to it, watched by a thread of its own.
  // Returns the local port the tunnel listens on: local_port, or a new one
  // (recorded and reported) when another program holds local_port.
  // Throws TunnelError with the user's message.
  // `free_port`: a port the node already reported free (the launch's
  // node probe); used for "${FREE_PORT}" instead of asking again.
  int tunnel_and_launch(std::string exec_vnode, int local_port, std::string remote_port, const std::string& job_id,
                        std::string cmd, size_t app_index, const std::string& app_password = "",
                        bool reconnect = false, bool use_launch_file = true,
                        std::optional<int> free_port = std::nullopt);
  // Ends the tunnel processes (ssh forwarding local_port) that hold
  // local_port; their watchers know the end was on purpose and rebuild
  // nothing. A program that merely listens there is left alone.
  void kill_tunnel(int local_port);

  // --- who holds a tunnel's local port (tunnel_ports.cpp) ---

  enum class PortHolder {
    Nobody,  // nothing listens on the port
    Tunnel,  // the ssh of the application's own tunnel, and nothing else
    Other,   // another program, of this user or another one
  };
  // Who listens on local_port, seen from the application at app_index of
  // the job: only its own tunnel's ssh (the process recorded when that
  // started) counts as the application. Never throws.
  PortHolder local_port_holder(const std::string& job_id, size_t app_index, int local_port);
  // Records the ssh process of the application's tunnel, in memory and on
  // the application in the jobs cache (so that a restart still knows it).
  // `local_port` (0 when unknown) lets a delete end the tunnel later.
  void note_tunnel_process(const std::string& job_id, size_t app_index, int pid, int local_port = 0);
  // local_port when nobody else holds it; else the next free port, with
  // a log event and the job's status message saying so.
  int claim_local_port(const std::string& job_id, size_t app_index, int local_port);
  TunnelHealBook& heal_book() { return heal_book_; }

  // --- self-healing tunnels (tunnel_healing.cpp) ---

  // Called by a tunnel's watcher when its ssh ended by itself: while the
  // job runs and its application still listens on the node, rebuilds the
  // tunnel on the same local port (keep-alive form, a few tries with
  // pauses) and records "reconnected_at" and "tunnel_heals" on the
  // application. Never throws: it runs on the watcher's thread.
  void heal_tunnel(const std::string& job_id, size_t app_index, int local_port, uint64_t generation);
  // The generated password of an application (named `name`, at app_index
  // of the job), as its last start stored it; "" when it has none. Kept in
  // the owner-only secret store, so it outlives a restart of Vantrel.
  std::string stored_password(const std::string& job_id, size_t app_index, const std::string& name) const;
  // An application was (re)started with `password`: it replaces the one of
  // an earlier start ("" drops it). A store that cannot be written is
  // logged; the launch goes on.
  void store_password(const std::string& job_id, size_t app_index, const std::string& name,
                      const std::string& password);
  // A stopped application's password goes.
  void forget_password(const std::string& job_id, size_t app_index);
  // A browser tab is about to open this application itself (the page's
  // Open button), so a launch that finishes meanwhile opens no tab of its
  // own. The claim lasts for the life of the process.
  void claim_page_open(const std::string& job_id, size_t app_index);
  bool page_open_claimed(const std::string& job_id, size_t app_index) const;
  // The login host that commands go to now.
  std::string active_login_host() const;
  const LauncherContext& launcher_context() const { return context_; }

  // --- submission and the launch thread (launch.cpp) ---

  // Submits the job (or makes a login-node job), stores its record with
  // the applications and `submission` (the request as the page sent it,
  // without secrets) in one transaction, and starts the launch thread.
  LaunchStart get_node_and_launch_applications(const std::string& user, const std::string& account,
                                               const std::string& hours, const std::string& node_type,
                                               const std::string& queue, int num_nodes,
                                               const Json& application_commands,
                                               const Json& submission = Json::object());
  // Runs a custom plugin's own submission on the login host; the jobs it
  // made are the ones the next listing shows that were not known before.
  void login_node_launch(const std::string& user, const Json& launch_commands,
                         const Json& submission = Json::object());
  // The body of a launch thread. Never throws.
  void launch_apps_for_running_job(const std::string& job_id, Json application_commands,
                                   const std::string& plugin_to_add = "");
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

  // --- stopping plugins, terminals (stop_and_terminal.cpp) ---

  // Stops every running application of `plugin` in the job: kills the
  // process session its launch-file run recorded on the job's node, marks
  // it stopped, drops the plugin from the job and its tunnel output from
  // the status record. `node_port_203_system` names the system whose nodes
  // are reached on port 203 rather than with the node key (a deployment
  // setting; "" for none). Throws std::runtime_error "User not set!"
  // without a user, and when the remote home is needed but unknown.
  void stop_plugin_and_apps(const std::string& job_id, const std::string& plugin,
                            const std::string& node_port_203_system = "");
  // The PuTTY program of a Windows workstation: the kit's, then the one
  // beside the program's packaged files, then the build's; nothing when
  // none is a file.
  static std::optional<std::filesystem::path> find_terminal_windows(const std::filesystem::path& home,
                                                                    const std::filesystem::path& base_path);
  // Opens one terminal window per node (through the login host `server`),
  // or one on the login host when `nodes` is empty. Node, user and server
  // names must be plain host names. `env` is the environment the terminal
  // gets; `base_path` the folder of the packaged files (Windows only).
  // Throws std::runtime_error with the user's message.
  void launch_terminal(const std::string& username, const std::string& server,
                       std::map<std::string, std::string> env, const std::vector<std::string>& nodes,
                       const std::string& job_id, const std::filesystem::path& base_path = {});

  // --- usage and queue reports, system status (reports.cpp) ---

  // Receives this system's reachability ("up" or "down") under its name.
  using StatusSink = std::function<void(const std::string& system, const std::string& status)>;

  // Whether the system answers, through the usage report when the record's
  // "subproject" requires one and names its report system, else through
  // `uname`. Writes "up" or "down" to `system_status` and to
  // system_availability; when up, reads the queue report too. Never throws:
  // it is the body of a status-check thread.
  void check_system_status(const StatusSink& system_status);

  // The active login host answers `uname` with exactly "Linux".
  bool parse_uname();

  // Reads the usage report into the usage cache file; true when it gave
  // rows for this system and the program succeeded.
  bool show_usage_parser();

  // Reads the queue report into the queue cache file, on the calling
  // thread; returns at once while another reading of this system runs.
  // Throws platform::JsonFileError when the cache file is missing or cannot be
  // written.
  void start_show_queues_parser();

  // Replace this system's entry of the usage or queue cache file, under
  // the file's lock. An unparseable file starts afresh with a warning; a
  // missing or unwritable one throws platform::JsonFileError.
  void cache_show_usage(const Json& data);
  void cache_show_queues(const Json& data);

 protected:
  void jobs_left_cache(const std::vector<std::string>& job_ids) override;

 private:
  void choose_user();
  // The launch path's steps (launch.cpp).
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
  // From the running job to every application open; false when the
  // launch ended before (failed, or the job was deleted).
  bool launch_applications(const std::string& job_id, const Json& application_commands, size_t first_index);

  std::vector<std::string> jobs_needing_nodes(Json& jobs, const Json& old_jobs_cache);
  void write_refresh(const Json& jobs, const std::map<std::string, schedulers::ExecNodes>& nodes);
  static void patch_listed_job(Json& record, const Json& entry, bool nodes_fetched);
  void create_status_records_for_cached_jobs();

  // The steps of heal_tunnel.
  std::optional<bool> application_listens(const std::string& job_id, const std::string& node,
                                          const std::string& remote_port, bool is_socket);
  bool service_answers_soon(const std::string& job_id, size_t app_index, int local_port, bool ssl);
  bool try_heal_once(const std::string& job_id, size_t app_index, int& local_port, uint64_t* generation,
                     bool* give_up);
  void record_heal(const std::string& job_id, size_t app_index);

  const LauncherContext& context_;
  const std::filesystem::path output_log_;  // Constant after construction
  std::unique_ptr<schedulers::Scheduler> scheduler_;
  mutable std::mutex mutex_;
  std::string user_;                 // Guarded by mutex_
  std::string system_availability_;  // Guarded by mutex_
  std::set<std::pair<std::string, size_t>> page_opens_;  // Guarded by mutex_
  AppSecretStore secrets_;  // Has its own lock
  // The launch threads' refresh: one listing per cycle for all of them.
  SharedRefresh cycle_refresh_;
  TunnelHealBook heal_book_;  // Has its own lock
  // The ssh process of each application's current tunnel.
  struct TunnelProcess {
    int pid = 0;
    int local_port = 0;
  };
  std::map<std::pair<std::string, size_t>, TunnelProcess> tunnel_pids_;  // Guarded by mutex_
  // Ends the tunnels of jobs that were deleted and forgets them.
  void end_tunnels_of(const std::vector<std::string>& job_ids);
};

}  // namespace vantrel::launcher
