#include "launcher/app_port_listeners.h"

#include <fmt/format.h>

#include <system_error>

namespace vantrel::launcher {
namespace {

constexpr auto kOwnerLineInterval = std::chrono::minutes(1);
// Owners remembered for those lines; a machine has few accounts.
constexpr size_t kOwnersRemembered = 256;
constexpr int64_t kUnknownOwner = -1;

void remove_socket(const fs::path& socket) {
  std::error_code ignored;
  fs::remove(socket, ignored);
}

}  // namespace

void RefusedOwnersLog::refused(int port, const platform::PeerOwner& owner) {
  const bool known = owner.outcome == platform::PeerOwner::Outcome::Held;
  const int64_t key = known ? static_cast<int64_t>(owner.uid) : kUnknownOwner;
  const auto now = std::chrono::steady_clock::now();
  size_t count = 0;
  {
    std::lock_guard lock(mutex_);
    if (by_owner_.size() >= kOwnersRemembered && !by_owner_.contains(key))
      std::erase_if(by_owner_, [now](const auto& entry) { return entry.second.next_line <= now; });
    Unreported& unreported = by_owner_[key];
    ++unreported.count;
    if (now < unreported.next_line) return;
    count = std::exchange(unreported.count, 0);
    unreported.next_line = now + kOwnerLineInterval;
  }
  logs::Json fields{{"local_port", port}, {"refused", count}};
  if (known) fields["uid"] = owner.uid;
  else fields["reason"] = owner.problem;
  log_.warning(known ? "application port: connections of another user refused"
                     : "application port: connections of an unknown owner refused",
               fields);
}

AppPortListeners::AppPortListeners(logs::Logger& log, ChooseFolder choose_folder, platform::SpliceSettings settings)
    : log_(log),
      choose_folder_(std::move(choose_folder)),
      settings_(settings),
      refusals_(std::make_shared<RefusedOwnersLog>(log)) {}

AppPortListeners::~AppPortListeners() {
  std::lock_guard lock(mutex_);
  for (auto& [port, held] : by_port_) remove_socket(held.splice->socket_path());
}

std::optional<std::string> AppPortListeners::ensure_folder() {
  if (folder_) return std::nullopt;
  const SocketFolderChoice choice = choose_folder_();
  if (choice.error) return choice.error;
  folder_ = choice.folder;
  log_.info("application sockets folder chosen", logs::Json{{"folder", folder_->string()}});
  return std::nullopt;
}

AppPortListeners::Hold AppPortListeners::hold(const AppKey& app, int port) {
  std::lock_guard lock(mutex_);
  if (auto found = by_port_.find(port); found != by_port_.end()) {
    if (found->second.app == app) return {.socket = found->second.splice->socket_path()};
    return {.port_taken = true};
  }
  if (auto error = ensure_folder()) return {.error = error};
  const fs::path socket = tunnel_socket_path(*folder_, port);
  // A socket file left by an earlier run answers nobody; the new ssh
  // replaces it anyway (StreamLocalBindUnlink).
  remove_socket(socket);
  platform::SpliceStart started = platform::start_port_splice(
      port, socket, settings_,
      [refusals = refusals_, port](const platform::PeerOwner& owner) { refusals->refused(port, owner); });
  if (!started.splice) {
    if (started.port_taken) return {.port_taken = true};
    return {.error = fmt::format("Cannot listen on local port {}: {}", port, started.error)};
  }
  for (auto at = by_port_.begin(); at != by_port_.end();) {
    if (at->second.app != app) {
      ++at;
      continue;
    }
    remove_socket(at->second.splice->socket_path());
    at = by_port_.erase(at);
  }
  by_port_.emplace(port, Held{app, std::move(started.splice)});
  log_.info("application port held", logs::Json{{"job_id", app.first}, {"app_index", app.second},
                                                {"local_port", port}, {"socket", socket.string()}});
  return {.socket = socket};
}

bool AppPortListeners::holds(const AppKey& app, int port) const {
  std::lock_guard lock(mutex_);
  auto found = by_port_.find(port);
  return found != by_port_.end() && found->second.app == app;
}

bool AppPortListeners::holds_port(int port) const {
  std::lock_guard lock(mutex_);
  return by_port_.contains(port);
}

std::optional<fs::path> AppPortListeners::socket_of(int port) const {
  std::lock_guard lock(mutex_);
  auto found = by_port_.find(port);
  if (found == by_port_.end()) return std::nullopt;
  return found->second.splice->socket_path();
}

void AppPortListeners::release(int port) {
  std::unique_ptr<platform::PortSplice> splice;
  {
    std::lock_guard lock(mutex_);
    auto found = by_port_.find(port);
    if (found == by_port_.end()) return;
    splice = std::move(found->second.splice);
    by_port_.erase(found);
  }
  const fs::path socket = splice->socket_path();
  splice.reset();
  remove_socket(socket);
  log_.info("application port let go", logs::Json{{"local_port", port}});
}

}  // namespace vantrel::launcher
