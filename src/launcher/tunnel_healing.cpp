// Rebuilding a tunnel whose ssh ended while its application still runs on
// the node: a killed ssh, a network blip or a laptop that slept must not
// cost the user a click on Reconnect. Only the tunnel comes back, on the
// same local port and in the keep-alive form; the application is never
// started again from here.
#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "comms/jobs_cache.h"
#include "host/utilities.h"
#include "launcher/pause.h"
#include "launcher/tunnels.h"
#include "logs/logger.h"
#include "platform/clock.h"
#include "platform/text.h"

namespace vantrel::launcher {
namespace {

using platform::text_of;

// What a rebuild needs to know of the application, read afresh each time.
struct HealTarget {
  std::string name;
  std::string node;  // the node, or the login host of a login-node job
  std::string remote_port;
  std::string final_cmd;
  bool is_socket = false;
  bool ssl = false;
};

bool is_running_state(const Json& record) {
  const Json state = record.value("state", Json(""));
  return state.is_string() && platform::to_lower(state.get<std::string>()) == "running";
}

// The application when its tunnel should still be there: the job runs,
// the application is not stopped and still owns `local_port`.
std::optional<HealTarget> target_of(const Json& record, size_t app_index, int local_port) {
  if (!record.is_object() || record.empty() || !is_running_state(record)) return std::nullopt;
  const Json apps = record.value("apps", Json::array());
  if (!apps.is_array() || app_index >= apps.size() || !apps[app_index].is_object()) return std::nullopt;
  const Json& app = apps[app_index];
  if (app.value("stopped", false) == true) return std::nullopt;
  if (text_of(app.value("local_port", Json(""))) != std::to_string(local_port)) return std::nullopt;
  HealTarget target;
  target.name = text_of(app.value("name", Json("")));
  target.remote_port = text_of(app.value("remote_port", Json("")));
  target.final_cmd = text_of(app.value("final_cmd", Json("")));
  target.is_socket = app.value("is_socket", false) == true;
  target.ssl = app.value("ssl", false) == true;
  const Json nodes = record.value("exec_vnode", Json::array());
  const std::string first = nodes.is_array() && !nodes.empty() ? text_of(nodes[0]) : "";
  target.node = first == "Login" ? text_of(app.value("login_node", Json(""))) : first;
  if (target.node.empty() || target.remote_port.empty()) return std::nullopt;
  return target;
}

// The fields of a rebuild's log events.
Json heal_fields(const std::string& system, const std::string& job_id, const HealTarget& target, int local_port) {
  return Json{{"job_id", job_id},    {"system", system},         {"application", target.name},
              {"node", target.node}, {"local_port", local_port}};
}

}  // namespace

std::optional<bool> Tunnels::application_listens(const std::string& job_id, const std::string& node,
                                                 const std::string& remote_port, bool is_socket) {
  if (is_socket) return d_.ports.is_unix_socket_in_use(job_id, remote_port, node);
  const RemotePortCheck check = d_.ports.is_remote_port_free(node, remote_port, job_id);
  if (!check.unreachable) return check.held;
  d_.channel.log().warning("node not asked whether the application listens",
                           Json{{"job_id", job_id}, {"system", d_.channel.system_name()}, {"node", node},
                                {"error", *check.unreachable}});
  return std::nullopt;
}

bool Tunnels::service_answers_soon(const std::string& job_id, size_t app_index, int local_port, bool ssl) {
  for (int attempt = 1; attempt <= d_.context.timing.heal_probe_attempts; ++attempt) {
    // What answers on a port that another program took is not the application.
    const PortHolder holder = d_.holders.local_port_holder(job_id, app_index, local_port);
    if (holder == PortHolder::Other) return false;
    if (d_.readiness.is_remote_server_running(local_port, ssl, attempt) && holder == PortHolder::Tunnel) return true;
    if (!pause_for(d_.context.timing.probe_pause_s)) return false;
  }
  return false;
}

void Tunnels::record_heal(const std::string& job_id, size_t app_index, bool after_stall) {
  d_.channel.book().healed(job_id, app_index, platform::utc_iso_now());
  // The exit the watcher reported is over: the job is usable again.
  d_.channel.job_status().set_job_value(job_id, "apps_launched", "success");
  d_.channel.update_job_status(job_id, "stderr", "");
  if (after_stall) d_.channel.update_job_status(job_id, "warn_msg", "");
}

void Tunnels::report_heal_failure(const std::string& job_id, int local_port) {
  d_.channel.log().warning("tunnel left down: not rebuilt after it stopped answering",
                           Json{{"job_id", job_id}, {"system", d_.channel.system_name()}, {"local_port", local_port}});
  d_.channel.update_job_status(job_id, "warn_msg", "");
  d_.channel.update_job_status(job_id, "stderr",
                               "The application's tunnel stopped answering and could not be rebuilt. Its node may "
                               "still be out of reach, or the application has ended: use Reconnect to try again.");
}

bool Tunnels::try_heal_once(const std::string& job_id, size_t app_index, int& local_port,
                                   uint64_t* generation, bool* give_up) {
  *give_up = true;
  if (tunnel_healing_stopped() || d_.channel.job_status().is_ignored(job_id)) return false;
  if (!d_.heal_book.is_current({job_id, app_index}, *generation)) return false;  // replaced meanwhile
  const auto target = target_of(d_.channel.retrieve_job_info_from_cache_file(job_id), app_index, local_port);
  if (!target) return false;
  // The application's tunnel running again means another path rebuilt it
  // already. (The port itself stays the program's meanwhile; where ssh
  // held it, another program there makes the rebuild take a new port.)
  if (d_.holders.tunnel_runs(job_id, app_index, local_port)) {
    d_.channel.log().info("tunnel not rebuilt: port held again", heal_fields(d_.channel.system_name(), job_id, *target, local_port));
    return false;
  }
  const auto listens = application_listens(job_id, target->node, target->remote_port, target->is_socket);
  *give_up = false;
  if (!listens) return false;  // the node did not answer: try again later
  if (!*listens) {
    d_.channel.log().info("tunnel not rebuilt: application ended", heal_fields(d_.channel.system_name(), job_id, *target, local_port));
    *give_up = true;
    return false;
  }
  if (!d_.heal_book.is_current({job_id, app_index}, *generation)) {
    *give_up = true;
    return false;
  }
  d_.channel.log().info("tunnel rebuilding", heal_fields(d_.channel.system_name(), job_id, *target, local_port));
  const TunnelStart rebuilt = tunnel_and_launch(target->node, local_port, target->remote_port, job_id,
                                                target->final_cmd, app_index, "", true, false);
  if (rebuilt.error) {
    Json fields = heal_fields(d_.channel.system_name(), job_id, *target, local_port);
    fields["error"] = *rebuilt.error;
    d_.channel.log().warning("tunnel rebuild failed", fields);
    return false;
  }
  local_port = rebuilt.local_port;
  // The tunnel just started is the one this rebuild follows from now on.
  *generation = d_.heal_book.current_generation({job_id, app_index});
  if (service_answers_soon(job_id, app_index, local_port, target->ssl)) return true;
  // A tunnel that carries nothing is ended, so the next try starts clean.
  d_.channel.log().warning("rebuilt tunnel does not answer", heal_fields(d_.channel.system_name(), job_id, *target, local_port));
  d_.holders.kill_tunnel(local_port, PortAfter::Kept);
  return false;
}

void Tunnels::heal_tunnel(const std::string& job_id, size_t app_index, int local_port, uint64_t generation,
                          bool after_stall) {
  const TunnelHealBook::AppKey key{job_id, app_index};
  switch (d_.heal_book.claim(key)) {
    case TunnelHealBook::Claim::Busy:
      return;
    case TunnelHealBook::Claim::TooOften:
      // The user brings it back with Reconnect.
      d_.channel.log().warning("tunnel left down: ended too often",
                               Json{{"job_id", job_id}, {"system", d_.channel.system_name()}, {"local_port", local_port}});
      if (after_stall) report_heal_failure(job_id, local_port);
      return;
    case TunnelHealBook::Claim::Granted:
      break;
  }
  bool healed = false;
  bool give_up = false;
  const LaunchTiming& timing = d_.context.timing;
  const auto started = std::chrono::steady_clock::now();
  for (size_t attempt = 0; !healed && !give_up; ++attempt) {
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    double pause = 0;
    if (attempt < timing.heal_pauses_s.size()) pause = timing.heal_pauses_s[attempt];
    else if (after_stall && waited < timing.heal_patience_s) pause = timing.heal_retry_pause_s;
    else break;
    if (!pause_for(pause)) break;
    healed = try_heal_once(job_id, app_index, local_port, &generation, &give_up);
  }
  d_.heal_book.release(key, healed);
  if (!healed && after_stall && !tunnel_healing_stopped() && d_.heal_book.is_current(key, generation) &&
      !d_.channel.job_status().is_ignored(job_id))
    report_heal_failure(job_id, local_port);
  if (healed) {
    record_heal(job_id, app_index, after_stall);
    d_.channel.log().info("tunnel re-established",
                          Json{{"job_id", job_id}, {"system", d_.channel.system_name()}, {"local_port", local_port}});
  }
}

}  // namespace vantrel::launcher
