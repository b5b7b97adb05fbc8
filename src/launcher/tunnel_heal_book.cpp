/*
 * Keeps, per application, a tunnel generation, a rebuild-in-progress flag and the times of recent
 * successful rebuilds, and per local port a mark for a deliberate end. A rebuild runs between a
 * granted claim() and its release(), while is_current() tells it whether a newer tunnel has taken
 * over. One mutex guards both maps. The exit flag stands apart and claim() does not consult it, so
 * callers check it themselves.
 */
#include "launcher/tunnel_heal_book.h"

#include "comms/job_status.h"

#include <atomic>
#include <set>
#include <thread>

namespace vantrel::launcher {
namespace {

std::atomic<bool> healing_stopped{false};

}  // namespace

void stop_healing_tunnels() { healing_stopped.store(true); }
bool tunnel_healing_stopped() { return healing_stopped.load(); }

uint64_t TunnelHealBook::started(const AppKey& app) {
  std::lock_guard lock(mutex_);
  // The first call creates the entry and answers 1, which leaves 0 to mean an unknown application
  // in current_generation().
  return ++apps_[app].generation;
}

bool TunnelHealBook::is_current(const AppKey& app, uint64_t generation) const {
  std::lock_guard lock(mutex_);
  auto found = apps_.find(app);
  return found != apps_.end() && found->second.generation == generation;
}

uint64_t TunnelHealBook::current_generation(const AppKey& app) const {
  std::lock_guard lock(mutex_);
  auto found = apps_.find(app);
  return found == apps_.end() ? 0 : found->second.generation;
}

void TunnelHealBook::ended_on_purpose(int local_port, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  purposeful_[local_port] = now;
}

bool TunnelHealBook::take_ended_on_purpose(int local_port, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto found = purposeful_.find(local_port);
  if (found == purposeful_.end()) return false;
  const bool recent = now - found->second <= kPurposeLife;
  // Erased even when too old: a mark set at 0 s and taken at 61 s answers false and is gone.
  purposeful_.erase(found);
  return recent;
}

TunnelHealBook::Claim TunnelHealBook::claim(const AppKey& app, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  AppState& state = apps_[app];
  if (state.healing) return Claim::Busy;
  while (!state.heals.empty() && now - state.heals.front() > kWindow) state.heals.pop_front();
  // With five rebuilds in the last ten minutes the sixth claim is refused; `healing` stays false,
  // so a refusal needs no release().
  if (state.heals.size() >= kMaxHealsInWindow) return Claim::TooOften;
  state.healing = true;
  return Claim::Granted;
}

bool TunnelHealBook::wait_until_idle(const AppKey& app, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (true) {
    {
      std::lock_guard lock(mutex_);
      auto found = apps_.find(app);
      if (found == apps_.end() || !found->second.healing) return true;
    }
    // Checked after the state, so a zero limit still looks once. The lock is already dropped here,
    // or release() could not get in during the sleep.
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

void TunnelHealBook::release(const AppKey& app, bool healed, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  // A job forgotten while its tunnel was rebuilt stays forgotten.
  auto found = apps_.find(app);
  if (found == apps_.end()) return;
  found->second.healing = false;
  if (healed) found->second.heals.push_back(now);
}

void TunnelHealBook::forget_jobs(const std::vector<std::string>& job_ids) {
  std::set<std::string> gone;
  // Both sides are shortened, so a long and a short form of one ID match.
  for (const auto& id : job_ids) gone.insert(comms::short_job_id(id));
  std::lock_guard lock(mutex_);
  std::erase_if(apps_, [&](const auto& entry) { return gone.contains(comms::short_job_id(entry.first.first)); });
}

}  // namespace vantrel::launcher
