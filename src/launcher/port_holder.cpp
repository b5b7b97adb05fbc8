#include "launcher/port_holder.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>

#include "launcher/app_port_listeners.h"
#include "logs/log_system.h"
#include "platform/port_splice.h"
#include "platform/stop_signals.h"

namespace vantrel::launcher {
namespace {

// How often the holder looks whether its socket folder is still there.
constexpr std::chrono::seconds kFolderLook{1};
constexpr int kStopped = 0;
constexpr int kFailed = 2;
constexpr int kPortTaken = 3;

bool is_port_text(const std::string& text) {
  return !text.empty() && text.size() <= 5 && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::vector<std::string> port_holder_argv(const std::filesystem::path& program, int port,
                                          const std::filesystem::path& socket) {
  return {program.string(), kHoldPortOption, std::to_string(port), "--socket", socket.string()};
}

bool arguments_hold_port(const std::vector<std::string>& arguments, int port, const std::filesystem::path& socket) {
  const std::vector<std::string> wanted{kHoldPortOption, std::to_string(port), "--socket", socket.string()};
  return std::search(arguments.begin(), arguments.end(), wanted.begin(), wanted.end()) != arguments.end();
}

int run_port_holder(const std::vector<std::string>& arguments) {
  if (arguments.size() != 4 || arguments[0] != kHoldPortOption || !is_port_text(arguments[1]) ||
      arguments[2] != "--socket" || arguments[3].empty() || arguments[3][0] != '/') {
    fmt::print(stderr, "usage: vantrel --hold-port PORT --socket /PATH\n");
    return kFailed;
  }
  // Its parent's output pipes (a terminal, a test's reader) are not its own.
  platform::silence_standard_streams();
  const int port = std::stoi(arguments[1]);
  const std::filesystem::path socket = arguments[3];
  // Before the splice's thread starts, so that the signals wait for us.
  platform::hold_stop_signals();
  // Its own log beside the socket: the program's log folder is the
  // program's, emptied at each of its starts.
  logs::log_system().configure_base_logging(socket.parent_path() / fmt::format("{}-log", port), "DEFAULT",
                                            "holder.log", false);
  logs::Logger& log = logs::log_system().root();
  auto refusals = std::make_shared<RefusedOwnersLog>(log);
  platform::SpliceStart started = platform::start_port_splice(
      port, socket, {}, [refusals, port](const platform::PeerOwner& owner) { refusals->refused(port, owner); });
  if (!started.splice) {
    log.warning("application port not held", logs::Json{{"local_port", port}, {"error", started.error}});
    logs::log_system().flush();
    return started.port_taken ? kPortTaken : kFailed;
  }
  log.info("application port held", logs::Json{{"local_port", port}, {"socket", socket.string()}});
  while (!platform::wait_for_stop_signal(kFolderLook))
    if (!std::filesystem::exists(socket.parent_path())) break;
  started.splice.reset();
  log.info("application port let go", logs::Json{{"local_port", port}});
  logs::log_system().flush();
  return kStopped;
}

}  // namespace vantrel::launcher
