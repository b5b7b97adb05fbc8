// Probing each tunnel while its application should answer, and ending a
// tunnel that no longer carries anything so that its watcher rebuilds it:
// a link that dies without a word (a cut cable, a VPN that dropped, a
// laptop on another network) leaves ssh waiting for minutes.
#include <fmt/format.h>

#include <chrono>
#include <cmath>

#include "comms/jobs_cache.h"
#include "launcher/pause.h"
#include "launcher/tunnels.h"
#include "logs/logger.h"
#include "platform/text.h"

namespace vantrel::launcher {
namespace {

using Clock = std::chrono::steady_clock;

// The application behind local_port, when it should answer now: its job
// runs, it has answered before, it is not stopped and the port is still
// its own.
struct AnsweringApp {
  std::string name;
  bool ssl = false;
};
std::optional<AnsweringApp> app_expected_to_answer(const Json& record, size_t app_index, int local_port) {
  if (!record.is_object() || record.empty()) return std::nullopt;
  const Json state = record.value("state", Json(""));
  if (!state.is_string() || platform::to_lower(state.get<std::string>()) != "running") return std::nullopt;
  const Json apps = record.value("apps", Json::array());
  if (!apps.is_array() || app_index >= apps.size() || !apps[app_index].is_object()) return std::nullopt;
  const Json& app = apps[app_index];
  if (app.value("stopped", false) == true || app.value("remote_server_running", false) != true) return std::nullopt;
  if (platform::text_of(app.value("local_port", Json(""))) != std::to_string(local_port)) return std::nullopt;
  return AnsweringApp{platform::text_of(app.value("name", Json(""))), app.value("ssl", false) == true};
}

long whole_seconds(std::chrono::milliseconds span) { return std::lround(span.count() / 1000.0); }

}  // namespace

void Tunnels::end_stalled(const std::string& job_id, size_t app_index, int local_port, const std::string& name,
                          const TunnelStallWatch& watch, TunnelLife& life) {
  const auto failing = watch.failing_for(Clock::now());
  d_.channel.log().warning("tunnel stalled: ending it to rebuild it",
                           Json{{"job_id", job_id}, {"system", d_.channel.system_name()}, {"application", name},
                                {"local_port", local_port}, {"failing_s", whole_seconds(failing)},
                                {"limit_s", whole_seconds(watch.limit())}, {"pid", life.pid.load()}});
  life.stalled_for_ms = static_cast<long>(failing.count());
  life.stalled = true;
  d_.channel.update_job_status(
      job_id, "warn_msg",
      fmt::format("{} has not answered through its tunnel for {} s: the network to its node may be down. "
                  "Vantrel is rebuilding the tunnel and keeps trying for up to {} s.",
                  name, whole_seconds(failing), std::lround(d_.context.timing.heal_patience_s)));
  if (!d_.holders.end_tunnel_process(job_id, app_index, life.pid.load(), local_port)) {
    // Another path replaced or ended the tunnel meanwhile; it is theirs now.
    life.stalled = false;
    d_.channel.log().info("stalled tunnel already gone", Json{{"job_id", job_id}, {"local_port", local_port}});
  }
}

void Tunnels::watch_liveness(const std::string& job_id, size_t app_index, int local_port, uint64_t generation,
                             std::shared_ptr<TunnelLife> life) {
  // A copy: the loop reads nothing of the launcher once the tunnel ended.
  const LaunchTiming timing = d_.context.timing;
  TunnelStallWatch watch(std::chrono::milliseconds(std::lround(timing.stall_limit_s * 1000)));
  bool said_failing = false;
  while (pause_for(timing.liveness_pause_s)) {
    if (life->ended || tunnel_healing_stopped() || !d_.heal_book.is_current({job_id, app_index}, generation)) return;
    const auto app = app_expected_to_answer(d_.channel.retrieve_job_info_from_cache_file(job_id), app_index, local_port);
    if (!app || life->pid == 0 || d_.holders.local_port_holder(job_id, app_index, local_port) != PortHolder::Tunnel) {
      watch.not_expected();
      continue;
    }
    const auto started = Clock::now();
    const auto error = d_.readiness.probe_error(local_port, app->ssl, timing.liveness_probe_limit_s);
    if (life->ended) return;
    const auto verdict = watch.probed(!error, started, Clock::now());
    if (verdict == TunnelStallWatch::Verdict::Answering) {
      if (said_failing) d_.channel.log().info("tunnel answers again", Json{{"job_id", job_id}, {"local_port", local_port}});
      said_failing = false;
    } else if (verdict == TunnelStallWatch::Verdict::Failing && !said_failing) {
      said_failing = true;
      d_.channel.log().warning("tunnel not answering", Json{{"job_id", job_id}, {"system", d_.channel.system_name()},
                                                            {"local_port", local_port}, {"error", *error}});
    } else if (verdict == TunnelStallWatch::Verdict::Stalled) {
      end_stalled(job_id, app_index, local_port, app->name, watch, *life);
      return;
    }
  }
}

}  // namespace vantrel::launcher
