// 50 short commands to one sandbox login host through Vantrel's channel
// (one shared master connection) beside the same 50 by plain ssh, each
// with its own handshake. Prints handshakes and wall time. Needs
// sandbox/up; run bench/ssh_channel after building.
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include "comms/remote_communicator.h"
#include "platform/json_file.h"
#include "logs/log_system.h"
#include "platform/process.h"
#include "prepared_home.h"

using namespace vantrel;
namespace fs = std::filesystem;

namespace {

constexpr int kCommands = 50;

// Counts sign-ins by the "Accepted " line that sshd logs for each successful authentication; a
// command sent over an already open master adds none. The whole log is read each time, so callers
// subtract an earlier count. A log that cannot be opened counts as 0.
size_t accepted_sessions(const fs::path& sshd_log) {
  std::ifstream in(sshd_log);
  std::string line;
  size_t count = 0;
  while (std::getline(in, line)) count += line.find("Accepted ") != std::string::npos;
  return count;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const auto prepared = bench::read_prepared_home(argc, argv);
  if (!prepared) return 2;
  const fs::path& sandbox = prepared->sandbox;
  const fs::path& home = prepared->home;
  const auto& deployment = prepared->deployment;
  const auto& catalogue = prepared->catalogue;
  const auto& user_data = prepared->user_data;
  const std::string system = "SandPBS";
  const std::string host = catalogue[system]["dns"][0];
  const bench::KeyLogin login = bench::key_login(*prepared, system);
  const std::string& address = login.address;
  const std::string& user = login.user;
  const std::string& key = login.key;
  // Must be the log of the host that both halves sign in to, or the handshake counts mean nothing.
  const fs::path sshd_log = sandbox / "log" / "sshd-pbs01.log";

  // Declared before the channel, which takes a logger from it, and so destroyed after it.
  logs::LogSystem logging;
  logging.configure_base_logging(home / "bench-logs", "WARNING", "combined.log", false);
  comms::ChannelContext context;
  context.home = home;
  context.user_data = user_data;
  context.host_table = deployment["HPC_DNS_CACHE_DICT"];
  context.ssh_path = [](const std::string&) { return std::string("/usr/bin/ssh"); };
  context.scp_path = [](const std::string&) { return std::string("/usr/bin/scp"); };
  context.ssh_config_arg = [] { return std::string(); };
  fs::create_directories(home / ".ssh");
  comms::RemoteCommunicator channel(system, catalogue[system], logging.get_logger("bench"), context);

  // Taken right before the commands, because the log may still hold sign-ins from earlier runs: 7
  // before and 8 after means 1 handshake.
  size_t before = accepted_sessions(sshd_log);
  auto start = std::chrono::steady_clock::now();
  // One failed command ends the run, since a time that includes failures could not be compared.
  // The clock is already running, so any connecting done by the first command counts against the
  // channel.
  for (int i = 0; i < kCommands; ++i)
    if (channel.exec_ssh_cmd(user, host, "true", "", catalogue[system], comms::RemoteCall{.log_message = false}).rc != 0) return 1;
  double channel_s = seconds_since(start);
  size_t channel_handshakes = accepted_sessions(sshd_log) - before;

  before = accepted_sessions(sshd_log);
  start = std::chrono::steady_clock::now();
  for (int i = 0; i < kCommands; ++i) {
    // ControlMaster=no and ControlPath=none override any sharing set in the user's ssh
    // configuration, so each command really signs in anew. With accept-new, an unknown host key is
    // recorded without a prompt that would stall the loop, while a changed key is still refused.
    auto r = platform::run_process({"ssh", "-o", "StrictHostKeyChecking=accept-new", "-o", "ControlMaster=no",
                                    "-o", "ControlPath=none", "-i", key, user + "@" + address, "true"}, {});
    if (r.rc != 0) return 1;
  }
  double plain_s = seconds_since(start);
  size_t plain_handshakes = accepted_sessions(sshd_log) - before;

  fmt::print("{} short commands to {}\n", kCommands, host);
  fmt::print("{:<28} {:>10} {:>10}\n", "", "handshakes", "wall (s)");
  fmt::print("{:<28} {:>10} {:>10.2f}\n", "Vantrel channel (master)", channel_handshakes, channel_s);
  fmt::print("{:<28} {:>10} {:>10.2f}\n", "plain ssh, no master", plain_handshakes, plain_s);
  // The handshake ratio is a whole-number division: 50 against 1 prints 50x, 50 against 4 prints
  // 12x. If the channel made no new sign-in, the plain count is printed instead of dividing by
  // zero.
  fmt::print("ratio plain/channel: {:.1f}x time, {}x handshakes\n", plain_s / channel_s,
             channel_handshakes ? plain_handshakes / channel_handshakes : plain_handshakes);
  return 0;
}
