/*
 * Keeps a separate holder process listening on each application's local port and tells the tunnel
 * which Unix socket to use. hold() returns the recorded holder if it still runs, otherwise adopts
 * one found among the running processes, otherwise starts one and waits until it listens. by_port_
 * records which application has which port; adopt only finds a holder, and its callers record it.
 * The public methods take mutex_ and the private ones rely on that, since the mutex is not
 * recursive. Refused connections are logged separately, with a line limit per owner.
 */
#include "launcher/app_port_listeners.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>
#include <thread>

#include "launcher/local_ports.h"
#include "launcher/port_holder.h"
#include "platform/folder_safety.h"
#include "platform/port_owners.h"
#include "platform/process.h"
#include "platform/stop_signals.h"

namespace vantrel::launcher {
namespace {

constexpr auto kOwnerLineInterval = std::chrono::minutes(1);
// Owners remembered for those lines; a machine has few accounts.
constexpr size_t kOwnersRemembered = 256;
// Real uids are widened to 64 bits and are not negative, so -1 stays free for owners that could
// not be found.
constexpr int64_t kUnknownOwner = -1;
// A new holder listens within this, or it could not bind.
constexpr auto kHolderStartLimit = std::chrono::seconds(3);
constexpr auto kHolderEndLimit = std::chrono::seconds(3);
constexpr auto kHolderLook = std::chrono::milliseconds(20);

void remove_socket(const fs::path& socket) {
  std::error_code ignored;
  fs::remove(socket, ignored);
}

}  // namespace

// Counts a refusal and writes a line only when the owner's minute is over. The first refusal logs
// 1 at once, as next_line starts at the clock's epoch; five more within the minute only count, and
// the next one after it logs 6.
void RefusedOwnersLog::refused(int port, const platform::PeerOwner& owner) {
  const bool known = owner.outcome == platform::PeerOwner::Outcome::Held;
  const int64_t key = known ? static_cast<int64_t>(owner.uid) : kUnknownOwner;
  const auto now = std::chrono::steady_clock::now();
  size_t count = 0;
  {
    std::lock_guard lock(mutex_);
    // Only entries whose minute is over are dropped, with any count they hold, so owners still
    // inside their minute keep their limit and the map may pass 256.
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

std::filesystem::path& holder_program_override() {
  static std::filesystem::path program;
  return program;
}

std::filesystem::path port_holder_program() {
  if (!holder_program_override().empty()) return holder_program_override();
  std::error_code error;
  return std::filesystem::read_symlink("/proc/self/exe", error);
}

void use_port_holder_program(const std::filesystem::path& program) { holder_program_override() = program; }

AppPortListeners::AppPortListeners(logs::Logger& log, ChooseFolder choose_folder)
    : log_(log), choose_folder_(std::move(choose_folder)) {}

// The first folder chosen stays for the life of the object, as later socket paths are built from
// it. A failed choice is not kept, so the next call asks again.
std::optional<std::string> AppPortListeners::ensure_folder() {
  if (folder_) return std::nullopt;
  const SocketFolderChoice choice = choose_folder_();
  if (choice.error) return choice.error;
  folder_ = choice.folder;
  log_.info("application sockets folder chosen", logs::Json{{"folder", folder_->string()}});
  return std::nullopt;
}

namespace {

// A holder of `port` on `socket` that is this user's and listens there
// alone, or 0.
int running_holder(int port, const fs::path& socket) {
  for (int pid : processes_with_arguments([&](const std::vector<std::string>& arguments) {
         return arguments_hold_port(arguments, port, socket);
       })) {
    // Matching arguments alone do not prove a holder: the owner of its /proc entry must be this
    // user, and the process must itself be the port's listener.
    const platform::EntryFacts process = platform::system_folder_safety().inspect("/proc/" + std::to_string(pid));
    if (process.owner == platform::EntryOwner::Me && platform::port_listener(port, pid) == platform::PortListener::Process)
      return pid;
  }
  return 0;
}

// Compares arguments as well as the pid, because the system may give the pid of an ended holder to
// another process.
bool holder_runs(int pid, int port, const fs::path& socket) {
  return process_arguments_match(pid, [&](const std::vector<std::string>& arguments) {
    return arguments_hold_port(arguments, port, socket);
  });
}

}  // namespace

std::optional<AppPortListeners::Held> AppPortListeners::adopt(const AppKey& app, int port) {
  if (!folder_) return std::nullopt;
  const fs::path socket = tunnel_socket_path(*folder_, port);
  const int pid = running_holder(port, socket);
  if (pid == 0) return std::nullopt;
  log_.info("application port holder adopted", logs::Json{{"job_id", app.first}, {"app_index", app.second},
                                                          {"local_port", port}, {"pid", pid}});
  return Held{app, pid, socket};
}

AppPortListeners::Hold AppPortListeners::hold(const AppKey& app, int port) {
  std::lock_guard lock(mutex_);
  if (auto error = ensure_folder()) return {.error = error};
  if (auto found = by_port_.find(port); found != by_port_.end()) {
    if (found->second.app != app) return {.port_taken = true};
    if (holder_runs(found->second.pid, port, found->second.socket)) return {.socket = found->second.socket};
    by_port_.erase(found);  // its holder was killed: a new one takes the port, if it is still free
  }
  // Tried before start_holder, which would find the port occupied by that very holder and report
  // it as taken.
  if (auto held = adopt(app, port)) {
    forget_other_ports_of(app, port);
    by_port_[port] = *held;
    return {.socket = held->socket};
  }
  return start_holder(app, port);
}

AppPortListeners::Hold AppPortListeners::start_holder(const AppKey& app, int port) {
  if (loopback_port_taken(port)) return {.port_taken = true};
  const fs::path socket = tunnel_socket_path(*folder_, port);
  // A socket file left by an earlier tunnel answers nobody; the new ssh
  // replaces it anyway (StreamLocalBindUnlink).
  remove_socket(socket);
  // A successful spawn does not yet mean a held port; the loop below looks every 20 ms, for up to
  // 3 seconds, until the process listens.
  if (auto error = platform::spawn_detached(port_holder_argv(port_holder_program(), port, socket),
                                            platform::current_environment()))
    return {.error = fmt::format("Cannot start the holder of local port {}: {}", port, *error)};
  int pid = 0;
  for (auto end = std::chrono::steady_clock::now() + kHolderStartLimit;
       pid == 0 && std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(kHolderLook))
    pid = running_holder(port, socket);
  if (pid == 0) {
    // It could not bind: another program took the port meanwhile.
    if (loopback_port_taken(port)) return {.port_taken = true};
    return {.error = fmt::format("The holder of local port {} did not start.", port)};
  }
  // The application's earlier ports go only now that the new holder listens, so a failed start
  // leaves them as they were.
  forget_other_ports_of(app, port);
  by_port_[port] = Held{app, pid, socket};
  log_.info("application port held", logs::Json{{"job_id", app.first}, {"app_index", app.second},
                                                {"local_port", port}, {"socket", socket.string()}, {"pid", pid}});
  return {.socket = socket};
}

// An application moving from port 5000 to 5001 has the holder of 5000 ended here and its entry
// erased. Erasing gives the next iterator, so the loop does not advance after it.
void AppPortListeners::forget_other_ports_of(const AppKey& app, int port) {
  for (auto at = by_port_.begin(); at != by_port_.end();) {
    if (at->second.app != app || at->first == port) {
      ++at;
      continue;
    }
    end_holder(at->second.pid, at->first, at->second.socket);
    at = by_port_.erase(at);
  }
}

// A recorded port is answered from its record alone: a dead holder gives false, and its entry
// stays until hold or release replaces or removes it.
bool AppPortListeners::holds(const AppKey& app, int port) {
  std::lock_guard lock(mutex_);
  if (auto found = by_port_.find(port); found != by_port_.end())
    return found->second.app == app && holder_runs(found->second.pid, port, found->second.socket);
  if (!folder_ && ensure_folder()) return false;
  auto held = adopt(app, port);
  if (!held) return false;
  by_port_[port] = *held;
  return true;
}

// Looks only at the record, without checking that the process still runs or searching for holders
// of an earlier run.
bool AppPortListeners::holds_port(int port) const {
  std::lock_guard lock(mutex_);
  return by_port_.contains(port);
}

std::optional<fs::path> AppPortListeners::socket_of(int port) const {
  std::lock_guard lock(mutex_);
  auto found = by_port_.find(port);
  if (found == by_port_.end()) return std::nullopt;
  return found->second.socket;
}

std::optional<fs::path> AppPortListeners::socket_path_for(int port) {
  std::lock_guard lock(mutex_);
  if (ensure_folder()) return std::nullopt;
  return tunnel_socket_path(*folder_, port);
}

std::vector<int> AppPortListeners::ports_of_jobs(const std::vector<std::string>& job_ids) const {
  std::vector<int> ports;
  std::lock_guard lock(mutex_);
  for (const auto& [port, held] : by_port_)
    if (std::find(job_ids.begin(), job_ids.end(), held.app.first) != job_ids.end()) ports.push_back(port);
  return ports;
}

// Waits (a few seconds at most) until the holder is gone, so that a port
// handed back is free.
void AppPortListeners::end_holder(int pid, int port, const fs::path& socket) {
  // The wait runs only when this returns true; the socket file is removed either way, even if the
  // holder outlasts the 3 seconds.
  if (platform::ask_process_to_end(pid)) {
    for (auto end = std::chrono::steady_clock::now() + kHolderEndLimit;
         holder_runs(pid, port, socket) && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(kHolderLook);
  }
  remove_socket(socket);
  log_.info("application port let go", logs::Json{{"local_port", port}, {"pid", pid}});
}

void AppPortListeners::release(int port) {
  std::lock_guard lock(mutex_);
  std::optional<Held> held;
  if (auto found = by_port_.find(port); found != by_port_.end()) {
    held = found->second;
    by_port_.erase(found);
  } else if (folder_ || !ensure_folder()) {
    // A holder an earlier run started, never adopted by this one.
    held = adopt({"", 0}, port);
  }
  // The blank key given to adopt goes no further than its log line; ending a holder needs only the
  // pid and socket.
  if (held) end_holder(held->pid, port, held->socket);
}

}  // namespace vantrel::launcher
