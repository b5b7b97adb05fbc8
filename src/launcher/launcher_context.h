#pragma once
// What every part of a system's launcher shares: the program-wide settings
// of a launch and the small values the parts hand each other.
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "comms/channel_context.h"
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
  // While an application should answer, its tunnel is probed after each
  // pause, every probe within its own limit; probes that fail for longer
  // than stall_limit_s end the tunnel, which is then rebuilt.
  double liveness_pause_s = 2;
  double liveness_probe_limit_s = 3;
  double stall_limit_s = 10;
  // A tunnel ended that way is rebuilt for up to heal_patience_s while
  // its node cannot be reached, a try after each heal_retry_pause_s once
  // heal_pauses_s are used up.
  double heal_patience_s = 120;
  double heal_retry_pause_s = 3;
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

// Held while a local port is chosen, by every launcher.
std::mutex& port_check_lock();

// The address of an application reached through its tunnel on
// `local_port`: always 127.0.0.1, `path` without its leading slashes.
std::string application_url(bool ssl, int local_port, const std::string& path);

// Who listens on an application's local port.
enum class PortHolder {
  Nobody,  // nothing listens on the port
  Tunnel,  // the ssh of the application's own tunnel, and nothing else
  Other,   // another program, of this user or another one
};

// The fresh status record of a job (what the page polls) and the fresh
// record of one of its applications.
Json job_status_record();
Json app_status_record();

}  // namespace vantrel::launcher
