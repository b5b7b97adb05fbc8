#pragma once
// Which tunnels may be rebuilt after their ssh ended, and how often: a
// tunnel ended on purpose (stop, delete, a reconnect replacing it, the
// program's exit) is never rebuilt, and one that keeps dying is given up
// rather than rebuilt forever.
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace vantrel::launcher {

class TunnelHealBook {
 public:
  using Clock = std::chrono::steady_clock;
  using AppKey = std::pair<std::string, size_t>;  // job ID, application index

  // At most this many rebuilds of one application's tunnel in `kWindow`.
  static constexpr size_t kMaxHealsInWindow = 5;
  static constexpr std::chrono::minutes kWindow{10};
  // How long a purposeful end waits for the watcher of the tunnel it ended.
  static constexpr std::chrono::seconds kPurposeLife{60};

  // A new tunnel of the application starts; answers its generation, which
  // makes every older tunnel of it stale.
  uint64_t started(const AppKey& app);
  bool is_current(const AppKey& app, uint64_t generation) const;
  uint64_t current_generation(const AppKey& app) const;

  // The tunnel on `local_port` is about to be ended by the program itself.
  void ended_on_purpose(int local_port, Clock::time_point now = Clock::now());
  // True, once, when the tunnel on `local_port` ended on purpose lately.
  bool take_ended_on_purpose(int local_port, Clock::time_point now = Clock::now());

  // Claims the rebuild of the application's tunnel; false while another
  // rebuild of it runs, or when it was rebuilt too often lately.
  enum class Claim { Granted, Busy, TooOften };
  Claim claim(const AppKey& app, Clock::time_point now = Clock::now());
  // Waits, at most `limit`, while a rebuild of the application runs; true
  // when none runs (any more).
  bool wait_until_idle(const AppKey& app, std::chrono::milliseconds limit);
  // Ends a granted claim; a rebuild that succeeded counts towards the limit.
  void release(const AppKey& app, bool healed, Clock::time_point now = Clock::now());

  // The jobs left the jobs cache: their applications are forgotten, so the
  // book does not grow with every job of a long session, and a watcher of
  // one of their tunnels finds it is no longer current.
  void forget_jobs(const std::vector<std::string>& job_ids);

 private:
  struct AppState {
    uint64_t generation = 0;
    bool healing = false;
    std::deque<Clock::time_point> heals;
  };
  mutable std::mutex mutex_;
  std::map<AppKey, AppState> apps_;                 // Guarded by mutex_
  std::map<int, Clock::time_point> purposeful_;     // Guarded by mutex_
};

// The program is exiting: no tunnel is rebuilt from now on.
void stop_healing_tunnels();
bool tunnel_healing_stopped();

}  // namespace vantrel::launcher
